#pragma once

#include <QString>
#include <QUrl>

#include <memory>
#include <mutex>

// The guard of one vault: tells whether a path lies inside the vault's root
// folder. A path is judged by the folder it lies in, with every link of that
// folder's path resolved; its own last component is never resolved, so a link
// is judged where it lies, not where it points.
class VaultPathValidator
{
public:
    // Resolves nothing yet: the root's real path (its cleaned path when it
    // cannot be resolved) is worked out at its first use, on whichever worker
    // first checks a path, so that a guard can be made on the main thread.
    explicit VaultPathValidator(const QUrl &root);

    const QString &root() const;

    // The parent folder resolved, ".", ".." and doubled slashes removed, the
    // last component kept as written. Never fails.
    static QString canonicalPath(const QUrl &url);
    static QString canonicalPath(const QString &path);

    // Inside, the root itself included.
    bool contains(const QUrl &url) const { return containsCanonical(canonicalPath(url)); }
    // Inside, the root itself excluded.
    bool strictlyContains(const QUrl &url) const { return strictlyContainsCanonical(canonicalPath(url)); }

    bool containsCanonical(const QString &canonical) const;
    bool strictlyContainsCanonical(const QString &canonical) const;

    bool operator==(const VaultPathValidator &other) const { return root() == other.root(); }

private:
    // Shared by copies, so that the root is resolved once.
    struct Root {
        QString given;
        std::once_flag resolving;
        QString resolved;
    };
    std::shared_ptr<Root> m_root;
};
