#include "FileUtilities.h"

#include "SystemError.h"
#include "VaultError.h"

#include <QCoreApplication>
#include <QDir>
#include <QTextBoundaryFinder>
#include <QThread>

#include <atomic>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace FileUtilities {

namespace {

// Allowances made on the main thread; only the main thread changes it.
std::atomic<int> mainThreadAllowances = 0;
std::atomic<MainThreadViolation> mainThreadViolation = nullptr;
std::atomic<UnlinkCall> linkedMoveUnlink = ::unlinkat;

[[maybe_unused]] bool isMainThread()
{
    const QCoreApplication *application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

// The extension is what follows the last full stop; a leading full stop
// starts a hidden name, not an extension, so ".bashrc" has none.
std::pair<QString, QString> splitExtension(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1)
        return {name, QString()};
    return {name.left(dot), name.mid(dot + 1)};
}

// The longest start of `text` that takes at most `room` bytes and ends
// between two characters as the user sees them (a letter and its accents
// stay together).
QString fittingStart(const QString &text, qsizetype room)
{
    if (encode(text).size() <= room)
        return text;
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    qsizetype used = 0;
    for (qsizetype next = boundaries.toNextBoundary(); next > end; next = boundaries.toNextBoundary()) {
        used += encode(text.mid(end, next - end)).size();
        if (used > room)
            break;
        end = next;
    }
    return text.left(end);
}

// `base`, cut to fit, followed by `tail`, in at most nameLengthLimit bytes.
QString fittingName(const QString &base, const QString &tail)
{
    return fittingStart(base, nameLengthLimit - encode(tail).size()) + tail;
}

} // namespace

namespace {

constexpr char16_t rawByteBase = 0xDC00;

bool isRawByte(const QString &text, qsizetype i)
{
    const char16_t c = text.at(i).unicode();
    return c >= rawByteBase + 0x80 && c <= rawByteBase + 0xFF
           && (i == 0 || !QChar::isHighSurrogate(text.at(i - 1).unicode()));
}

// The length of the valid UTF-8 sequence at `i`; 0 when the byte there
// starts none (overlong forms and encoded surrogates included).
int validSequenceAt(const uchar *bytes, qsizetype size, qsizetype i)
{
    const uchar lead = bytes[i];
    int length = 0;
    char32_t point = 0;
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, point = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, point = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, point = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (i + length > size)
        return 0;
    for (int k = 1; k < length; ++k) {
        const uchar next = bytes[i + k];
        if ((next & 0xC0) != 0x80)
            return 0;
        point = (point << 6) | (next & 0x3F);
    }
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

QByteArray encode(const QString &path)
{
    if (!holdsRawBytes(path))
        return path.toUtf8();
    QByteArray result;
    result.reserve(path.size() * 3);
    qsizetype start = 0;
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (!isRawByte(path, i))
            continue;
        result += QStringView(path).mid(start, i - start).toUtf8();
        result += char(path.at(i).unicode() - rawByteBase);
        start = i + 1;
    }
    result += QStringView(path).mid(start).toUtf8();
    return result;
}

QString decode(const QByteArray &bytes)
{
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    const qsizetype size = bytes.size();
    qsizetype i = 0;
    while (i < size) {
        if (data[i] < 0x80) {
            ++i;
            continue;
        }
        const int length = validSequenceAt(data, size, i);
        if (length == 0)
            break;
        i += length;
    }
    if (i == size)
        return QString::fromUtf8(bytes);
    QString result = QString::fromUtf8(bytes.constData(), i);
    while (i < size) {
        const int length = data[i] < 0x80 ? 1 : validSequenceAt(data, size, i);
        if (length == 0) {
            result += QChar(char16_t(rawByteBase + data[i]));
            ++i;
        } else {
            result += QString::fromUtf8(bytes.constData() + i, length);
            i += length;
        }
    }
    return result;
}

bool holdsRawBytes(const QString &path)
{
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (isRawByte(path, i))
            return true;
    }
    return false;
}

QString displayText(const QString &path)
{
    if (!holdsRawBytes(path))
        return path;
    QString result = path;
    for (qsizetype i = 0; i < result.size(); ++i) {
        if (isRawByte(path, i))
            result[i] = QChar::ReplacementCharacter;
    }
    return result;
}

QUrl fileUrl(const QString &path)
{
    if (!holdsRawBytes(path) || !path.startsWith(QLatin1Char('/')))
        return QUrl::fromLocalFile(path);
    return QUrl::fromEncoded("file://" + encode(path).toPercentEncoding("/"), QUrl::StrictMode);
}

QString filePath(const QUrl &url)
{
    if (!url.isLocalFile())
        return QString();
    if (!url.host().isEmpty())
        return url.toLocalFile();
    return decode(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()));
}

void assertNotMainThread(const char *call)
{
#ifndef NDEBUG
    if (mainThreadAllowances.load(std::memory_order_relaxed) > 0 || !isMainThread())
        return;
    if (const MainThreadViolation handler = mainThreadViolation.load())
        handler(call);
    else
        qFatal("%s on the main thread: blocking file calls belong on a worker", call);
#else
    Q_UNUSED(call);
#endif
}

MainThreadViolation setMainThreadViolation(MainThreadViolation handler)
{
    return mainThreadViolation.exchange(handler);
}

MainThreadFileAccess::MainThreadFileAccess()
{
    ++mainThreadAllowances;
}

MainThreadFileAccess::~MainThreadFileAccess()
{
    --mainThreadAllowances;
}

std::optional<struct stat> entryStatus(const QString &path)
{
    assertNotMainThread("lstat");
    struct stat info;
    if (::lstat(encode(path).constData(), &info) != 0)
        return std::nullopt;
    return info;
}

bool fileExists(const QString &path)
{
    assertNotMainThread("stat");
    struct stat info {};
    return ::stat(encode(path).constData(), &info) == 0;
}

QString realPath(const QString &path)
{
    assertNotMainThread("realpath");
    char resolved[PATH_MAX];
    if (!path.isEmpty() && ::realpath(encode(path).constData(), resolved))
        return decode(resolved);
    return QDir::cleanPath(path);
}

QString lastComponent(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString parentPath(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

QString childPath(const QString &folder, const QString &name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

bool isSameFile(const QString &a, const QString &b)
{
    assertNotMainThread("stat");
    struct stat first {};
    struct stat second {};
    if (::stat(encode(a).constData(), &first) == 0 && ::stat(encode(b).constData(), &second) == 0)
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    return realPath(a) == realPath(b);
}

void throwFileError(int code)
{
    if (code == EEXIST)
        throw VaultError(VaultError::Code::imageAlreadyExists);
    throw VaultError::commandFailed(SystemError::describe(code));
}

void moveWithoutReplacing(const QString &from, const QString &to)
{
    moveWithoutReplacingAt(AT_FDCWD, encode(from), AT_FDCWD, encode(to));
}

void moveWithoutReplacingAt(int fromFolder, const QByteArray &fromName, int toFolder, const QByteArray &toName)
{
    assertNotMainThread("rename");
    const char *source = fromName.constData();
    const char *destination = toName.constData();
    if (::renameat2(fromFolder, source, toFolder, destination, RENAME_NOREPLACE) == 0)
        return;
    int error = errno;
    // File systems without rename flags (the FUSE volumes of unlocked vaults)
    // refuse with EINVAL. A hard link, too, takes a name only when it is free.
    // Folders cannot be linked: a plain rename never replaces a file or a
    // non-empty folder with a folder, so checking the name first leaves only
    // an empty folder made in that instant at risk.
    struct stat info {};
    if (error == EINVAL && ::fstatat(fromFolder, source, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISDIR(info.st_mode)) {
            if (::linkat(fromFolder, source, toFolder, destination, 0) == 0) {
                if (linkedMoveUnlink.load()(fromFolder, source, 0) == 0)
                    return;
                error = errno;
                // Someone else took the old name away: only the new one is left.
                if (error == ENOENT)
                    return;
                // The item must not stay under both names, nor be reported
                // moved while it stays where it was.
                ::unlinkat(toFolder, destination, 0);
            } else {
                error = errno;
            }
        } else {
            struct stat taken {};
            if (::fstatat(toFolder, destination, &taken, AT_SYMLINK_NOFOLLOW) == 0)
                error = EEXIST;
            else if (errno != ENOENT)
                error = errno;
            else if (::renameat(fromFolder, source, toFolder, destination) == 0)
                return;
            else
                error = errno;
        }
    }
    throwFileError(error);
}

UnlinkCall setLinkedMoveUnlink(UnlinkCall call)
{
    return linkedMoveUnlink.exchange(call ? call : ::unlinkat);
}

void exchange(const QString &first, const QString &second)
{
    assertNotMainThread("rename");
    if (::renameat2(AT_FDCWD, encode(first).constData(), AT_FDCWD, encode(second).constData(), RENAME_EXCHANGE) != 0)
        throw SystemError(errno);
}

QString candidateName(const QString &base, std::optional<qint64> number, const QString &extension)
{
    QString name = base;
    if (number)
        name += QLatin1Char(' ') + QString::number(*number);
    if (!extension.isEmpty())
        name += QLatin1Char('.') + extension;
    return name;
}

QString uniqueName(const QString &name, const QString &folder, const std::optional<QString> &suffix)
{
    auto [base, extension] = splitExtension(name);
    std::optional<qint64> number = 2;
    QString suffixText;
    if (suffix) {
        suffixText = QLatin1Char(' ') + *suffix;
        number.reset();
    }
    // An extension too long to leave room for any of the base is not kept
    // apart: the name is then cut as a whole.
    if (!extension.isEmpty() && encode(candidateName(suffixText, 99, extension)).size() >= nameLengthLimit) {
        base = name;
        extension.clear();
    }
    for (;;) {
        const QString candidate = fittingName(base, candidateName(suffixText, number, extension));
        // A name is taken by anything lstat finds, a dangling link included.
        if (!entryExists(childPath(folder, candidate)))
            return candidate;
        number = number ? *number + 1 : 2;
    }
}

} // namespace FileUtilities
