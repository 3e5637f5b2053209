#pragma once

#include "ConflictDecision.h"
#include "OperationProgress.h"
#include "RankedItems.h"
#include "RootVolume.h"
#include "TransferMode.h"
#include "VaultPathValidator.h"
#include "model/FileItem.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

// Lists, searches and changes the files of one unlocked vault, refusing every
// path that leaves the vault's root unless the user exports. Every
// asynchronous operation is awaited on the main thread and does its file work
// on Qt's global thread pool; only the conflict question of a transfer runs on
// the main thread. The service holds no state beyond its root and the volume
// first found there, which copies share, so copies are interchangeable and
// any number of operations may run at once.
//
// Nothing is created, changed or listed once the root no longer leads to the
// volume it led to at the service's first use (a vault's volume whose mount
// the kernel took away): that fails with VaultError attachedButNotMounted,
// the error of a lost volume, before the plain folder below is touched.
//
// Task cancellation is a std::stop_token: a stopped token ends a search, a
// transfer or a duplicate at its next test with VaultError cancelled, like a
// cancelled progress object.
class FileService
{
public:
    enum class Direction {
        importing,        // sources outside the vault, destination inside
        exporting,        // sources inside the vault, destination outside
        internalTransfer, // both inside
    };

    struct TransferCounts {
        qint64 transferred = 0; // items put in place
        qint64 skipped = 0;     // passed over by a skip answer, or already where a move would put them
        qint64 skippedLinks = 0; // symbolic links left out

        TransferCounts &operator+=(const TransferCounts &other);
        bool operator==(const TransferCounts &other) const = default;
    };

    struct DuplicateResult {
        QList<QUrl> copies;      // in the order of the items
        qint64 skippedLinks = 0; // items that were links, left out without a copy
        bool operator==(const DuplicateResult &other) const = default;
    };

    // Asked on the main thread with the name of the incoming item whose name
    // is taken; waits for the answer. Throws VaultError cancelled when there is
    // nobody left to ask.
    using ConflictPresenter = std::function<QCoro::Task<ConflictDecision>(QString name)>;

    // What touches the system beyond plain file calls, so that tests can
    // narrow the free space or take a name at the last moment.
    struct Environment {
        // Bytes free for this user on the volume of a path; none when unknown.
        std::function<std::optional<qint64>(const QString &path)> availableCapacity;
        // Renames without ever replacing; VaultError imageAlreadyExists when taken.
        std::function<void(const QString &from, const QString &to)> moveWithoutReplacing;
        // Swaps two names; SystemError EINVAL where the volume cannot (fuse2fs).
        std::function<void(const QString &first, const QString &second)> exchange;
        // Called on the worker before a listing reads an entry's status (none:
        // nothing), so that a test can stall the file system under a listing.
        std::function<void(const QString &path)> beforeEntryStatus;
        // Writes out everything of the volume that holds an open folder
        // (syncfs), errors since the folder was opened included; throws
        // SystemError.
        std::function<void(int folder)> syncVolume;
        // Called on the worker before a path check resolves a path (none:
        // nothing), so that a test can stall the file system under a
        // navigation or an import.
        std::function<void(const QString &path)> beforePathCheck;
        // Whether the volume that holds a path, and the file it is mounted
        // from, still answer. Asked when the volume fails a call with ERANGE,
        // which fuse2fs gives both for a full host disk and for a lost
        // device: a live volume is then out of space, a dead one lost.
        std::function<bool(const QString &path)> volumeAnswers;
        // Called on the worker before the leftover clean-up walks a folder
        // (none: nothing), so that a test can hold the preparation of a
        // volume.
        std::function<void(const QString &folder)> beforeLeftoverSweep;
    };
    // statvfs and the FileUtilities renames; also what the constructor puts
    // in place of a member left empty.
    static Environment systemEnvironment();

    // Marks what an interrupted copy left behind; the clean-up removes it.
    static constexpr QLatin1String partialPrefix{".vault-partial-"};
    // Marks an item set aside while a replacement moves in; the clean-up
    // never removes it, and puts it back when its own name is free.
    static constexpr QLatin1String replacedPrefix{".vault-replaced-"};
    static constexpr qint64 chunkSize = 4 * 1024 * 1024;

    explicit FileService(const QUrl &root, Environment environment = systemEnvironment());

    const VaultPathValidator &validator() const { return m_validator; }

    // One level of a folder inside the vault in natural name order, without
    // partial files and system names. A folder reached through a link that
    // leaves the vault is refused.
    QCoro::Task<QList<FileItem>> contents(QUrl folder) const;
    // The same, ranked for sorting, in one pass on a worker. `previous`, an
    // earlier listing of the same folder, lends its item to each entry whose
    // status shows no change, which is then not worked out again.
    QCoro::Task<RankedItems> listing(QUrl folder, QList<FileItem> previous = {}) const;
    // Names containing the query, case-insensitively, depth first, at most
    // `limit` of them.
    QCoro::Task<QList<FileItem>> search(QString query, QUrl folder, bool showHidden, int limit,
                                        std::stop_token stop = {}) const;
    // Removes what interrupted copies left behind, and puts an item that an
    // interrupted replacement set aside back under its name when that is
    // free; never fails. Never leaves the folder's tree.
    QCoro::Task<void> removePartialFiles(QUrl folder) const;

    // Whether the browser may show a folder: inside the vault, and where a
    // link leads too, so that no folder outside is ever shown.
    QCoro::Task<bool> isBrowsable(QUrl folder) const;
    // For each item whether it lies inside the vault (`strictly`: the root
    // itself excluded), as the guard judges it.
    QCoro::Task<QList<bool>> containment(QList<QUrl> items, bool strictly) const;
    // `name` when nothing in `folder` takes it (a dangling link counts),
    // else the next free "name 2", "name 3"...
    QCoro::Task<QString> freeName(QString name, QUrl folder) const;

    // The three report success only once the change survives a crash.
    QCoro::Task<QUrl> createFolder(QString name, QUrl parent) const;
    QCoro::Task<QUrl> rename(QUrl item, QString newName) const;
    // Removes for good (no Trash), in list order, after checking every item.
    QCoro::Task<void> deleteItems(QList<QUrl> items) const;

    // Copies, moves or replaces each source into `destination`. Reports
    // success only once every item it put in place is durable under its
    // final name (the folders it changed are synced once each). An import
    // refuses an item whose name the vault cannot keep (over 255 bytes, or
    // begun like the service's own hidden items), also deep inside a folder,
    // naming the item and the reason.
    QCoro::Task<TransferCounts> transfer(QList<QUrl> sources, QUrl destination, TransferMode mode, Direction direction,
                                         std::shared_ptr<OperationProgress> progress,
                                         ConflictPresenter presentConflict, std::stop_token stop = {}) const;
    // Copies each item beside itself under a free name with the suffix "copy";
    // durable, like a transfer, when it reports success.
    QCoro::Task<DuplicateResult> duplicate(QList<QUrl> items, std::shared_ptr<OperationProgress> progress,
                                           std::stop_token stop = {}) const;

    // The error to show for any error: out-of-space errors in every form
    // become insufficientSpace; everything else is returned unchanged.
    static std::exception_ptr mapError(std::exception_ptr error);
    [[noreturn]] static void rethrowMapped(std::exception_ptr error) { std::rethrow_exception(mapError(error)); }

    static bool isSymbolicLink(const QUrl &url);

    // The trimmed name, or VaultError commandFailed with the refusal that
    // gives its reason; names over 255 bytes and names that begin like the
    // service's own hidden items are refused too.
    static QString validatedName(const QString &name);
    // The hidden name under which a copy to `target` is written, in the
    // target's folder.
    static QString partialPathFor(const QString &target);

    // The copy machinery: blocking, for the worker threads.
    // Copies a tree to a destination that must not exist yet; links inside
    // are left out and counted. Folders are entered by descriptor, never
    // through a link, and every file and folder written is synced with its
    // attributes.
    static void copyTree(const QString &source, const QString &destination, OperationProgress &progress,
                         TransferCounts &counts, std::stop_token stop = {});
    // The same, durable as a whole when it returns: where the volume can be
    // written out at once (any but a FUSE volume, whose daemon hears only of
    // a file's fsync), the files are not synced one by one, the volume is
    // synced once at the end instead.
    // `storableNames`: the tree comes from outside, and a name inside it
    // that the vault cannot keep (too long, or one of the service's own)
    // ends the copy with a refusal that names the item. `volume`: the destination's folder
    // must lie on it; the whole tree is written through that open folder.
    static void copyTreeDurably(const Environment &environment, const QString &source, const QString &destination,
                                OperationProgress &progress, TransferCounts &counts, std::stop_token stop = {},
                                bool storableNames = false, const RootVolume *volume = nullptr);
    static void streamCopy(const QString &from, const QString &to, OperationProgress &progress,
                           std::stop_token stop = {});
    // Bytes of the regular files of an item; 0 for anything else.
    static qint64 itemSize(const QString &path);
    // Removes an item only when its name marks it as partial; never fails.
    // Never leaves the item's tree.
    static void removePartialFile(const QString &path);

private:
    VaultPathValidator m_validator;
    RootVolume m_volume;
    Environment m_environment;
};
