/*
 * A sidebar row that mirrors one vault. `refresh` runs at construction, on each state or record
 * change and on `setSelected`; it rewrites the icon, name, state text, spinner and dot, using
 * white for the text, spinner and dot on a selected row. It also builds the accessible description
 * and emits `descriptionChanged` only when that text changes.
 */
#include "VaultRow.h"

#include "design/Appearance.h"
#include "design/BusyIndicator.h"
#include "design/ElidedLabel.h"
#include "design/Palette.h"
#include "design/StyledLabel.h"
#include "design/TextStyle.h"
#include "design/VaultIcon.h"
#include "design/VaultStateLabel.h"
#include "design/ShownVaultName.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace {
// The unlocked vault's dot, in the colour the row gives it.
class StateDot : public QWidget
{
public:
    // A fixed 7 by 7 circle in `color`; `refresh` sets the colour and then asks for a repaint.
    explicit StateDot(QWidget *parent)
        : QWidget(parent)
    {
        setFixedSize(7, 7);
    }
    AppearanceColor color = Palette::accent;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(resolved(color));
        painter.drawEllipse(rect());
    }
};
} // namespace

VaultRow::VaultRow(VaultManager::Vault vault, QWidget *parent)
    : QWidget(parent)
    , m_vault(std::move(vault))
{
    setObjectName(QStringLiteral("vaultRow"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(6, 3, 6, 3);
    row->setSpacing(10);
    m_icon = new VaultIcon(m_vault->record().symbol, m_vault->record().color, 26, this);
    row->addWidget(m_icon, 0, Qt::AlignVCenter);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(1);
    m_name = new ElidedLabel(QString(), TextStyles::font(TextStyle::body, QFont::Medium), Palette::ink, this);
    m_name->setObjectName(QStringLiteral("vaultName"));
    // An ignored horizontal policy lets the name shrink below its text width and elide, rather
    // than widening the row.
    m_name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_state = new StyledLabel(QString(), TextStyles::font(TextStyle::caption), Palette::inkSecondary, this);
    m_state->setObjectName(QStringLiteral("vaultState"));
    texts->addWidget(m_name);
    texts->addWidget(m_state);
    row->addLayout(texts, 1);
    row->addSpacing(4);

    m_spinner = new BusyIndicator(12, this);
    m_spinner->setColor(Palette::inkSecondary);
    m_dot = new StateDot(this);
    row->addWidget(m_spinner, 0, Qt::AlignVCenter);
    row->addWidget(m_dot, 0, Qt::AlignVCenter);

    connect(m_vault.get(), &VaultController::stateChanged, this, &VaultRow::refresh);
    connect(m_vault.get(), &VaultController::recordChanged, this, &VaultRow::refresh);
    refresh();
}

// Error and unavailable read in alert text, unlocked in accent text, and every other state (busy
// ones included) in secondary ink.
AppearanceColor VaultRow::stateColor(VaultState state)
{
    switch (state) {
    case VaultState::unavailable:
    case VaultState::error: return Palette::alertText;
    case VaultState::unlocked: return Palette::accentText;
    default: return Palette::inkSecondary;
    }
}

void VaultRow::setSelected(bool selected)
{
    // Skips a redundant refresh when the value is unchanged.
    if (m_selected == selected)
        return;
    m_selected = selected;
    refresh();
}

void VaultRow::refresh()
{
    const VaultRecord &record = m_vault->record();
    const VaultState state = m_vault->state();
    m_icon->setSymbol(record.symbol);
    m_icon->setColor(record.color);
    // A line break in the name would push it over the state text.
    m_name->setText(shownVaultName(record.name));
    m_state->setText(vaultStateLabel(state));
    // A selected row sits on the accent highlight, whose text is white.
    m_name->setColor(m_selected ? Palette::white : Palette::ink);
    // On the highlight white alone reads at 4.5:1; a paler state text would not.
    m_state->setColor(m_selected ? Palette::white : stateColor(state));
    // The spinner shows while the state counts as busy; the dot only while unlocked.
    m_spinner->setVisible(VaultStates::isBusy(state));
    m_spinner->setColor(m_selected ? Palette::white : Palette::inkSecondary);
    m_dot->setVisible(state == VaultState::unlocked);
    // The cast holds because `m_dot` is only ever the `StateDot` made in the constructor.
    static_cast<StateDot *>(m_dot)->color = m_selected ? Palette::white : Palette::accent;
    m_dot->update();
    // For example a vault shown as "Photos" gives "Photos, " followed by its state label.
    const QString description = shownVaultName(record.name) + QStringLiteral(", ") + vaultStateLabel(state);
    setAccessibleName(description);
    if (description != m_description) {
        m_description = description;
        emit descriptionChanged();
    }
}
