#pragma once

#include <QPointer>
#include <QWidget>

class CrumbButton;
class FileBrowserManager;
class QHBoxLayout;
class QScrollArea;
class StyledLabel;

// The path from the vault's root to the folder shown, a crumb per folder,
// with "Search results" while searching and the count of items shown or
// selected at the right.
class BreadcrumbBar : public QWidget
{
    Q_OBJECT

public:
    BreadcrumbBar(FileBrowserManager *browser, const QString &rootName, QWidget *parent = nullptr);

    QList<CrumbButton *> crumbs() const;
    StyledLabel *searchLabel() const { return m_search; }
    StyledLabel *countLabel() const { return m_count; }
    static QString countText(qsizetype selected, qsizetype visible);
    // The root crumb's name follows the vault's.
    void setRootName(const QString &rootName);

private:
    void rebuild();
    void refreshCount();

    QPointer<FileBrowserManager> m_browser;
    QString m_rootName;
    QScrollArea *m_scroll;
    QWidget *m_row;
    QHBoxLayout *m_rowLayout;
    StyledLabel *m_search;
    StyledLabel *m_count;
};
