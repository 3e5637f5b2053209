/*
 * Judges vault membership by comparing canonical path strings. The root's real path is resolved
 * once under a once_flag shared by copies, so concurrent first checks wait for one resolution;
 * canonicalPath() resolves only the parent.
 */
#include "VaultPathValidator.h"

#include "model/FileUtilities.h"

#include <QDir>

VaultPathValidator::VaultPathValidator(const QUrl &root)
    : m_root(std::make_shared<Root>())
{
    m_root->given = FileUtilities::filePath(root);
}

const QString &VaultPathValidator::root() const
{
    std::call_once(m_root->resolving, [root = m_root.get()] { root->resolved = FileUtilities::realPath(root->given); });
    return m_root->resolved;
}

QString VaultPathValidator::canonicalPath(const QUrl &url)
{
    return canonicalPath(FileUtilities::filePath(url));
}

QString VaultPathValidator::canonicalPath(const QString &path)
{
    if (path.isEmpty())
        return {};
    const QString standardized = QDir::cleanPath(path);
    const qsizetype slash = standardized.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return standardized;
    const QString last = standardized.mid(slash + 1);
    const QString parent = FileUtilities::realPath(slash == 0 ? QStringLiteral("/") : standardized.left(slash));
    // last is empty only when the cleaned path is "/" itself, which comes back resolved.
    if (last.isEmpty())
        return parent;
    // Avoids a doubled slash for entries directly under the file system root.
    if (parent == QLatin1String("/"))
        return QLatin1Char('/') + last;
    return parent + QLatin1Char('/') + last;
}

// Paths are compared as the file system does, code point for code point:
// Linux file systems keep differently normalised names apart.
bool VaultPathValidator::containsCanonical(const QString &canonical) const
{
    return canonical == root() || strictlyContainsCanonical(canonical);
}

bool VaultPathValidator::strictlyContainsCanonical(const QString &canonical) const
{
    const QString &base = root();
    // A root of "/" strictly contains every absolute path but itself.
    if (base == QLatin1String("/"))
        return canonical.size() > 1 && canonical.startsWith(QLatin1Char('/'));
    // The slash test keeps siblings out: with root "/v", "/v/a" passes but "/va" fails.
    return canonical.size() > base.size() + 1 && canonical.startsWith(base)
           && canonical.at(base.size()) == QLatin1Char('/');
}
