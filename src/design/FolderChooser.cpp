#include "FolderChooser.h"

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
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setLabelText(QFileDialog::Accept, prompt);
    if (startingAt)
        dialog->setDirectoryUrl(*startingAt);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();

    // 1. Wait for the answer.
    const auto result = co_await qCoro(dialog.data(), &QFileDialog::finished);
    // 2. Only an accepted dialog that is still there gives a folder.
    if (!dialog || result != QDialog::Accepted || dialog->selectedUrls().isEmpty())
        co_return std::nullopt;
    co_return dialog->selectedUrls().constFirst();
}
