/*
 * Builds the sidebar's empty state as one column: three faded placeholder rows, a headline with
 * wrapped detail, a compact New Vault button, a clickable illustration that takes the spare
 * height, and a caption. The button and the illustration both call the single newVault callback.
 * The illustration ignores its height hint and may shrink to nothing, so it gives up space before
 * anything else and stops drawing once it is too small.
 */
#include "SidebarEmptyState.h"

#include "design/Appearance.h"
#include "design/FocusRing.h"
#include "design/Painting.h"
#include "design/Palette.h"
#include "design/PrimaryButton.h"
#include "design/StyledLabel.h"
#include "design/SymbolView.h"
#include "design/Symbols.h"
#include "design/TextStyle.h"
#include "model/Localized.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace {
// One faded row of the list's preview.
class PlaceholderRow : public QWidget
{
public:
    PlaceholderRow(int index, QWidget *parent)
        : QWidget(parent)
        , m_index(index)
    {
        // 26 for the square, 10 for the gap and 92 for the widest bar: 128 by 26.
        setFixedSize(26 + 10 + 92, 26);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // Indexed by m_index, which must be 0 to 2; the constructor's loop passes exactly these.
        static constexpr int widths[] = {92, 70, 82};
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Opacity 1.0, 0.7 and 0.4 for rows 0, 1 and 2.
        painter.setOpacity(1.0 - 0.3 * m_index);
        painter.setPen(Qt::NoPen);
        const QColor line = resolved(Palette::hairline);
        painter.setBrush(line);
        painter.drawRoundedRect(QRectF(0, 0, 26, 26), 7, 7);
        // 7 + 5 + 5 points, centred against the square.
        const qreal top = (26 - 17) / 2.0;
        // x = 36 is the square's 26 plus the 10-point gap. The top bar runs from 4.5 to 11.5 and
        // the lower one from 16.5 to 21.5.
        painter.drawRoundedRect(QRectF(36, top, widths[m_index], 7), 3.5, 3.5);
        painter.setBrush(resolved(Palette::hairline, 0.7));
        painter.drawRoundedRect(QRectF(36, top + 12, 44, 5), 2.5, 2.5);
    }

private:
    int m_index;
};

// The illustration: a vault drawn from the palette, as large as the column
// allows up to 150 points wide, the first thing to give up space.
class Illustration : public QAbstractButton
{
public:
    explicit Illustration(QWidget *parent)
        : QAbstractButton(parent)
    {
        setCursor(Qt::PointingHandCursor);
        // With the vertical policy Ignored, the layout gives the illustration whatever height is
        // left.
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
        setMinimumHeight(0);
        FocusRing::install();
    }
    QSize sizeHint() const override { return QSize(150, 120); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // The box is side wide and 0.8 × side tall, so the height × 1.25 limit keeps it inside the
        // widget. A widget of 200 × 100 gives min(150, 200, 125) = 125, a box of 125 × 100
        // centred.
        const qreal side = std::min<qreal>({150.0, qreal(width()), height() * 1.25});
        // Below 24 nothing is drawn, the focus ring included.
        if (side < 24)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(Appearance::shared().isDark() ? 0.82 : 1.0);
        const QRectF box((width() - side) / 2, (height() - side * 0.8) / 2, side, side * 0.8);
        painter.setPen(QPen(resolved(Palette::hairline), 1));
        painter.setBrush(resolved(Palette::accentSoft));
        painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), side * 0.14, side * 0.14);
        painter.setBrush(resolved(Palette::surface));
        // The door is inset by 16 % of the side on the left and right and by 12 % at the top and
        // bottom.
        const QRectF door = box.adjusted(side * 0.16, side * 0.12, -side * 0.16, -side * 0.12);
        painter.drawRoundedRect(door, side * 0.08, side * 0.08);
        Symbols::paint(painter, door, QStringLiteral("lock.shield"), resolved(Palette::accent), side * 0.3);
        // Reset so that the focus ring is drawn at full strength even in dark mode.
        painter.setOpacity(1.0);
        if (FocusRing::isShown(*this))
            Painting::strokeInside(painter, box.adjusted(-4, -4, 4, 4), side * 0.14 + 4, resolved(Palette::accent), 2);
    }
};
} // namespace

SidebarEmptyState::SidebarEmptyState(std::function<void()> newVault, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("sidebarEmptyState"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *preview = new QVBoxLayout;
    preview->setContentsMargins(18, 44, 18, 0);
    preview->setSpacing(14);
    for (int i = 0; i < 3; ++i)
        preview->addWidget(new PlaceholderRow(i, this), 0, Qt::AlignLeft);
    column->addLayout(preview);

    auto *texts = new QVBoxLayout;
    texts->setContentsMargins(18, 26, 18, 0);
    texts->setSpacing(6);
    texts->addWidget(new StyledLabel(localized("No vaults yet"), TextStyles::font(TextStyle::headline), Palette::ink, this));
    auto *detail = new StyledLabel(localized("Vaults you create or open will appear here."),
                                   TextStyles::font(TextStyle::callout), Palette::inkSecondary, this);
    detail->setWraps(true);
    texts->addWidget(detail);
    m_newVault = new PrimaryButton(localized("New Vault"), this);
    m_newVault->setSymbol(QStringLiteral("plus"));
    m_newVault->setCompact(true);
    m_newVault->setTint(Palette::accent);
    texts->addSpacing(8);
    texts->addWidget(m_newVault, 0, Qt::AlignLeft);
    column->addLayout(texts);

    column->addSpacing(12);
    m_illustration = new Illustration(this);
    m_illustration->setToolTip(localized("Create a new vault"));
    m_illustration->setAccessibleName(localized("Create a new vault"));
    // Stretch 1 gives the illustration all the height the other parts leave.
    column->addWidget(m_illustration, 1);
    column->addSpacing(12);

    auto *caption = new QHBoxLayout;
    caption->setContentsMargins(18, 0, 18, 56);
    caption->setSpacing(5);
    auto *shield = new SymbolView(QStringLiteral("lock.shield"), TextStyles::pixelSize(TextStyle::caption),
                                  Palette::inkSecondary, this);
    shield->setColor(Palette::inkSecondary, 0.8);
    auto *encrypted = new StyledLabel(localized("Encrypted with AES-256"), TextStyles::font(TextStyle::caption),
                                      Palette::inkSecondary, this);
    encrypted->setColor(Palette::inkSecondary, 0.8);
    caption->addWidget(shield);
    caption->addWidget(encrypted);
    caption->addStretch(1);
    column->addLayout(caption);

    connect(m_newVault, &QAbstractButton::clicked, this, [newVault] { newVault(); });
    // Each lambda holds its own copy of the callback, so it stays valid after the constructor
    // returns.
    connect(m_illustration, &QAbstractButton::clicked, this, [newVault] { newVault(); });
}
