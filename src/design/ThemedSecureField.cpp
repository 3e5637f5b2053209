/*
 * Builds the password field from a masked line edit set in a 40-high field box, with a key symbol
 * leading it and no margins around the box. The edit's text changes and Return, and the box's
 * focus changes, are passed on as this widget's own signals, so callers need not reach into the
 * parts.
 */
#include "ThemedSecureField.h"

#include "FieldBox.h"
#include "Palette.h"
#include "SymbolView.h"
#include "TextStyle.h"

#include <QLineEdit>
#include <QVBoxLayout>

ThemedSecureField::ThemedSecureField(const QString &title, QWidget *parent)
    : QWidget(parent)
    , m_edit(new QLineEdit)
{
    m_edit->setEchoMode(QLineEdit::Password);
    m_edit->setPlaceholderText(title);
    m_edit->setFont(TextStyles::font(TextStyle::body));
    m_edit->setAccessibleName(title);
    m_box = new FieldBox(m_edit, 40);
    m_box->setLeading(new SymbolView(QStringLiteral("key"), TextStyles::pixelSize(TextStyle::body), Palette::inkSecondary), 10);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_box);
    // Focus given to the widget goes on to the edit, so Tab and setFocus land where typing
    // happens.
    setFocusProxy(m_edit);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    connect(m_edit, &QLineEdit::textChanged, this, &ThemedSecureField::textChanged);
    connect(m_edit, &QLineEdit::returnPressed, this, &ThemedSecureField::submitted);
    connect(m_box, &FieldBox::focusedChanged, this, &ThemedSecureField::focusedChanged);
}

QString ThemedSecureField::text() const
{
    return m_edit->text();
}

void ThemedSecureField::setText(const QString &text)
{
    m_edit->setText(text);
}
