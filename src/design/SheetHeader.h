#pragma once

#include <QWidget>

class ElidedLabel;
class StyledLabel;

// The title block of a sheet: an icon, then the title on one line (a long
// one, a vault's name, cut at its end: whole in its tooltip and accessible
// name) with a subtitle that wraps below it.
class SheetHeader : public QWidget
{
    Q_OBJECT

public:
    SheetHeader(const QString &title, const QString &subtitle, QWidget *icon, QWidget *parent = nullptr);

    ElidedLabel *title() const { return m_title; }
    StyledLabel *subtitle() const { return m_subtitle; }

private:
    ElidedLabel *m_title;
    StyledLabel *m_subtitle;
};
