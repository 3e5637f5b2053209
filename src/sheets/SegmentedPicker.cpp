/*
 * Draws a segmented control as a rounded track holding a row of checkable buttons, one per
 * Segment. The buttons sit in an exclusive QButtonGroup whose ids are the segment indices. The
 * group is the only state: selected() reads its checked id, and setSelected checks a button
 * without emitting chosen. chosen comes through idClicked.
 */
#include "SegmentedPicker.h"

#include "design/Appearance.h"
#include "design/ButtonPainting.h"
#include "design/ChoiceAccessibility.h"
#include "design/FocusRing.h"
#include "design/Painting.h"
#include "design/Palette.h"
#include "design/TextStyle.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPainter>

namespace {
// Margin between the track and the segments. A segment is the picker's height less this on both
// sides: 28 − 2·2 = 24.
constexpr int inset = 2;
constexpr qreal trackRadius = 8;
constexpr qreal thumbRadius = 6;

class SegmentButton : public QAbstractButton
{
public:
    SegmentButton(const SegmentedPicker::Segment &segment, QWidget *parent)
        : QAbstractButton(parent)
        , m_symbol(segment.symbol)
    {
        setText(segment.text);
        setAccessibleName(segment.text);
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        FocusRing::install();
        ChoiceAccessibility::mark(this, ChoiceAccessibility::Role::radioButton);
    }

    // Width is the label size in the DemiBold face plus 24, which leaves room for the 8-point
    // padding on each side in paintEvent.
    QSize sizeHint() const override
    {
        // Sized for the bold face, so choosing moves nothing.
        const QFont bold = TextStyles::font(TextStyle::callout, QFont::DemiBold);
        return QSize(ButtonPainting::labelSize(bold, text(), m_symbol).width() + 24, SegmentedPicker::height - 2 * inset);
    }
    // Minimum equals the hint, so a layout never squeezes a segment below its bold label width.
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    QFont labelFont() const { return TextStyles::font(TextStyle::callout, isChecked() ? QFont::DemiBold : QFont::Medium); }

    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A checked segment is drawn as a thumb in the surface colour with a hairline edge. An
        // unchecked one gets a fill only while it is pressed.
        if (isChecked()) {
            Painting::fill(painter, Painting::roundedRect(rect(), thumbRadius), resolved(Palette::surface));
            Painting::strokeInside(painter, rect(), thumbRadius, resolved(Palette::hairline));
        } else if (isDown()) {
            Painting::fill(painter, Painting::roundedRect(rect(), thumbRadius), resolved(Palette::pressedFill));
        }
        const AppearanceColor &color = isChecked() ? Palette::ink : Palette::inkSecondary;
        ButtonPainting::paintLabel(painter, rect().adjusted(8, 0, -8, 0), labelFont(), text(), m_symbol,
                                   resolved(color, isEnabled() ? 1.0 : 0.4));
        ButtonPainting::paintFocusRing(painter, *this, thumbRadius, resolved(Palette::accent));
    }

private:
    QString m_symbol;
};
} // namespace

SegmentedPicker::SegmentedPicker(const QString &label, const QList<Segment> &segments, QWidget *parent)
    : QWidget(parent)
    , m_group(new QButtonGroup(this))
{
    setAccessibleName(label);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(inset, inset, inset, inset);
    row->setSpacing(2);
    for (qsizetype i = 0; i < segments.size(); ++i) {
        auto *button = new SegmentButton(segments.at(i), this);
        // The id is the segment's index, so selected() returns that index, or -1 when nothing is
        // checked.
        m_group->addButton(button, int(i));
        row->addWidget(button);
    }
    // Checking one button unchecks the previous one. No button starts checked, so selected() is -1
    // until setSelected or a click.
    m_group->setExclusive(true);
    // idClicked follows clicks, while setChecked emits no click, which keeps setSelected silent.
    connect(m_group, &QButtonGroup::idClicked, this, &SegmentedPicker::chosen);
}

int SegmentedPicker::selected() const
{
    return m_group->checkedId();
}

void SegmentedPicker::setSelected(int index)
{
    // An index with no button, such as -1 or one past the end, is ignored.
    if (QAbstractButton *button = m_group->button(index))
        button->setChecked(true);
}

QAbstractButton *SegmentedPicker::segment(int index) const
{
    return m_group->button(index);
}

int SegmentedPicker::count() const
{
    return int(m_group->buttons().size());
}

void SegmentedPicker::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Only the track is painted here; the segment buttons paint themselves on top of it.
    Painting::fill(painter, Painting::roundedRect(rect(), trackRadius), resolved(Palette::pressedFill));
}
