#pragma once

#include <QWidget>

class QLineEdit;

// The one password field of the sheets: a masked field, either boxed at a
// given height (in a form) or in the themed look with its key symbol. It
// mirrors a form's text: when the form hands the password over as a secret
// and empties it, the field empties itself, undo history included.
class PasswordField : public QWidget
{
    Q_OBJECT

public:
    enum class Look { boxed, themed };

    PasswordField(const QString &title, Look look, int height = 38, QWidget *parent = nullptr);

    QLineEdit *lineEdit() const { return m_edit; }
    QString text() const;
    // Shows the form's text; does nothing when it is shown already, so the
    // cursor stays where the user is typing.
    void showText(const QString &text);

signals:
    // Typed by the user.
    void edited(const QString &text);
    // Return.
    void submitted();

private:
    QLineEdit *m_edit = nullptr;
};
