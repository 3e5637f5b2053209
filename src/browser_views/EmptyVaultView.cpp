/*
 * Lays out a badge, two lines of text and an Add Files button, all centred, and paints the badge's
 * circle and a dashed rounded outline itself. A Transition eases progress between 0 and 1 when
 * setTargeted() flips it. Each step recolours the badge symbol and repaints, so the circle's fill
 * and the outline's colour and width all follow progress.
 */
#include "browser_views/EmptyVaultView.h"

#include "design/Appearance.h"
#include "design/Painting.h"
#include "design/Palette.h"
#include "design/PrimaryButton.h"
#include "design/StyledLabel.h"
#include "design/SymbolView.h"
#include "design/TextStyle.h"
#include "design/Transition.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

EmptyVaultView::EmptyVaultView(QWidget *parent)
    : QWidget(parent)
    , m_transition(new Transition(animationMilliseconds, false, this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignCenter);
    layout->setSpacing(16);
    m_badge = new SymbolView(QStringLiteral("arrow.down.doc"), 26, Palette::info, this);
    m_badge->setFrameSize(QSize(64, 64));
    layout->addWidget(m_badge, 0, Qt::AlignHCenter);
    auto *title = new StyledLabel(tr("Drop files here to keep them private."),
                                  TextStyles::font(TextStyle::title3, QFont::DemiBold), Palette::ink, this);
    title->setAlignment(Qt::AlignHCenter);
    auto *detail = new StyledLabel(tr("Files are copied in. The originals stay where they are."),
                                   TextStyles::font(TextStyle::callout), Palette::inkSecondary, this);
    detail->setAlignment(Qt::AlignHCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(title);
    texts->addWidget(detail);
    layout->addLayout(texts);
    m_add = new PrimaryButton(tr("Add Files…"), this);
    m_add->setSymbol(QStringLiteral("plus"));
    m_add->setTint(Palette::accent);
    layout->addWidget(m_add, 0, Qt::AlignHCenter);
    // The button's click is passed on as addFiles(); the screen around decides what importing
    // means.
    connect(m_add, &QPushButton::clicked, this, &EmptyVaultView::addFiles);
    connect(m_transition, &Transition::progressChanged, this, [this](qreal progress) {
        // The symbol's colour blends from the info colour to the accent colour as progress goes
        // from 0 to 1.
        m_badge->setColor(Painting::blend(Palette::info, Palette::accent, progress));
        update();
    });
}

bool EmptyVaultView::isTargeted() const
{
    return m_transition->isOn();
}

void EmptyVaultView::setTargeted(bool targeted)
{
    m_transition->setOn(targeted);
}

qreal EmptyVaultView::targetProgress() const
{
    return m_transition->progress();
}

void EmptyVaultView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The badge's circle behind its symbol.
    const QRectF badge = QRectF(m_badge->geometry()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPointF centre = badge.center();
    painter.setPen(Qt::NoPen);
    const qreal progress = targetProgress();
    painter.setBrush(resolved(Painting::blend(Palette::infoSoft, Palette::accentSoft, progress)));
    // A radius of 32 fills the badge's 64 × 64 frame.
    painter.drawEllipse(centre, 32, 32);

    // The stroke widens from 1.5 points at progress 0 to 2 points at progress 1.
    const qreal width = 1.5 + 0.5 * progress;
    // The rectangle is inset by 18 points plus half the stroke, so the stroke's outer edge stays
    // 18 points from each side of the widget.
    const QRectF outline = QRectF(rect()).adjusted(18 + width / 2, 18 + width / 2, -18 - width / 2, -18 - width / 2);
    QPen pen(resolved(Painting::blend(Palette::hairline, Palette::accent, progress)), width);
    // Qt measures dash lengths in pen widths, so dividing by the width keeps dashes 7 points and
    // gaps 6 points long. At width 2, the pattern is 3.5 and 3.
    pen.setDashPattern({7 / width, 6 / width});
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(Painting::roundedRect(outline, 14));
}
