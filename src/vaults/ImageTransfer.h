#pragma once

#include <QLatin1String>
#include <QString>

#include <cstddef>
#include <functional>
#include <optional>

// Moves or copies a vault's disk image as a file. Within one file system a
// move gives the image a second name and then drops the first; every backup,
// and a move to another file system, copies through a hidden temporary file
// beside the destination that is flushed to disk, locked while in use
// (TemporaryImages) and checked against the source before it takes the final
// name, so that the destination never holds half an image and a move removes
// its source only after a complete copy.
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
        // Tests: called off the main thread with the path of a copy once it
        // is written and flushed, before it is checked (to damage or hold it).
        std::function<void(const QString &copy)> copyWritten;
        // Tests: called off the main thread with the source of a move just
        // before it is removed.
        std::function<void(const QString &source)> sourceRemoving;
    };

    static constexpr QLatin1String temporaryPrefix{".vault-copying-"};
    static constexpr size_t verifyBlockSize = size_t(4) << 20;
    // How far ahead of the comparison (in file offsets) the data is read.
    static constexpr size_t verifyReadAhead = size_t(64) << 20;

    explicit ImageTransfer(Environment environment);

    // Throws VaultError (imageAlreadyExists, insufficientSpace, commandFailed)
    // or SystemError. A failed copy leaves no temporary file behind; when a
    // move cannot remove its source after copying, both files exist and the
    // error is thrown as it came.
    void run(const QString &source, const QString &destination, bool move) const;

    // The first half of a move: the image at the destination, and still at
    // the source, when answering true: a second name of the same file within
    // one file system, a verified copy across. The caller records the new
    // place, then calls removeSource(). False: the image was renamed (a file
    // system without hard links), nothing is left to remove.
    bool place(const QString &source, const QString &destination) const;
    void removeSource(const QString &source) const;

    // The file system a path lies on; none when it cannot be examined.
    static std::optional<quint64> volumeOf(const QString &path);
    static QString temporaryPathFor(const QString &destination);

    // Copies the bytes of a regular file to a new file, keeping its holes,
    // and flushes the copy to disk. Throws SystemError.
    static void copySparse(const QString &from, const QString &to);
    // Compares a copy with its original byte for byte, reading only where
    // either holds data. Throws VaultError commandFailed when they differ,
    // SystemError when one cannot be read.
    static void verifyCopy(const QString &original, const QString &copy);

private:
    void copyThroughTemporary(const QString &source, const QString &destination) const;
    // Copies into an open, empty file and flushes it.
    static void copySparseInto(const QString &from, int output);

    Environment m_environment;
};
