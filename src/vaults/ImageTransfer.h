#pragma once

#include <QLatin1String>
#include <QString>

#include <functional>
#include <optional>

// Moves or copies a vault's disk image as a file. Within one file system a
// move is one rename; every backup, and a move to another file system, copies
// through a hidden temporary file beside the destination that is flushed to
// disk and checked against the source before it takes the final name, so that
// the destination never holds half an image and a move removes its source
// only after a complete copy.
//
// Blocking: run it off the main thread. Touches only files, no vault state.
class ImageTransfer
{
public:
    struct Environment {
        // Bytes this user may still write on the file system of a folder;
        // none when it cannot be read (then nothing is checked).
        std::function<std::optional<qint64>(const QString &folder)> availableSpace;
        // Bytes a file takes on its disk: what a copy that keeps holes writes.
        std::function<std::optional<qint64>(const QString &file)> allocatedSize;
    };

    static constexpr QLatin1String temporaryPrefix{".vault-copying-"};

    explicit ImageTransfer(Environment environment);

    // Throws VaultError (imageAlreadyExists, insufficientSpace, commandFailed)
    // or SystemError. A failed copy leaves no temporary file behind; when a
    // move cannot remove its source after copying, both files exist and the
    // error is thrown as it came.
    void run(const QString &source, const QString &destination, bool move) const;

    // The file system a path lies on; none when it cannot be examined.
    static std::optional<quint64> volumeOf(const QString &path);
    static QString temporaryPathFor(const QString &destination);

    // Copies the bytes of a regular file to a new file, keeping its holes,
    // and flushes the copy to disk. Throws SystemError.
    static void copySparse(const QString &from, const QString &to);

private:
    void copyThroughTemporary(const QString &source, const QString &destination, bool move) const;

    Environment m_environment;
};
