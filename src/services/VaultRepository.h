#pragma once

#include "model/AppSettings.h"
#include "model/VaultRecord.h"

#include <QByteArray>
#include <QDateTime>
#include <QCborValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The data folder and the two files the application keeps in it: the registry
// "vaults.json" and the settings "settings.json". It decides nothing about when
// they are read or written. Every operation blocks the calling thread.
class VaultRepository
{
public:
    // The registry's envelope on disk.
    struct RegistryFile
    {
        qint64 version = 1;
        QList<VaultRecord> vaults;

        bool operator==(const RegistryFile &) const = default;
    };

    // Touches nothing on disk.
    explicit VaultRepository(QString directory);

    // $XDG_DATA_HOME/Vault, computed once per process.
    static QString defaultDirectory();

    const QString &directory() const { return m_directory; }
    QString registryPath() const;
    QString settingsPath() const;

    // Creates the folder and any missing parents, each with mode 0700. An
    // existing folder is left as it is. Throws SystemError.
    void ensureDirectory() const;

    // Replaces the file at `path` (inside the folder) with the encoded value,
    // atomically and durably: a reader finds the old file or the whole new
    // one, never anything readable by others. On any error (SystemError,
    // CodingError) the old file stays as it was.
    void write(const AppSettings &settings, const QString &path) const;
    void write(const RegistryFile &registry, const QString &path) const;

    // Nothing when the file does not exist. Throws SystemError when it cannot
    // be read, anything but a regular file (a named pipe, a folder) and a file
    // over maximumFileSize included,
    // and CodingError when it does not decode: a registry with one unreadable
    // record gives no records at all. Never waits for a writer.
    std::optional<RegistryFile> readRegistry() const;
    std::optional<AppSettings> readSettings() const;

    // Files above this size are refused as unreadable: neither file comes
    // near it, and reading one whole (a link to a disk image, say) could
    // exhaust the memory.
    static constexpr qint64 maximumFileSize = 16 * 1024 * 1024;

    // Removes the temporary files that interrupted writes of the registry
    // or the settings left in the folder. Only while nothing writes them (at
    // loading); failures are ignored. Gives the paths removed.
    QStringList removeStaleTemporaries() const;

    // Keeps a file that could not be read from being written over: renames it
    // in the same folder to "<name>.unreadable-<UTC time>" (never over another
    // file) and returns the new path. Throws SystemError, and then nothing moved.
    QString setAside(const QString &path, const QDateTime &now = QDateTime::currentDateTimeUtc()) const;

    static QByteArray encode(const AppSettings &settings);
    static QByteArray encode(const RegistryFile &registry);
    // Throw CodingError.
    static AppSettings decodeSettings(const QByteArray &text);
    static RegistryFile decodeRegistry(const QByteArray &text);

    // The stored text of a date, as one JSON string, and back.
    static QCborValue encodeDate(const QDateTime &date);
    static QDateTime decodeDate(const QCborValue &value);

    bool operator==(const VaultRepository &) const = default;

private:
    void writeBytes(const QByteArray &bytes, const QString &path) const;
    std::optional<QByteArray> readBytes(const QString &path) const;

    QString m_directory;
};
