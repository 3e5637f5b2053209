/*
 * Finds, creates and removes the hidden temporary images of creations and copies, and treats a
 * flock on a file as the sign that it is in use. note() records a folder in a file of its own
 * before work begins, and forget() deletes that record. createLocked() makes and locks the image.
 * sweep() reads every note, looks through the noted and the given folders, and deletes only
 * temporaries that nobody holds. It drops a folder's notes once nothing there stayed in use.
 */
#include "TemporaryImages.h"
#include "VaultsLogging.h"

#include "model/SystemError.h"
#include "model/VaultError.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray encode(const QString &path)
{
    return QFile::encodeName(path);
}

// Removes `path` when nobody holds its lock, keeping the lock while it does,
// so that a run starting on it cannot lose its file in between. True when
// the file is gone afterwards.
bool removeUnheld(const QString &path)
{
    const QByteArray native = encode(path);
    // O_NOFOLLOW refuses a symbolic link under the name, and O_NONBLOCK keeps the open from
    // waiting on a special file.
    const UniqueFd fd(::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Only a missing file counts as gone; any other failure to open counts as in use.
    if (!fd.isValid())
        return errno == ENOENT;
    // With LOCK_NB, a lock held elsewhere fails at once instead of waiting, and the file is
    // reported as still in use.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    // Still the file that was locked, not one made under that name since.
    struct stat locked {};
    struct stat named {};
    // A name that now names anything but a regular file is also kept, and counts as in use.
    if (::fstat(fd.get(), &locked) != 0 || ::lstat(native.constData(), &named) != 0 || locked.st_dev != named.st_dev
        || locked.st_ino != named.st_ino || !S_ISREG(named.st_mode))
        return false;
    // The unlink happens while the lock is still held; ENOENT means the name vanished meanwhile,
    // which still counts as gone.
    return ::unlink(native.constData()) == 0 || errno == ENOENT;
}

// The outcome for one folder: the paths removed, whether anything had to stay, and whether the
// folder no longer exists.
struct FolderSweep {
    QStringList removed;
    bool leftInUse = false;
    bool folderGone = false;
};

FolderSweep sweepFolder(const QString &folder)
{
    FolderSweep sweep;
    DIR *listing = ::opendir(encode(folder).constData());
    if (!listing) {
        // A missing folder, or one that is not a directory, has nothing left to sweep. Any other
        // failure to list it, such as EACCES, counts as in use, so its notes are kept.
        sweep.folderGone = errno == ENOENT || errno == ENOTDIR;
        sweep.leftInUse = !sweep.folderGone;
        return sweep;
    }
    QStringList found;
    // Removal waits until the listing is closed, so the directory is not changed while readdir
    // walks it.
    while (const dirent *entry = ::readdir(listing)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (TemporaryImages::isTemporaryName(name))
            found.append(folder + QLatin1Char('/') + name);
    }
    ::closedir(listing);
    for (const QString &path : std::as_const(found)) {
        if (removeUnheld(path))
            sweep.removed.append(path);
        else
            sweep.leftInUse = true;
    }
    return sweep;
}

} // namespace

bool TemporaryImages::isTemporaryName(const QString &fileName)
{
    // Anchored at both ends: only the two prefixes followed by a hyphenated UUID in uppercase hex
    // and the .asif suffix match. Lowercase hex digits do not match.
    static const QRegularExpression pattern(QStringLiteral(
        "\\A\\.vault-(creating|copying)-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.asif\\z"));
    return pattern.match(fileName).hasMatch();
}

QString TemporaryImages::note(const QString &notesFolder, const QString &folder)
{
    // Any failure of mkpath is reported as EACCES on the notes folder.
    if (!QDir().mkpath(notesFolder))
        throw SystemError(EACCES, notesFolder);
    // A fresh UUID names each note, so concurrent notes get separate files; O_EXCL below refuses a
    // name that exists anyway.
    const QString path =
        notesFolder + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const UniqueFd fd(::open(encode(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.isValid())
        throw SystemError(errno);
    // The note holds only the folder's path, in the file-name encoding and with no terminator;
    // sweep() reads the whole file back as that path.
    const QByteArray text = encode(folder);
    // A note that a crash loses is a temporary nobody ever finds.
    if (::write(fd.get(), text.constData(), size_t(text.size())) != text.size() || ::fsync(fd.get()) != 0) {
        // errno is kept before unlink, which may overwrite it.
        const int error = errno;
        ::unlink(encode(path).constData());
        throw SystemError(error);
    }
    return path;
}

void TemporaryImages::forget(const QString &note)
{
    // An empty path is ignored, and a failed unlink is not reported.
    if (!note.isEmpty())
        ::unlink(encode(note).constData());
}

UniqueFd TemporaryImages::createLocked(const QString &path)
{
    // O_EXCL makes the call fail on any existing entry, so an existing file is never opened or
    // truncated.
    UniqueFd fd(::open(encode(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.isValid()) {
        if (errno == EEXIST)
            throw VaultError(VaultError::Code::imageAlreadyExists);
        throw SystemError(errno);
    }
    // Some file systems (network ones) lock nothing; the copy goes on.
    ::flock(fd.get(), LOCK_EX | LOCK_NB);
    return fd;
}

QStringList TemporaryImages::sweep(const QString &notesFolder, const QStringList &folders)
{
    // Folder -> the notes naming it.
    QHash<QString, QStringList> notes;
    const QDir notesDir(notesFolder);
    // QDir::Hidden takes in dot-named notes too. A note that cannot be opened is skipped and kept
    // for a later sweep.
    for (const QString &name : notesDir.entryList(QDir::Files | QDir::Hidden)) {
        const QString path = notesDir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // cleanPath below makes "/a/b/" and "/a//b" one key, so their notes gather under one
        // folder.
        const QString folder = QFile::decodeName(file.readAll());
        // A note that is empty or holds a relative path names no folder to look in, so it is
        // deleted.
        if (folder.isEmpty() || !QDir::isAbsolutePath(folder))
            ::unlink(encode(path).constData());
        else
            notes[QDir::cleanPath(folder)].append(path);
    }
    // Noted folders come first, in hash order. Then each given folder follows once, by its cleaned
    // path, if it is not already noted; empty entries are skipped.
    QStringList order = notes.keys();
    for (const QString &folder : folders)
        if (!folder.isEmpty() && !notes.contains(QDir::cleanPath(folder)) && !order.contains(QDir::cleanPath(folder)))
            order.append(QDir::cleanPath(folder));

    QStringList removed;
    for (const QString &folder : std::as_const(order)) {
        // A folder that is gone reports leftInUse as false, so its notes are deleted too. A given
        // folder without notes has none to delete.
        const FolderSweep sweep = sweepFolder(folder);
        removed += sweep.removed;
        for (const QString &path : sweep.removed)
            qCInfo(vaultsLog).noquote() << "removed" << path << "left behind by an interrupted creation or copy";
        // A folder still holding one in use is looked through again next time.
        if (!sweep.leftInUse)
            for (const QString &note : notes.value(folder))
                forget(note);
    }
    return removed;
}
