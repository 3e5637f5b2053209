#pragma once

#include <QWidget>

class StyledLabel;

// The centred symbol, title and detail that fill an empty screen.
class QuietPlaceholder : public QWidget
{
    Q_OBJECT

public:
    QuietPlaceholder(const QString &symbol, const QString &title, const QString &detail, QWidget *parent = nullptr);

    StyledLabel *title() const { return m_title; }
    StyledLabel *detail() const { return m_detail; }

private:
    StyledLabel *m_title;
    StyledLabel *m_detail;
};
