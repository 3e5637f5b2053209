#include "FolderChooser.h"

#include <QDir>
#include <QFileDialog>
#include <QPointer>
#include <qcoro/qcorosignal.h>

DialogFolderChooser::DialogFolderChooser(QWidget *parent)
    : m_parent(parent)
{
}

QCoro::Task<std::optional<QUrl>> DialogFolderChooser::chooseFolder(std::optional<QUrl> startingAt, QString prompt)
{
    QPointer<QFileDialog> dialog = new QFileDialog(m_parent);
    // Not deleted on close: QCoro resumes through a queued call with the
    // dialog as its context, which a deleted dialog would drop, and the
    // coroutine would never go on.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setLabelText(QFileDialog::Accept, prompt);
    // Nowhere given: the home folder, not the process's working folder.
    if (startingAt)
        dialog->setDirectoryUrl(*startingAt);
    else
        dialog->setDirectory(QDir::homePath());
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();

    // 1. Wait for the answer.
    const auto result = co_await qCoro(dialog.data(), &QFileDialog::finished);
    // 2. Only an accepted dialog gives a folder.
    if (!dialog)
        co_return std::nullopt;
    const QList<QUrl> chosen = dialog->selectedUrls();
    dialog->deleteLater();
    if (result != QDialog::Accepted || chosen.isEmpty())
        co_return std::nullopt;
    co_return chosen.constFirst();
}
