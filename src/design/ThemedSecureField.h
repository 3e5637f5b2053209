#pragma once

#include <QWidget>

class FieldBox;
class QLineEdit;

// The password field: a key symbol and a masked field in a field box 40
// points high. Return emits `submitted`.
class ThemedSecureField : public QWidget
{
    Q_OBJECT

public:
    explicit ThemedSecureField(const QString &title, QWidget *parent = nullptr);

    QLineEdit *lineEdit() const { return m_edit; }
    FieldBox *box() const { return m_box; }
    QString text() const;
    void setText(const QString &text);

signals:
    void textChanged(const QString &text);
    void submitted();
    void focusedChanged(bool focused);

private:
    QLineEdit *m_edit;
    FieldBox *m_box;
};
