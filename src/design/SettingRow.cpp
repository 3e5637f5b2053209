/*
 * Lays out one settings row horizontally. The texts take all spare width, so the control sits at
 * the trailing end. The row paints only the optional hairline itself, and its accessible name
 * joins label and detail.
 */
#include "SettingRow.h"

#include "Appearance.h"
#include "Palette.h"
#include "StyledLabel.h"
#include "SymbolView.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

SettingRow::SettingRow(const QString &label, const QString &detail, const QString &symbol, bool divider,
                       QWidget *trailing, QWidget *parent)
    : QWidget(parent)
    , m_label(new StyledLabel(label, TextStyles::font(TextStyle::body), Palette::ink))
    , m_trailing(trailing)
    , m_divider(divider)
{
    auto *row = new QHBoxLayout(this);
    // The divider's point sits inside the top inset's space.
    row->setContentsMargins(inset, 11 + (divider ? 1 : 0), inset, 11);
    row->setSpacing(gap);
    if (!symbol.isEmpty()) {
        auto *view = new SymbolView(symbol, 13, Palette::inkSecondary);
        // Widens the symbol to the fixed column width and keeps its height. At 13 px the symbol's
        // side is 15, so the frame is 18 by 15 and the texts start at the same place whatever the
        // symbol.
        view->setFrameSize(QSize(symbolWidth, view->sizeHint().height()));
        row->addWidget(view, 0, Qt::AlignVCenter);
    }
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_label->setWraps(true);
    texts->addWidget(m_label);
    if (!detail.isEmpty()) {
        m_detail = new StyledLabel(detail, TextStyles::font(TextStyle::caption), Palette::inkSecondary);
        m_detail->setWraps(true);
        texts->addWidget(m_detail);
    }
    row->addLayout(texts, 1);
    if (trailing) {
        row->addWidget(trailing, 0, Qt::AlignVCenter);
        // Read as the control's label (a pop-up's own name is its value).
        m_label->setBuddy(trailing);
    }
    setAccessibleName(detail.isEmpty() ? label : label + QStringLiteral(", ") + detail);
}

void SettingRow::paintEvent(QPaintEvent *)
{
    if (!m_divider)
        return;
    QPainter painter(this);
    // A 1 px line across the top, starting at the inset and running to the right edge.
    painter.fillRect(QRectF(inset, 0, width() - inset, 1), resolved(Palette::hairline));
}
