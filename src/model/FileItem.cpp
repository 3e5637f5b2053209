#include "FileItem.h"

#include "FileUtilities.h"
#include "Localized.h"

#include <QFile>
#include <QHash>
#include <QMimeDatabase>
#include <QRegularExpression>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <sys/stat.h>

struct FileTypeCache::Data {
    // Answers by stand-in name ending, for endings that stand for the name.
    QHash<QString, std::optional<QMimeType>> byTail;
    // Whether any pattern other than a plain suffix may match a name with
    // this first and last character (lower case).
    QHash<quint32, bool> byEnds;
};

namespace {

QString lastComponent(const QString &path)
{
    qsizetype end = path.size();
    while (end > 1 && path.at(end - 1) == QLatin1Char('/'))
        --end;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'), end - 1);
    return path.mid(slash + 1, end - slash - 1);
}

// Regular files are typed by their name alone (no content sniffing, so a
// listing never opens a file); the database's catch-all octet-stream type
// means it knows nothing and counts as no type.
//
// The database takes tens of microseconds per name, and over a hundred for a
// name it does not know, which would make a large folder slow to list. Most
// names can only match suffix patterns ("*.pdf", "*.tar.gz"), and such a name
// gets the same answer as "x" followed by its last few dotted components, so
// answers are kept per such tail. Names that one of the database's few other
// patterns (literal names, "README*", "*.[1-9]", ...) could match are always
// asked directly.
class ContentTypeLookup
{
public:
    ContentTypeLookup()
    {
        QStringList others;
        for (const QMimeType &type : m_database.allMimeTypes()) {
            for (const QString &pattern : type.globPatterns()) {
                const bool suffixOnly = pattern.startsWith(QLatin1String("*."))
                                        && !pattern.mid(2).contains(QRegularExpression(QStringLiteral("[*?\\[]")));
                if (suffixOnly)
                    m_suffixDots = std::max(m_suffixDots, qsizetype(pattern.count(QLatin1Char('.'))));
                else {
                    others.append(QRegularExpression::wildcardToRegularExpression(
                        pattern, QRegularExpression::UnanchoredWildcardConversion));
                    m_outlines.push_back(Outline::of(pattern));
                }
            }
        }
        m_otherPatterns.setPattern(QStringLiteral("\\A(?:") + others.join(QLatin1Char('|')) + QStringLiteral(")\\z"));
        m_otherPatterns.setPatternOptions(QRegularExpression::CaseInsensitiveOption);
        m_otherPatterns.optimize();
    }

    std::optional<QMimeType> forName(const QString &name, FileTypeCache::Data *local)
    {
        if (!m_otherPatterns.isValid() || (mayMatchOther(name, local) && m_otherPatterns.match(name).hasMatch()))
            return ask(name);
        // The shortest tail that holds as many dots as the longest suffix pattern.
        qsizetype start = name.size();
        for (qsizetype dots = 0; dots < m_suffixDots;) {
            const qsizetype dot = name.lastIndexOf(QLatin1Char('.'), start - 1);
            if (dot < 0)
                break;
            start = dot;
            ++dots;
            if (dot == 0)
                break;
        }
        if (start == name.size())
            return std::nullopt; // no dot: only the other patterns could have matched
        const QString key = QLatin1Char('x') + name.mid(start);
        if (local) {
            if (const auto known = local->byTail.constFind(key); known != local->byTail.constEnd())
                return *known;
        }
        {
            const std::lock_guard lock(m_mutex);
            if (const auto known = m_byTail.constFind(key); known != m_byTail.constEnd()) {
                if (local && known->keyStandsForName)
                    local->byTail.insert(key, known->type);
                return known->keyStandsForName ? known->type : ask(name);
            }
        }
        Answer answer;
        // The stand-in name must not meet one of the other patterns itself.
        answer.keyStandsForName = !m_otherPatterns.match(key).hasMatch();
        if (answer.keyStandsForName)
            answer.type = ask(key);
        if (local && answer.keyStandsForName)
            local->byTail.insert(key, answer.type);
        const std::lock_guard lock(m_mutex);
        if (m_byTail.size() > 4096)
            m_byTail.clear();
        m_byTail.insert(key, answer);
        return answer.keyStandsForName ? answer.type : ask(name);
    }

    std::optional<QMimeType> named(const char *name) const
    {
        const QMimeType type = m_database.mimeTypeForName(QString::fromLatin1(name));
        return type.isValid() ? std::optional(type) : std::nullopt;
    }

private:
    // What a glob pattern asks of a name at a glance: its first and last
    // character (none: any) and the literal runs it must contain, all
    // compared in lower case as the database compares. A name that fails
    // every outline cannot match any pattern, which spares the expression.
    struct Outline {
        std::optional<QString> first;
        std::optional<QString> last;
        QStringList runs;

        static Outline of(const QString &pattern)
        {
            Outline outline;
            QString run;
            bool started = false;
            for (qsizetype i = 0; i < pattern.size();) {
                std::optional<QString> set;
                const QChar c = pattern.at(i);
                const qsizetype close = c == QLatin1Char('[') ? pattern.indexOf(QLatin1Char(']'), i + 2) : -1;
                if (c == QLatin1Char('*') || c == QLatin1Char('?') || close > 0) {
                    if (!run.isEmpty())
                        outline.runs.append(std::exchange(run, QString()));
                    if (close > 0) {
                        set = classMembers(pattern.mid(i + 1, close - i - 1));
                        i = close + 1;
                    } else {
                        ++i;
                    }
                } else {
                    set = QString(c.toLower());
                    run += c.toLower();
                    ++i;
                }
                if (!started)
                    outline.first = set;
                started = true;
                outline.last = set;
            }
            if (!run.isEmpty())
                outline.runs.append(run);
            return outline;
        }

        // The members of a [class]; none (any) for a negated or a wide one.
        static std::optional<QString> classMembers(const QString &body)
        {
            if (body.startsWith(QLatin1Char('!')) || body.startsWith(QLatin1Char('^')))
                return std::nullopt;
            QString members;
            for (qsizetype i = 0; i < body.size(); ++i) {
                if (i + 2 < body.size() && body.at(i + 1) == QLatin1Char('-')) {
                    const char16_t from = body.at(i).unicode();
                    const char16_t to = body.at(i + 2).unicode();
                    if (to < from || to - from > 256)
                        return std::nullopt;
                    for (char16_t member = from; member <= to; ++member)
                        members += QChar(member).toLower();
                    i += 2;
                } else {
                    members += body.at(i).toLower();
                }
            }
            return members;
        }

        bool admitsEnds(const QString &name) const
        {
            if (name.isEmpty())
                return true;
            if (first && !first->contains(name.front().toLower()))
                return false;
            return !last || last->contains(name.back().toLower());
        }

        bool admits(const QString &name) const
        {
            if (name.isEmpty())
                return true;
            if (!admitsEnds(name))
                return false;
            for (const QString &run : runs)
                if (!name.contains(run, Qt::CaseInsensitive))
                    return false;
            return true;
        }
    };

    bool mayMatchOther(const QString &name, FileTypeCache::Data *local) const
    {
        // Most names share their first and last characters with many others:
        // whether any pattern admits those is asked once per pair.
        if (local && !name.isEmpty()) {
            const quint32 ends = quint32(name.front().toLower().unicode()) << 16 | name.back().toLower().unicode();
            auto known = local->byEnds.constFind(ends);
            if (known == local->byEnds.constEnd()) {
                known = local->byEnds.insert(ends, std::any_of(m_outlines.begin(), m_outlines.end(), [&](const Outline &outline) {
                    return outline.admitsEnds(name);
                }));
            }
            if (!*known)
                return false;
        }
        return std::any_of(m_outlines.begin(), m_outlines.end(), [&](const Outline &outline) { return outline.admits(name); });
    }

    std::optional<QMimeType> ask(const QString &name) const
    {
        const QMimeType type = m_database.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
        if (!type.isValid() || type.isDefault())
            return std::nullopt;
        return type;
    }

    struct Answer {
        std::optional<QMimeType> type;
        bool keyStandsForName = false;
    };

    const QMimeDatabase m_database;
    QRegularExpression m_otherPatterns;
    std::vector<Outline> m_outlines;
    qsizetype m_suffixDots = 1;
    std::mutex m_mutex;
    QHash<QString, Answer> m_byTail;
};

std::optional<QMimeType> contentTypeFor(const QString &name, mode_t mode, FileTypeCache::Data *local)
{
    static ContentTypeLookup lookup;
    switch (mode & S_IFMT) {
    case S_IFREG: return lookup.forName(name, local);
    case S_IFDIR: return lookup.named("inode/directory");
    case S_IFLNK: return lookup.named("inode/symlink");
    case S_IFIFO: return lookup.named("inode/fifo");
    case S_IFSOCK: return lookup.named("inode/socket");
    case S_IFCHR: return lookup.named("inode/chardevice");
    case S_IFBLK: return lookup.named("inode/blockdevice");
    default: return std::nullopt;
    }
}

} // namespace

FileTypeCache::FileTypeCache()
    : d(std::make_unique<Data>())
{
}

FileTypeCache::~FileTypeCache() = default;

std::optional<FileItem> FileItem::fromUrl(const QUrl &url)
{
    FileUtilities::assertNotMainThread("lstat");
    if (!url.isLocalFile())
        return std::nullopt;
    const QString path = FileUtilities::filePath(url);
    struct stat info;
    if (::lstat(FileUtilities::encode(path).constData(), &info) != 0)
        return std::nullopt;
    return fromStat(url, lastComponent(path), info);
}

FileItem FileItem::fromStat(const QUrl &url, const QString &name, const struct stat &info, FileTypeCache *types)
{
    const mode_t type = info.st_mode & S_IFMT;
    FileItem item;
    item.url = url;
    item.name = FileUtilities::displayText(name);
    item.isDirectory = type == S_IFDIR;
    item.isSymbolicLink = type == S_IFLNK;
    item.isHidden = name.startsWith(QLatin1Char('.'));
    // A folder's st_size is its directory blocks, not a size of contents.
    item.size = (type == S_IFREG || type == S_IFLNK) ? qint64(info.st_size) : 0;
    item.modified = QDateTime::fromMSecsSinceEpoch(qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000, Qt::UTC);
    item.contentType = contentTypeFor(name, info.st_mode, types ? types->d.get() : nullptr);
    return item;
}

QString FileItem::kindDescription() const
{
    if (isSymbolicLink)
        return localized("Alias");
    if (isPlainFolder())
        return localized("Folder");
    if (contentType) {
        const QString description = contentType->comment();
        if (!description.isEmpty())
            return description;
    }
    return localized("Document");
}

const QSet<QString> &FileItem::hiddenSystemNames()
{
    static const QSet<QString> names = {
        QStringLiteral(".Spotlight-V100"), QStringLiteral(".fseventsd"),  QStringLiteral(".Trashes"),
        QStringLiteral(".TemporaryItems"), QStringLiteral(".metadata_never_index"),
        QStringLiteral(".DocumentRevisions-V100"), QStringLiteral(".DS_Store"),
    };
    return names;
}

size_t qHash(const FileItem &item, size_t seed)
{
    return qHashMulti(seed, item.url, item.name, item.isDirectory, item.isPackage, item.isSymbolicLink, item.isHidden,
                      item.size, item.modified, item.contentType ? item.contentType->name() : QString());
}
