#pragma once

#include "model/VaultError.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>
#include <QtTest>

#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

#include <sys/stat.h>

// The value or the error of a finished task. QCoro::waitFor never returns
// when the awaited task throws, so tests await through this.
template<class T>
struct Outcome {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::optional<Value> value;
    std::exception_ptr error;

    bool succeeded() const { return !error; }
    std::optional<VaultError::Code> vaultCode() const
    {
        if (!error)
            return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const VaultError &vaultError) {
            return vaultError.code();
        } catch (...) {
            return std::nullopt;
        }
    }
    QString message() const
    {
        if (!error)
            return {};
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &exception) {
            return describeError(exception);
        } catch (...) {
            return QStringLiteral("unknown error");
        }
    }
};

template<class T>
QCoro::Task<Outcome<T>> capturing(QCoro::Task<T> task)
{
    Outcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome.value = std::monostate();
        } else {
            outcome.value = co_await std::move(task);
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

template<class T>
Outcome<T> finish(QCoro::Task<T> &&task)
{
    return QCoro::waitFor(capturing(std::move(task)));
}

// A temporary folder with a vault root "vault" and a folder "outside" beside
// it. Paths given to its helpers are relative to the temporary folder.
class Sandbox
{
public:
    Sandbox()
    {
        QDir(base()).mkpath(QStringLiteral("vault"));
        QDir(base()).mkpath(QStringLiteral("outside"));
    }

    QString base() const { return m_dir.path(); }
    QString path(const QString &relative) const { return m_dir.filePath(relative); }
    QUrl url(const QString &relative) const { return QUrl::fromLocalFile(path(relative)); }
    QUrl root() const { return url(QStringLiteral("vault")); }

    QString write(const QString &relative, const QByteArray &bytes = "content") const
    {
        const QString full = path(relative);
        QDir().mkpath(QFileInfo(full).path());
        QFile file(full);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            qFatal("cannot write %s", qPrintable(full));
        file.write(bytes);
        return full;
    }
    QByteArray read(const QString &relative) const
    {
        QFile file(path(relative));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QString folder(const QString &relative) const
    {
        QDir().mkpath(path(relative));
        return path(relative);
    }
    // A link at `relative` whose target is `target` (relative to the base
    // unless absolute).
    void link(const QString &target, const QString &relative) const
    {
        const QString full = QDir::isAbsolutePath(target) ? target : path(target);
        QDir().mkpath(QFileInfo(path(relative)).path());
        if (!QFile::link(full, path(relative)))
            qFatal("cannot link %s", qPrintable(relative));
    }
    bool exists(const QString &relative) const
    {
        struct stat info;
        return ::lstat(QFile::encodeName(path(relative)).constData(), &info) == 0;
    }
    // Every entry below the base with its size and kind, links not followed:
    // a whole-tree picture to show that an operation changed nothing.
    QMap<QString, QString> snapshot() const
    {
        QMap<QString, QString> entries;
        QDirIterator it(base(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString full = it.next();
            const QFileInfo info(full);
            const QString kind = info.isSymLink() ? QStringLiteral("link:") + info.symLinkTarget()
                                 : info.isDir()   ? QStringLiteral("dir")
                                                  : QStringLiteral("file:%1").arg(info.size());
            entries.insert(QDir(base()).relativeFilePath(full), kind);
        }
        return entries;
    }
    // Names in one folder, hidden ones included.
    QStringList names(const QString &relative) const
    {
        QStringList list = QDir(path(relative)).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        list.sort();
        return list;
    }

private:
    QTemporaryDir m_dir;
};
