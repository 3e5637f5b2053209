#include "ChipPicker.h"

#include "Appearance.h"
#include "ChoiceAccessibility.h"
#include "ChoiceGroup.h"
#include "FlowRow.h"
#include "FocusRing.h"
#include "Painting.h"
#include "Palette.h"
#include "TextStyle.h"

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace {
// One chip; checked means selected (read as a checked radio button).
class Chip : public QAbstractButton
{
public:
    explicit Chip(const QString &text)
    {
        setText(text);
        setAccessibleName(text);
        setCheckable(true);
        setAutoExclusive(false);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        ChoiceAccessibility::mark(this, ChoiceAccessibility::Role::radioButton);
    }

    QSize sizeHint() const override
    {
        // Measured semibold so a chip keeps its width when it is selected.
        const QFontMetricsF metrics(TextStyles::font(TextStyle::callout, QFont::DemiBold));
        return QSize(int(std::ceil(metrics.horizontalAdvance(text()))) + 26, 30);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const bool selected = isChecked();
        // White text sits on the accent's light value, in both appearances.
        Painting::fill(painter, Painting::capsule(rect()), resolved(selected ? Palette::selection : Palette::fieldFill));
        if (!selected)
            Painting::strokeCapsuleInside(painter, rect(), resolved(Palette::hairline));
        if (FocusRing::isShown(*this))
            Painting::strokeCapsuleInside(painter, rect(), selected ? resolved(Palette::accentSoft, AppearanceColor::Match::light) : resolved(Palette::accent), 2);
        painter.setFont(TextStyles::font(TextStyle::callout, selected ? QFont::DemiBold : QFont::Normal));
        painter.setPen(selected ? QColor(Qt::white) : resolved(Palette::ink));
        painter.drawText(rect().adjusted(13, 0, -13, 0), Qt::AlignCenter, text());
    }
};
} // namespace

ChipPicker::ChipPicker(const QList<QVariant> &values, std::function<QString(const QVariant &)> label, QWidget *parent)
    : QWidget(parent)
    , m_values(values)
{
    auto *flow = new FlowRow(8, this);
    // One stop of the Tab chain, as a radio group: the arrow keys move the
    // choice along the chips, wherever their rows break.
    m_group = new ChoiceGroup(int(values.size()), this);
    for (const QVariant &value : values) {
        auto *chip = new Chip(label(value));
        flow->addWidget(chip);
        m_chips.append(chip);
        m_group->add(chip);
        connect(chip, &QAbstractButton::clicked, this, [this, value] {
            setSelection(value);
            // A click on the selected chip leaves it selected.
            for (int i = 0; i < m_chips.size(); ++i)
                m_chips.at(i)->setChecked(m_values.at(i) == m_selection);
            m_group->update();
            emit activated(value);
        });
    }
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ChipPicker::setSelection(const QVariant &value)
{
    if (value == m_selection)
        return;
    m_selection = value;
    for (int i = 0; i < m_chips.size(); ++i)
        m_chips.at(i)->setChecked(m_values.at(i) == value);
    m_group->update();
    emit selectionChanged(value);
}
