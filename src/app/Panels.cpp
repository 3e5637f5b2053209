#include "Panels.h"

#include "DialogAnswer.h"

#include "model/Localized.h"
#include "design/ShownVaultName.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLayout>

#include <memory>

namespace {
// Each dialog opens where the last one was left, at first in the home
// folder (never the process's working folder, which means nothing to the user).
QFileDialog *makeDialog(QWidget *parent, const QString &title, const std::shared_ptr<QString> &lastFolder)
{
    auto *dialog = new QFileDialog(parent, title);
    dialog->setDirectory(lastFolder->isEmpty() ? QDir::homePath() : *lastFolder);
    // The folder that holds what was chosen (a typed path leaves the
    // dialog's own folder where it was).
    QObject::connect(dialog, &QDialog::accepted, dialog, [dialog, lastFolder] {
        const QStringList chosen = dialog->selectedFiles();
        if (!chosen.isEmpty())
            *lastFolder = QFileInfo(chosen.constFirst()).absolutePath();
    });
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    return dialog;
}

// Qt's own dialog has no place for a message: it goes above the file list.
void addMessage(QFileDialog *dialog, const QString &message)
{
    auto *label = new QLabel(message, dialog);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (auto *grid = qobject_cast<QGridLayout *>(dialog->layout()))
        grid->addWidget(label, grid->rowCount(), 0, 1, grid->columnCount());
}

// Opens the dialog and waits for its answer; the chosen URLs, or none.
// Qt's own dialog announces an accepted choice with `filesSelected` only
// (`urlsSelected` comes from native dialogs): the choice is read from the
// dialog itself as it is accepted, before it closes and goes.
QCoro::Task<QList<QUrl>> answer(QFileDialog *dialog)
{
    auto chosen = std::make_shared<QList<QUrl>>();
    QObject::connect(dialog, &QDialog::accepted, dialog, [chosen, dialog] { *chosen = dialog->selectedUrls(); });
    dialog->open();
    co_await dialogAnswer(dialog);
    co_return *chosen;
}
} // namespace

DialogPanels::DialogPanels(QWidget *parent)
    : m_parent(parent)
{
}

QCoro::Task<std::optional<QString>> DialogPanels::chooseVaultImage()
{
    QFileDialog *dialog = makeDialog(m_parent, localized("Open Existing Vault"), m_lastFolder);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilter(localized("Vault images (*.asif)"));
    addMessage(dialog, localized("Choose an encrypted vault image (.asif)."));
    const QList<QUrl> chosen = co_await answer(dialog);
    if (chosen.size() != 1 || !chosen.first().isLocalFile())
        co_return std::nullopt;
    co_return chosen.first().toLocalFile();
}

QCoro::Task<std::optional<QString>> DialogPanels::locateVaultImage(QString vaultName)
{
    QFileDialog *dialog = makeDialog(m_parent, QString(), m_lastFolder);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilter(localized("Vault images (*.asif)"));
    addMessage(dialog, localized("Locate the disk image for “%1”.").arg(shownVaultName(vaultName)));
    const QList<QUrl> chosen = co_await answer(dialog);
    if (chosen.size() != 1 || !chosen.first().isLocalFile())
        co_return std::nullopt;
    co_return chosen.first().toLocalFile();
}

QCoro::Task<QList<QUrl>> DialogPanels::chooseImportItems()
{
    QFileDialog *dialog = makeDialog(m_parent, localized("Import Files"), m_lastFolder);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setLabelText(QFileDialog::Accept, localized("Import"));
    co_return co_await answer(dialog);
}

// Qt's own dialog chooses files or a folder, never both at once: folders
// have a command of their own.
QCoro::Task<QList<QUrl>> DialogPanels::chooseImportFolder()
{
    QFileDialog *dialog = makeDialog(m_parent, localized("Import Folder"), m_lastFolder);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setLabelText(QFileDialog::Accept, localized("Import"));
    co_return co_await answer(dialog);
}

QCoro::Task<std::optional<QUrl>> DialogPanels::chooseExportFolder()
{
    QFileDialog *dialog = makeDialog(m_parent, localized("Export"), m_lastFolder);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setLabelText(QFileDialog::Accept, localized("Export"));
    addMessage(dialog, localized("Exported copies are not encrypted."));
    const QList<QUrl> chosen = co_await answer(dialog);
    if (chosen.size() != 1)
        co_return std::nullopt;
    co_return chosen.first();
}
