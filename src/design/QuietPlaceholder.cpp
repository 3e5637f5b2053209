/*
 * Centres a 26-point symbol, a wrapping headline title and a wrapping secondary detail in a column
 * with 8 points between them. The column sits between equal stretches inside 16-point margins, so
 * it stays in the middle of whatever space the widget fills. The title and detail also become the
 * widget's accessible name and description.
 */
#include "QuietPlaceholder.h"

#include "Palette.h"
#include "StyledLabel.h"
#include "SymbolView.h"

#include <QVBoxLayout>

QuietPlaceholder::QuietPlaceholder(const QString &symbol, const QString &title, const QString &detail, QWidget *parent)
    : QWidget(parent)
    , m_title(new StyledLabel(title, TextStyles::font(TextStyle::headline), Palette::ink))
    , m_detail(new StyledLabel(detail, TextStyles::font(TextStyle::callout), Palette::inkSecondary))
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);
    // Equal stretches above and below keep the stack vertically centred as the widget grows.
    outer->addStretch(1);
    auto *stack = new QVBoxLayout;
    stack->setSpacing(8);
    stack->addWidget(new SymbolView(symbol, 26, Palette::inkSecondary), 0, Qt::AlignHCenter);
    m_title->setAlignment(Qt::AlignHCenter);
    m_title->setWraps(true);
    stack->addWidget(m_title);
    m_detail->setAlignment(Qt::AlignHCenter);
    m_detail->setWraps(true);
    stack->addWidget(m_detail);
    outer->addLayout(stack);
    outer->addStretch(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setAccessibleName(title);
    setAccessibleDescription(detail);
}
