/*
 * Creates a folder and its missing parents on the thread pool. A filesystem error is turned into a
 * thrown SystemError that carries the error code and the path.
 */
#include "FolderCreation.h"

#include "model/SystemError.h"

#include <QCoro/QCoroFuture>
#include <QFile>
#include <QtConcurrent>

#include <filesystem>
#include <system_error>

QCoro::Task<> makeFolderWithParents(QString path)
{
    QFuture<void> made = QtConcurrent::run([path] {
        std::error_code error;
        // The path is converted with QFile::encodeName, so it is in the local file system's 8-bit
        // encoding.
        const std::filesystem::path folder(QFile::encodeName(path).toStdString());
        std::filesystem::create_directories(folder, error);
        if (error)
            throw SystemError(error.value(), path);
    });
    co_await made;
}
