#include "Panels.h"

#include "DialogAnswer.h"

#include "model/Localized.h"

#include <QFileDialog>
#include <QLabel>
#include <QLayout>

namespace {
QFileDialog *makeDialog(QWidget *parent, const QString &title)
{
    auto *dialog = new QFileDialog(parent, title);
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    return dialog;
}

// Qt's own dialog has no place for a message: it goes above the file list.
void addMessage(QFileDialog *dialog, const QString &message)
{
    auto *label = new QLabel(message, dialog);
    label->setWordWrap(true);
    if (auto *grid = qobject_cast<QGridLayout *>(dialog->layout()))
        grid->addWidget(label, grid->rowCount(), 0, 1, grid->columnCount());
}

// Opens the dialog and waits for its answer; the chosen URLs, or none.
QCoro::Task<QList<QUrl>> answer(QFileDialog *dialog)
{
    QList<QUrl> chosen;
    QObject::connect(dialog, &QFileDialog::urlsSelected, dialog, [&chosen](const QList<QUrl> &urls) { chosen = urls; });
    dialog->open();
    co_await dialogAnswer(dialog);
    co_return chosen;
}
} // namespace

DialogPanels::DialogPanels(QWidget *parent)
    : m_parent(parent)
{
}

QCoro::Task<std::optional<QString>> DialogPanels::chooseVaultImage()
{
    QFileDialog *dialog = makeDialog(m_parent, localized("Open Existing Vault"));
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
    QFileDialog *dialog = makeDialog(m_parent, QString());
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilter(localized("Vault images (*.asif)"));
    addMessage(dialog, localized("Locate the disk image for “%1”.").arg(vaultName));
    const QList<QUrl> chosen = co_await answer(dialog);
    if (chosen.size() != 1 || !chosen.first().isLocalFile())
        co_return std::nullopt;
    co_return chosen.first().toLocalFile();
}

QCoro::Task<QList<QUrl>> DialogPanels::chooseImportItems()
{
    QFileDialog *dialog = makeDialog(m_parent, localized("Import Files"));
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setLabelText(QFileDialog::Accept, localized("Import"));
    co_return co_await answer(dialog);
}

QCoro::Task<std::optional<QUrl>> DialogPanels::chooseExportFolder()
{
    QFileDialog *dialog = makeDialog(m_parent, localized("Export"));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setLabelText(QFileDialog::Accept, localized("Export"));
    addMessage(dialog, localized("Exported copies are not encrypted."));
    const QList<QUrl> chosen = co_await answer(dialog);
    if (chosen.size() != 1)
        co_return std::nullopt;
    co_return chosen.first();
}
