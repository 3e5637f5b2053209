#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

#include <QWidget>

// The open panels of the window-level commands. Each answers nothing when
// the user cancels.
class Panels
{
public:
    virtual ~Panels() = default;

    // One vault image (.asif) to add to the list.
    virtual QCoro::Task<std::optional<QString>> chooseVaultImage() = 0;
    // The image of the vault named `vaultName`, found again after it moved.
    virtual QCoro::Task<std::optional<QString>> locateVaultImage(QString vaultName) = 0;
    // Files to copy into the vault shown.
    virtual QCoro::Task<QList<QUrl>> chooseImportItems() = 0;
    // A folder to copy, with everything in it, into the vault shown.
    virtual QCoro::Task<QList<QUrl>> chooseImportFolder() = 0;
    // The folder that receives exported copies.
    virtual QCoro::Task<std::optional<QUrl>> chooseExportFolder() = 0;
};

// Qt's own file dialogs, window-modal over the main window and answered
// through `finished` (a portal dialog would make the application inactive,
// which locks vaults set to lock when it is left).
class DialogPanels final : public Panels
{
public:
    explicit DialogPanels(QWidget *parent = nullptr);
    void setParent(QWidget *parent) { m_parent = parent; }

    QCoro::Task<std::optional<QString>> chooseVaultImage() override;
    QCoro::Task<std::optional<QString>> locateVaultImage(QString vaultName) override;
    QCoro::Task<QList<QUrl>> chooseImportItems() override;
    QCoro::Task<QList<QUrl>> chooseImportFolder() override;
    QCoro::Task<std::optional<QUrl>> chooseExportFolder() override;

private:
    QPointer<QWidget> m_parent;
    // Where the last accepted dialog was; shared with dialogs still open.
    std::shared_ptr<QString> m_lastFolder = std::make_shared<QString>();
};
