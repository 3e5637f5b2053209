#pragma once

#include <QUrl>
#include <qcoro/qcorotask.h>

#include <optional>

class QWidget;

// Asks the user for a folder. Nothing when the user cancels.
class FolderChooser
{
public:
    virtual ~FolderChooser() = default;
    virtual QCoro::Task<std::optional<QUrl>> chooseFolder(std::optional<QUrl> startingAt, QString prompt) = 0;
};

// Qt's own folder dialog, window-modal over `parent` and answered through
// its `finished` signal (a portal dialog would make the application
// inactive, which locks vaults set to lock when it is left).
class DialogFolderChooser : public FolderChooser
{
public:
    explicit DialogFolderChooser(QWidget *parent);
    QCoro::Task<std::optional<QUrl>> chooseFolder(std::optional<QUrl> startingAt, QString prompt) override;

private:
    QWidget *m_parent;
};
