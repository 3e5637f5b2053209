/*
 * Fills the pop-up with an empty default entry, a separator, and one entry for each idle time,
 * carrying its raw value as data. The preference and the entry are converted into each other
 * through that data. Only user choices emit preferenceChosen; setting the preference from code
 * stays silent.
 */
#include "AutoLockPicker.h"

#include "model/IdleTimeout.h"
#include "model/Localized.h"

#include <QSignalBlocker>

namespace {
// The default entry has no data; the others their idle time's raw value.
constexpr int defaultIndex = 0;
} // namespace

AutoLockPicker::AutoLockPicker(QWidget *parent)
    : QComboBox(parent)
{
    setAccessibleName(localized("Lock automatically"));
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
    addItem(QString());
    // The separator takes index 1, so the idle times start at index 2 while the default entry
    // stays at index 0.
    insertSeparator(count());
    for (const IdleTimeout timeout : IdleTimeouts::allCases)
        addItem(IdleTimeouts::displayName(timeout), IdleTimeouts::rawValue(timeout));
    // activated fires only when the user picks an entry, never when the index is set from code.
    connect(this, &QComboBox::activated, this, [this] { emit preferenceChosen(preference()); });
}

void AutoLockPicker::setDefaultTitle(const QString &title)
{
    setItemText(defaultIndex, title);
}

void AutoLockPicker::setPreference(AutoLockPreference preference)
{
    // The blocker keeps any signals quiet while the index changes from code.
    const QSignalBlocker quiet(this);
    setCurrentIndex(indexOf(preference));
}

AutoLockPreference AutoLockPicker::preference() const
{
    // The default entry carries no data; only an entry whose data reads back as an idle time gives
    // a custom preference.
    if (const auto timeout = IdleTimeouts::fromRawValue(currentData().toString()))
        return AutoLockPreference::custom(*timeout);
    return AutoLockPreference::useDefault();
}

int AutoLockPicker::indexOf(AutoLockPreference preference) const
{
    // findData gives -1 for a timeout that has no entry, and setCurrentIndex(-1) then leaves
    // nothing selected.
    if (const auto timeout = preference.customTimeout())
        return findData(IdleTimeouts::rawValue(*timeout));
    return defaultIndex;
}
