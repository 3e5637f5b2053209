/*
 * Wraps one masked QLineEdit, either inside the themed secure field or in a FieldBox, and re-emits
 * its typing and Return as this widget's own edited and submitted signals.
 */
#include "PasswordField.h"

#include "design/FieldBox.h"
#include "design/TextStyle.h"
#include "design/ThemedSecureField.h"

#include <QLineEdit>
#include <QVBoxLayout>

PasswordField::PasswordField(const QString &title, Look look, int height, QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (look == Look::themed) {
        auto *themed = new ThemedSecureField(title);
        // m_edit points at the themed field's own edit, so text() and showText work the same in
        // both looks.
        m_edit = themed->lineEdit();
        layout->addWidget(themed);
    } else {
        m_edit = new QLineEdit;
        m_edit->setEchoMode(QLineEdit::Password);
        m_edit->setPlaceholderText(title);
        m_edit->setAccessibleName(title);
        m_edit->setFont(TextStyles::font(TextStyle::body));
        layout->addWidget(new FieldBox(m_edit, height));
    }
    // Focus given to this widget goes straight to the edit, so a sheet can focus the PasswordField
    // itself.
    setFocusProxy(m_edit);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // textEdited fires only for user changes and not for setText, so showText never echoes back to
    // the form as an edit.
    connect(m_edit, &QLineEdit::textEdited, this, &PasswordField::edited);
    connect(m_edit, &QLineEdit::returnPressed, this, &PasswordField::submitted);
}

QString PasswordField::text() const
{
    return m_edit->text();
}

void PasswordField::showText(const QString &text)
{
    // setText also forgets the edit history, so no undo brings a password back.
    if (m_edit->text() != text)
        m_edit->setText(text);
}
