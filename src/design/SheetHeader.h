#pragma once

#include <QWidget>

class StyledLabel;

// The title block of a sheet: an icon, then the title with a subtitle that
// wraps below it.
class SheetHeader : public QWidget
{
    Q_OBJECT

public:
    SheetHeader(const QString &title, const QString &subtitle, QWidget *icon, QWidget *parent = nullptr);

    StyledLabel *title() const { return m_title; }
    StyledLabel *subtitle() const { return m_subtitle; }

private:
    StyledLabel *m_title;
    StyledLabel *m_subtitle;
};
