/*
 * A single error row: the symbol and label are built once, and setMessage switches between showing
 * a text and hiding the whole row.
 */
#include "MessageLine.h"

#include "design/Palette.h"
#include "design/StyledLabel.h"
#include "design/SymbolView.h"
#include "design/TextStyle.h"

#include <QHBoxLayout>

MessageLine::MessageLine(QWidget *parent)
    : QWidget(parent)
    , m_label(new StyledLabel(QString(), TextStyles::font(TextStyle::callout), Palette::alertText))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    const int size = TextStyles::pixelSize(TextStyle::callout);
    // The symbol is sized to the callout text and aligned to the top, so it stays beside the first
    // line when the text wraps.
    layout->addWidget(new SymbolView(QStringLiteral("exclamationmark.circle.fill"), size, Palette::alert), 0, Qt::AlignTop);
    m_label->setWraps(true);
    layout->addWidget(m_label, 1);
    setVisible(false);
}

void MessageLine::setMessage(const std::optional<QString> &message)
{
    m_label->setText(message.value_or(QString()));
    setVisible(message.has_value());
}

QString MessageLine::text() const
{
    // Returns no text while the row is hidden, so a caller never reads a message that is not on
    // screen.
    return isHidden() ? QString() : m_label->sourceText();
}
