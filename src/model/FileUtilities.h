#pragma once

#include "platform/UniqueFd.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QUrl>

#include <optional>

#include <sys/stat.h>

// The small file-system calls the services, the file browser and the vaults
// share. Blocking: never on the main thread, where a stalled volume would
// freeze the window (debug builds abort there). Failures are thrown as
// SystemError with errno unless a function says otherwise.
namespace FileUtilities {

// Debug builds: aborts naming `call` when it runs on the main thread outside
// a MainThreadFileAccess. Release builds: nothing.
void assertNotMainThread(const char *call);
// What a debug build does on such a call instead of aborting (none: abort);
// gives the previous one. For the tests of the check itself.
using MainThreadViolation = void (*)(const char *call);
MainThreadViolation setMainThreadViolation(MainThreadViolation handler);

// While one lives, the main thread may call the file helpers: for tests that
// examine them directly. Nests.
class MainThreadFileAccess
{
public:
    MainThreadFileAccess();
    ~MainThreadFileAccess();
    MainThreadFileAccess(const MainThreadFileAccess &) = delete;
    MainThreadFileAccess &operator=(const MainThreadFileAccess &) = delete;
};

using FileDescriptor = UniqueFd;

// Linux names are bytes, not text. A path text keeps each byte that is not
// part of valid UTF-8 as the lone surrogate U+DC80..U+DCFF, so that bytes and
// text convert both ways without loss and two names never meet in one text
// (QFile::decodeName would make "\xff" and "\xef\xbf\xbd" the same).
QByteArray encode(const QString &path);
QString decode(const QByteArray &bytes);
// A path text as shown: each byte that is not UTF-8 as U+FFFD.
QString displayText(const QString &path);
// Whether a text holds such a byte.
bool holdsRawBytes(const QString &path);
// A file URL for a path text and back, without loss: bytes that are not
// UTF-8 stay percent-encoded in the URL (as other programs expect in a
// dropped or copied URL). filePath gives the empty text for a URL that is
// not a local file.
QUrl fileUrl(const QString &path);
QString filePath(const QUrl &url);

// lstat(2): the entry itself, never a link's target.
std::optional<struct stat> entryStatus(const QString &path);
// Anything at the path, a dangling link included.
inline bool entryExists(const QString &path) { return entryStatus(path).has_value(); }
// Something a link at the path leads to, or the entry itself.
bool fileExists(const QString &path);

// realpath(3), or the cleaned path when it cannot be resolved.
QString realPath(const QString &path);

// The last component of a cleaned absolute path, and the folder holding it.
QString lastComponent(const QString &path);
QString parentPath(const QString &path);
QString childPath(const QString &folder, const QString &name);

// Same device and inode when both paths can be examined, else the same
// canonical text.
bool isSameFile(const QString &a, const QString &b);

// The VaultError for a failed file call: a taken name is
// imageAlreadyExists, anything else commandFailed with the system's English
// text.
[[noreturn]] void throwFileError(int code);

// One atomic rename that never replaces: an existing destination throws
// VaultError imageAlreadyExists, any other failure commandFailed with the
// system's English text (a move to another file system fails too).
void moveWithoutReplacing(const QString &from, const QString &to);
// The same for entries of open folders (AT_FDCWD for a path), so that a walk
// by folder descriptors renames where it stands, never through a link.
void moveWithoutReplacingAt(int fromFolder, const QByteArray &fromName, int toFolder, const QByteArray &toName);
// What such a move calls to remove the old name where the volume knows no
// rename flags and the new name was made as a hard link (none: unlinkat);
// gives the previous one. For the tests of a removal that fails.
using UnlinkCall = int (*)(int folder, const char *name, int flags);
UnlinkCall setLinkedMoveUnlink(UnlinkCall call);

// renameat2(RENAME_EXCHANGE): both names stay taken at every moment.
void exchange(const QString &first, const QString &second);

// "base 2.ext": the name a counter and an extension make.
QString candidateName(const QString &base, std::optional<qint64> number, const QString &extension);
// A name that is free in `folder`, never `name` itself; a dangling link takes
// its name. With a suffix the first try is "name suffix.ext", then
// "name suffix 2.ext"; without one "name 2.ext". Never longer than a file
// system takes (255 bytes): the base is cut, between two characters as the
// user sees them, to leave room for what follows it.
QString uniqueName(const QString &name, const QString &folder, const std::optional<QString> &suffix = std::nullopt);
// The most bytes a name may have on the file systems of vaults and hosts.
constexpr qsizetype nameLengthLimit = 255;

} // namespace FileUtilities
