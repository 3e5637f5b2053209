/*
 * Builds the vault appearance picker: one swatch per colour in a row and one tile per symbol in a
 * nine-column grid, each set in its own ChoiceGroup. The picker's m_symbol and m_color hold the
 * choice. A click calls setColor or setSymbol, which emit only on a change, and refresh then sets
 * every button's checked state from those two values. Symbol tiles read the chosen colour from the
 * picker whenever they paint.
 */
#include "VaultAppearancePicker.h"

#include "Appearance.h"
#include "ChoiceAccessibility.h"
#include "ChoiceGroup.h"
#include "FocusRing.h"
#include "Painting.h"
#include "Palette.h"
#include "Symbols.h"

#include "model/Localized.h"

#include <QAbstractButton>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace {
// A 28-square checkable button that paints one vault colour as a circle, with a ring when it is
// chosen or focused.
class ColorSwatch : public QAbstractButton
{
public:
    explicit ColorSwatch(VaultColor color)
        : m_color(color)
    {
        const QString name = VaultColors::displayName(color);
        setToolTip(name);
        setAccessibleName(name);
        setCheckable(true);
        setFixedSize(28, 28);
        setCursor(Qt::PointingHandCursor);
        ChoiceAccessibility::mark(this, ChoiceAccessibility::Role::radioButton);
    }

    // Only the circle takes clicks.
    bool hitButton(const QPoint &position) const override
    {
        // Within 14 of the centre (14, 14): a point at (2, 2) is about 17 away and misses.
        return QLineF(position, QPointF(14, 14)).length() <= 14;
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const QColor color = resolved(Palette::vaultColor(m_color));
        QPainterPath circle;
        // A 22-wide circle leaves a 3-wide gap inside the widget's edge, where the ring is
        // stroked.
        circle.addEllipse(QRectF(3, 3, 22, 22));
        Painting::fill(painter, circle, color);
        // Over the gap round the circle too: the chosen colour's own ring
        // turning ink alone would barely show in the dark.
        if (FocusRing::isShown(*this))
            Painting::strokeCapsuleInside(painter, rect(), resolved(Palette::ink), 3);
        else if (isChecked())
            Painting::strokeCapsuleInside(painter, rect(), color, 2);
    }

private:
    VaultColor m_color;
};

class SymbolChoice : public QAbstractButton
{
public:
    // Keeps the picker by reference so that the chosen tile is filled with the picker's current
    // colour.
    SymbolChoice(const QString &symbol, const VaultAppearancePicker &picker)
        : m_picker(picker)
    {
        // The identifier is what is chosen and drawn; people hear and see
        // the symbol's name in words.
        setText(symbol);
        const QString name = VaultAppearancePicker::symbolName(symbol);
        setAccessibleName(name);
        setToolTip(name);
        setCheckable(true);
        setFixedSize(34, 34);
        setCursor(Qt::PointingHandCursor);
        ChoiceAccessibility::mark(this, ChoiceAccessibility::Role::radioButton);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const bool selected = isChecked();
        const QRectF bounds = rect();
        if (selected) {
            // The chosen tile takes the vault's own colour, not a fixed accent.
            Painting::fill(painter, Painting::roundedRect(bounds, 9), resolved(Palette::vaultColor(m_picker.color())));
        } else {
            Painting::fill(painter, Painting::roundedRect(bounds, 9), resolved(Palette::fieldFill));
            Painting::strokeInside(painter, bounds, 9, resolved(Palette::hairline));
        }
        if (FocusRing::isShown(*this))
            Painting::strokeInside(painter, bounds, 9, resolved(Palette::ink), 2);
        Symbols::paint(painter, bounds, text(), selected ? QColor(Qt::white) : resolved(Palette::inkSecondary),
                       Symbols::sideForFontSize(14));
    }

private:
    const VaultAppearancePicker &m_picker;
};
} // namespace

VaultAppearancePicker::VaultAppearancePicker(const QString &symbol, VaultColor color, QWidget *parent)
    : QWidget(parent)
    , m_symbol(symbol)
    , m_color(color)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);

    // Each of the two is one stop of the Tab chain, its choices a radio group.
    m_colorGroup = new ChoiceGroup(int(VaultColors::allCases.size()), this);
    m_symbolGroup = new ChoiceGroup(9, this);
    auto *colors = new QHBoxLayout;
    colors->setSpacing(10);
    for (VaultColor each : VaultColors::allCases) {
        auto *swatch = new ColorSwatch(each);
        // refresh runs even when setColor returns early: a click on the chosen swatch unchecks it,
        // and refresh checks it again.
        connect(swatch, &QAbstractButton::clicked, this, [this, each] {
            setColor(each);
            refresh();
        });
        colors->addWidget(swatch);
        m_colorButtons.append(swatch);
        m_colorGroup->add(swatch);
    }
    colors->addStretch(1);
    layout->addLayout(colors);

    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(6);
    for (int i = 0; i < symbols().size(); ++i) {
        const QString name = symbols().at(i);
        auto *choice = new SymbolChoice(name, *this);
        // The same holds for tiles: refresh undoes the uncheck that a click on the chosen one
        // makes.
        connect(choice, &QAbstractButton::clicked, this, [this, name] {
            setSymbol(name);
            refresh();
        });
        // Nine to a row: the tenth symbol, i = 9, starts row 1 at column 0.
        grid->addWidget(choice, i / 9, i % 9);
        m_symbolButtons.append(choice);
        m_symbolGroup->add(choice);
    }
    // An empty stretching column after the ninth keeps the tiles packed to the left.
    grid->setColumnStretch(9, 1);
    layout->addLayout(grid);
    refresh();
}

namespace {
// Each symbol beside the name it is read out and shown by.
struct NamedSymbol {
    const char *symbol;
    const char *name;
};
// The order here is the order of symbols() and of the tiles.
constexpr NamedSymbol namedSymbols[] = {
    {"lock.shield", "Shield"},
    {"lock.fill", "Lock"},
    {"key.fill", "Key"},
    {"archivebox.fill", "Archive Box"},
    {"folder.fill", "Folder"},
    {"doc.text.fill", "Document"},
    {"photo.fill", "Photo"},
    {"film.fill", "Film"},
    {"music.note", "Music"},
    {"briefcase.fill", "Briefcase"},
    {"creditcard.fill", "Credit Card"},
    {"heart.fill", "Heart"},
    {"star.fill", "Star"},
    {"house.fill", "House"},
    {"person.fill", "Person"},
    {"building.columns.fill", "Bank"},
    {"cross.case.fill", "First Aid"},
    {"graduationcap.fill", "Graduation Cap"},
};
} // namespace

const QStringList &VaultAppearancePicker::symbols()
{
    // Built on the first call and kept, so the returned reference stays valid.
    static const QStringList names = [] {
        QStringList all;
        for (const NamedSymbol &each : namedSymbols)
            all.append(QString::fromLatin1(each.symbol));
        return all;
    }();
    return names;
}

QString VaultAppearancePicker::symbolName(const QString &symbol)
{
    for (const NamedSymbol &each : namedSymbols)
        if (symbol == QLatin1String(each.symbol))
            return localized(each.name);
    // A symbol not in the table gets an empty name.
    return QString();
}

void VaultAppearancePicker::setSymbol(const QString &symbol)
{
    if (symbol == m_symbol)
        return;
    m_symbol = symbol;
    // Buttons are updated before the signal, so a listener already sees them in the new state.
    refresh();
    emit symbolChanged(symbol);
}

void VaultAppearancePicker::setColor(VaultColor color)
{
    if (color == m_color)
        return;
    m_color = color;
    refresh();
    emit colorChanged(color);
}

void VaultAppearancePicker::refresh()
{
    for (int i = 0; i < m_colorButtons.size(); ++i)
        m_colorButtons.at(i)->setChecked(VaultColors::allCases[size_t(i)] == m_color);
    for (QAbstractButton *button : m_symbolButtons) {
        button->setChecked(button->text() == m_symbol);
        // Repainted even when the checked state is unchanged, because the chosen tile's fill
        // follows the colour.
        button->update();
    }
    m_colorGroup->update();
    m_symbolGroup->update();
}
