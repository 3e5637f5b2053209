#pragma once

// A disk image service for the vault manager's tests. It keeps a list of
// attached images that its attach and detach change, answers with scripted
// failures first, records every call, and can hold one call of an operation
// open until the test releases it.
//
// A mounted volume is simulated by files: what an image "holds" lives in a
// folder beside it ("<image>.volume") and is moved into the mount folder by an
// attach and back out by a detach, so an unmounted mount folder is empty.

#include "model/FileUtilities.h"
#include "services/DiskImageService.h"
#include "services/DiskImages.h"

#include <QDir>
#include <QFile>
#include <QFuture>
#include <QHash>
#include <QPromise>
#include <QSet>
#include <QStringList>

#include <QCoro/QCoroFuture>

#include <deque>
#include <exception>
#include <memory>

class FakeDiskImages final : public DiskImages
{
public:
    struct Call {
        QString operation;
        QStringList arguments;
        // The password as it was when the call came in, and its holder.
        QByteArray password;
        SecretPtr holder;
    };

    // Holds one call open: it has arrived (`reached`) and waits for release().
    class Gate
    {
    public:
        Gate() { m_promise.start(); }
        ~Gate() { release(); }
        bool reached() const { return m_reached; }
        void release()
        {
            if (!m_released) {
                m_released = true;
                m_promise.finish();
            }
        }

    private:
        friend class FakeDiskImages;
        bool m_reached = false;
        bool m_released = false;
        QPromise<void> m_promise;
    };

    // The images attached now, in listing order.
    QList<MountedImage> attached;
    // The password an image opens with; an image not listed opens with any.
    QHash<QString, QByteArray> passwords;
    // What isencrypted reports of an image; encrypted without a UUID otherwise.
    QHash<QString, EncryptionInfo> encryption;
    // What resize limits and the image's total size answer.
    ResizeLimits limits{};
    std::optional<qint64> total;
    // What the next listings answer, before they answer `attached` again.
    std::deque<QList<MountedImage>> listings;
    // Images whose next attach finds the volume not closed properly and
    // repairs it.
    QSet<QString> repairing;
    QList<Call> calls;

    QStringList operations() const
    {
        QStringList names;
        for (const Call &call : calls)
            names << call.operation;
        return names;
    }
    int count(const QString &operation) const { return int(operations().count(operation)); }

    // The next call of `operation` throws `failure` and changes nothing.
    template <typename Error>
    void failNext(const QString &operation, const Error &failure)
    {
        m_failures[operation].push_back(std::make_exception_ptr(failure));
    }

    // The next call of `operation` waits for the gate before it does anything.
    std::shared_ptr<Gate> hold(const QString &operation)
    {
        auto gate = std::make_shared<Gate>();
        m_holds[operation] = gate;
        m_gates.push_back(gate);
        return gate;
    }

    void releaseAll()
    {
        for (const auto &gate : m_gates)
            gate->release();
    }

    static QString volumeStore(const QString &imagePath) { return imagePath + QStringLiteral(".volume"); }

    std::optional<MountedImage> find(const QString &imagePath) const
    {
        // A stand-in for the service, which compares on a worker.
        const FileUtilities::MainThreadFileAccess comparing;
        for (const MountedImage &image : attached)
            if (FileUtilities::isSameFile(image.imagePath, imagePath))
                return image;
        return std::nullopt;
    }

    QCoro::Task<void> create(QString targetPath, qint64 capacityBytes, QString volumeName, SecretPtr passphrase) override
    {
        const QStringList arguments{targetPath, QString::number(capacityBytes), volumeName};
        co_await enter(QStringLiteral("create"), arguments, passphrase);
        // Like the real service: the image exists once the creation returns.
        QFile image(targetPath);
        if (image.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            image.write("created image");
    }

    QCoro::Task<void> verifyEncryption(QString imagePath, SecretPtr passphrase) override
    {
        const QStringList arguments{imagePath};
        co_await enter(QStringLiteral("verifyEncryption"), arguments, passphrase);
    }

    QCoro::Task<EncryptionInfo> encryptionInfo(QString imagePath) override
    {
        const QStringList arguments{imagePath};
        co_await enter(QStringLiteral("encryptionInfo"), arguments);
        co_return encryption.value(imagePath, EncryptionInfo{true, std::nullopt});
    }

    QCoro::Task<QList<MountedImage>> attachedImages() override
    {
        const QStringList arguments{};
        co_await enter(QStringLiteral("attachedImages"), arguments);
        if (!listings.empty()) {
            const QList<MountedImage> scripted = listings.front();
            listings.pop_front();
            co_return scripted;
        }
        // A copy: QCoro 0.8 moves from a non-const lvalue given to co_return.
        co_return QList<MountedImage>(attached);
    }

    QCoro::Task<std::optional<MountedImage>> attachedImage(QString imagePath) override
    {
        const QStringList arguments{imagePath};
        co_await enter(QStringLiteral("attachedImage"), arguments);
        co_return find(imagePath);
    }

    QCoro::Task<MountedImage> attach(QString imagePath, QString mountPoint, SecretPtr passphrase) override
    {
        const QStringList arguments{imagePath, mountPoint};
        const QByteArray given = co_await enter(QStringLiteral("attach"), arguments, passphrase);
        if (!QFileInfo::exists(imagePath))
            throw VaultError(VaultError::Code::imageMissing);
        if (passwords.contains(imagePath) && passwords.value(imagePath) != given)
            throw VaultError(VaultError::Code::incorrectPassword);
        if (!QFileInfo(mountPoint).isDir())
            throw VaultError::commandFailed(QStringLiteral("mount point missing"));
        moveEntries(volumeStore(imagePath), mountPoint);
        MountedImage image;
        image.imagePath = imagePath;
        image.wholeDisk = QStringLiteral("disk%1").arg(++m_disks);
        image.volumeDevice = image.wholeDisk + QStringLiteral("s1");
        image.mountPoint = mountPoint;
        image.encrypted = true;
        image.volumeUUID = QStringLiteral("VOLUME-%1").arg(m_disks);
        image.repaired = repairing.remove(imagePath);
        // A listing never carries the volume's UUID or the repair; only the
        // attach does.
        MountedImage listed = image;
        listed.volumeUUID.reset();
        listed.repaired = false;
        attached.append(listed);
        co_return image;
    }

    QCoro::Task<std::optional<QString>> volumeUUID(QString device) override
    {
        const QStringList arguments{device};
        co_await enter(QStringLiteral("volumeUUID"), arguments);
        co_return std::nullopt;
    }

    QCoro::Task<void> detach(QString imagePath) override
    {
        const QStringList arguments{imagePath};
        co_await enter(QStringLiteral("detach"), arguments);
        // A stand-in for the service, which compares on a worker.
        const FileUtilities::MainThreadFileAccess comparing;
        for (qsizetype i = 0; i < attached.size(); ++i) {
            if (FileUtilities::isSameFile(attached[i].imagePath, imagePath)) {
                if (attached[i].mountPoint)
                    moveEntries(*attached[i].mountPoint, volumeStore(imagePath));
                attached.removeAt(i);
                co_return;
            }
        }
    }

    QCoro::Task<void> changePassphrase(QString imagePath, SecretPtr oldPassphrase, SecretPtr newPassphrase) override
    {
        // The new password as it was when the call came in, after the path.
        const QString replacement = newPassphrase->withBytes([](std::span<const std::uint8_t> bytes) {
            return QString::fromUtf8(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
        });
        const QStringList arguments{imagePath, replacement};
        co_await enter(QStringLiteral("changePassphrase"), arguments, oldPassphrase);
    }

    QCoro::Task<ResizeLimits> resizeLimits(QString imagePath, SecretPtr passphrase) override
    {
        const QStringList arguments{imagePath};
        co_await enter(QStringLiteral("resizeLimits"), arguments, passphrase);
        co_return ResizeLimits(limits);
    }

    QCoro::Task<void> resize(QString imagePath, qint64 newSize, SecretPtr passphrase) override
    {
        const QStringList arguments{imagePath, QString::number(newSize)};
        co_await enter(QStringLiteral("resize"), arguments, passphrase);
    }

    QCoro::Task<std::optional<qint64>> totalBytes(QString imagePath, SecretPtr passphrase) override
    {
        const QStringList arguments{imagePath};
        co_await enter(QStringLiteral("totalBytes"), arguments, passphrase);
        co_return std::optional<qint64>(total);
    }

private:
    // Records the call, waits at a gate set for it, then throws a scripted
    // failure if there is one. Answers the password as it was on arrival.
    QCoro::Task<QByteArray> enter(QString operation, QStringList arguments, SecretPtr secret = {})
    {
        QByteArray password;
        if (secret)
            password = secret->withBytes(
                [](std::span<const std::uint8_t> bytes) { return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())); });
        calls.append({operation, arguments, password, secret});

        if (const auto gate = m_holds.take(operation)) {
            gate->m_reached = true;
            co_await gate->m_promise.future();
        }
        auto &failures = m_failures[operation];
        if (!failures.empty()) {
            const std::exception_ptr failure = failures.front();
            failures.pop_front();
            std::rethrow_exception(failure);
        }
        co_return password;
    }

    static void moveEntries(const QString &from, const QString &to)
    {
        QDir().mkpath(from);
        QDir().mkpath(to);
        QDir source(from);
        for (const QString &name : source.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            QDir().rename(source.filePath(name), QDir(to).filePath(name));
    }

    QHash<QString, std::deque<std::exception_ptr>> m_failures;
    QHash<QString, std::shared_ptr<Gate>> m_holds;
    std::vector<std::shared_ptr<Gate>> m_gates;
    int m_disks = 0;
};
