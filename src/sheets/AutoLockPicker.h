#pragma once

#include "model/AutoLockPreference.h"

#include <QComboBox>

// The pop-up of a vault's automatic locking: first the entry that follows the
// application's idle time, a divider, then every idle time of the vault's
// own. Only the user's choice is signalled.
class AutoLockPicker : public QComboBox
{
    Q_OBJECT

public:
    explicit AutoLockPicker(QWidget *parent = nullptr);

    // "Default (…)", kept in step with the application's setting.
    void setDefaultTitle(const QString &title);
    void setPreference(AutoLockPreference preference);
    AutoLockPreference preference() const;
    // The entry that selects `preference`.
    int indexOf(AutoLockPreference preference) const;

signals:
    void preferenceChosen(AutoLockPreference preference);
};
