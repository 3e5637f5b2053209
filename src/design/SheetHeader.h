#pragma once

#include <QWidget>

class ElidedLabel;
class StyledLabel;

// The title block of a sheet: an icon, then the title on one line (a long
// one, a vault's name, cut at its end: whole in its tooltip and accessible
// name) with a subtitle that wraps below it, or a subtitle of one line
// around a name, which alone is cut.
class SheetHeader : public QWidget
{
    Q_OBJECT

public:
    SheetHeader(const QString &title, const QString &subtitle, QWidget *icon, QWidget *parent = nullptr);

    ElidedLabel *title() const { return m_title; }
    StyledLabel *subtitle() const { return m_subtitle; }
    ElidedLabel *nameSubtitle() const { return m_nameSubtitle; }
    // In place of the subtitle: `sentence` with `name` in place of its %1.
    void setNameSubtitle(const QString &sentence, const QString &name);

private:
    ElidedLabel *m_title;
    StyledLabel *m_subtitle;
    ElidedLabel *m_nameSubtitle;
};
