// Power cuts under a vault. A kill of the volume server loses nothing it
// wrote (its writes sit in the host's page cache); a power cut loses every
// write the disk had not been told to keep. Here the volume server runs in
// this process over a volume in memory that records each write and each
// flush below it. Work is done on the served volume as programs and the file
// service do it; then the state a power cut would have left is rebuilt at
// every flush and at the moment each call returned, with the writes since the
// last flush dropped or a random part of them kept, as a disk may. Each such
// volume is checked and repaired as the attach does, must then check clean,
// and must hold every file and name whose sync returned before the cut; no
// file may hold bytes it was never given (another file's deleted data, or the
// noise of sectors never written).

#include "BrowserTestSupport.h"
#include "browser/FileService.h"
#include "tools/MemoryVolume.h"
#include "tools/ServedVolume.h"

#include "ImageChannel.h"
#include "VolumeServer.h"

#include <QRandomGenerator>
#include <QtTest>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Direction = FileService::Direction;

constexpr qsizetype blockSize = 4096;

// What must survive a cut made after `at` events: a file's exact contents, a
// folder, or the absence of a name.
struct Promise {
    std::size_t at = 0;
    QByteArray path;
    enum { File, Folder, Absent } kind = File;
    QByteArray contents;
};

// Bytes that say whose they are: every block of a file "c-ID" carries the
// file's ID, the block's index and a version, so that a block found in the
// wrong file, or noise, is seen.
QByteArray taggedBlock(quint32 file, quint32 block, quint32 version)
{
    QByteArray bytes(blockSize, Qt::Uninitialized);
    QRandomGenerator fill(file * 7919U + block * 104729U + version);
    for (qsizetype i = 0; i < blockSize; i += 4) {
        const quint32 word = i < 12 ? (i == 0 ? file : i == 4 ? block : version) : fill.generate();
        std::memcpy(bytes.data() + i, &word, 4);
    }
    return bytes;
}

// Whether a block read from file `file` at `block` is zeros or one it was given.
bool blockBelongs(const char *bytes, quint32 file, quint32 block)
{
    if (std::all_of(bytes, bytes + blockSize, [](char c) { return c == 0; }))
        return true;
    quint32 words[3];
    std::memcpy(words, bytes, sizeof words);
    return words[0] == file && words[1] == block && QByteArray(bytes, blockSize) == taggedBlock(file, block, words[2]);
}

// A volume in memory served by the volume server of this process.
class ServedHere
{
public:
    ServedHere(std::vector<unsigned char> bytes, const QString &mountPoint, bool record,
               std::chrono::milliseconds commitEvery = std::chrono::seconds(5))
        : m_volume(std::move(bytes)), m_mountPoint(mountPoint)
    {
        if (record)
            m_volume.record();
        m_ext.emplace(ImageChannel::manager(m_volume), m_volume, ExtVolume::Owners{});
        m_server.emplace(*m_ext, commitEvery);
        if (!m_server->open("default_permissions,fsname=power-cut,subtype=vault-volumed") ||
            !m_server->mount(QFile::encodeName(mountPoint).toStdString()))
            qFatal("cannot serve the volume at %s", qPrintable(mountPoint));
        m_loop = std::thread([this] { m_server->serve(); });
    }
    ~ServedHere() { stop(); }

    // Unmounted, the server ends and the volume is closed as a detach does.
    void stop()
    {
        if (!m_loop.joinable())
            return;
        QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), m_mountPoint});
        m_loop.join();
        m_server.reset();
        m_ext->close();
        m_ext.reset();
    }

    MemoryVolume &volume() { return m_volume; }

private:
    MemoryVolume m_volume;
    QString m_mountPoint;
    std::optional<ExtVolume> m_ext;
    std::optional<VolumeServer> m_server;
    std::thread m_loop;
};

QString text(const QByteArray &path) { return QString::fromUtf8(path); }

bool syncPath(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

} // namespace

class tst_PowerCuts : public QObject
{
    Q_OBJECT

    std::unique_ptr<ToolHarness> tools;
    std::vector<unsigned char> base;
    QString mountPoint;
    QByteArray root;
    std::vector<Promise> promises;
    // The files of the churn that are never synced, by ID: only that their
    // blocks are their own is checked.
    std::map<quint32, quint32> versions;
    QRandomGenerator random{31};

    std::size_t eventsNow(ServedHere &served) { return served.volume().eventCount(); }

    void promiseFile(ServedHere &served, const QByteArray &path, const QByteArray &contents)
    {
        promises.push_back(Promise{eventsNow(served), path, Promise::File, contents});
    }

    // Files written and synced, with their folders, among work that is never
    // synced: new, cut, preallocated, overwritten and removed files whose
    // blocks go from one to another.
    void programsWork(ServedHere &served)
    {
        QVERIFY(::mkdir((root + "/work").constData(), 0755) == 0);
        quint32 nextId = 1;
        for (int round = 0; round < 24; ++round) {
            const QByteArray folder = "/kept-" + QByteArray::number(round % 4);
            if (round < 4) {
                QVERIFY(::mkdir((root + folder).constData(), 0755) == 0);
                QVERIFY(syncPath(root));
                promises.push_back(Promise{eventsNow(served), folder, Promise::Folder, {}});
            }
            const QByteArray kept = folder + "/k-" + QByteArray::number(round);
            const QByteArray contents = randomBytes(1 + random.bounded(round % 5 == 0 ? 400000 : 60000), random);
            QVERIFY(writeWhole(root + kept, contents, true));
            QVERIFY(syncPath(root + folder));
            promiseFile(served, kept, contents);
            for (int step = 0; step < 6; ++step)
                churn(nextId);
            // Blocks a file just gave up, at once wanted by a new one.
            cutAndRefill(nextId);
        }
    }

    void cutAndRefill(quint32 &nextId)
    {
        if (versions.empty())
            return;
        const quint32 cut = std::next(versions.begin(), random.bounded(int(versions.size())))->first;
        QCOMPARE(::truncate((root + "/work/c-" + QByteArray::number(cut)).constData(), 0), 0);
        const quint32 id = nextId++;
        const quint32 version = ++versions[id];
        const int fd = ::open((root + "/work/c-" + QByteArray::number(id)).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        QVERIFY(fd >= 0);
        for (quint32 block = 0; block < 32; ++block) {
            const QByteArray bytes = taggedBlock(id, block, version);
            QCOMPARE(::pwrite(fd, bytes.constData(), size_t(blockSize), off_t(block) * blockSize), ssize_t(blockSize));
        }
        ::close(fd);
    }

    void churn(quint32 &nextId)
    {
        const auto pathOf = [this](quint32 id) { return root + "/work/c-" + QByteArray::number(id); };
        const int kind = int(random.bounded(5));
        if (kind <= 1 || versions.empty()) {
            // A new file, or more of one, in whole tagged blocks.
            const quint32 id = kind == 0 || versions.empty() ? nextId++ : std::next(versions.begin(), random.bounded(int(versions.size())))->first;
            const quint32 version = ++versions[id];
            const int fd = ::open(pathOf(id).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            QVERIFY(fd >= 0);
            const quint32 first = random.bounded(40), count = 1 + random.bounded(24);
            for (quint32 block = first; block < first + count; ++block) {
                const QByteArray bytes = taggedBlock(id, block, version);
                QCOMPARE(::pwrite(fd, bytes.constData(), size_t(blockSize), off_t(block) * blockSize), ssize_t(blockSize));
            }
            ::close(fd);
            return;
        }
        const quint32 id = std::next(versions.begin(), random.bounded(int(versions.size())))->first;
        if (kind == 2) {
            QCOMPARE(::unlink(pathOf(id).constData()), 0);
            versions.erase(id);
        } else if (kind == 3) {
            QCOMPARE(::truncate(pathOf(id).constData(), off_t(random.bounded(30)) * blockSize), 0);
        } else {
            const int fd = ::open(pathOf(id).constData(), O_WRONLY | O_CLOEXEC);
            QVERIFY(fd >= 0);
            QCOMPARE(::fallocate(fd, random.bounded(2) ? FALLOC_FL_KEEP_SIZE : 0, off_t(random.bounded(40)) * blockSize,
                                 off_t(1 + random.bounded(16)) * blockSize),
                     0);
            ::close(fd);
        }
    }

    // The file service's changes, each promised once it reports success.
    void theFileServiceWorks(ServedHere &served)
    {
        const FileService service(QUrl::fromLocalFile(mountPoint));
        const QUrl top = finishOrFail(service.createFolder(QStringLiteral("service"), QUrl::fromLocalFile(mountPoint)));
        promises.push_back(Promise{eventsNow(served), "/service", Promise::Folder, {}});
        QTemporaryDir outside;
        const auto importing = [&](const QString &name, const QByteArray &contents) {
            const QString source = outside.filePath(name);
            QVERIFY(writeWhole(QFile::encodeName(source), contents, true));
            const auto decide = [](QString) -> QCoro::Task<ConflictDecision> {
                co_return ConflictDecision{ConflictResolution::replace, false};
            };
            const auto outcome = finish(service.transfer({QUrl::fromLocalFile(source)}, top, TransferMode::copy, Direction::importing,
                                                         OperationProgress::create(), decide));
            QVERIFY2(outcome.succeeded(), qPrintable(outcome.message()));
            promiseFile(served, "/service/" + name.toUtf8(), contents);
        };
        for (int round = 0; round < 4; ++round) {
            const QByteArray n = QByteArray::number(round);
            const QUrl folder = finishOrFail(service.createFolder(QStringLiteral("new folder ") + QString::number(round), top));
            promises.push_back(Promise{eventsNow(served), "/service/new folder " + n, Promise::Folder, {}});
            const QByteArray first = randomBytes(1 + random.bounded(200000), random);
            importing(QStringLiteral("imported-") + QString::number(round), first);
            // Replaced by a newer copy of itself.
            const QByteArray second = randomBytes(1 + random.bounded(200000), random);
            importing(QStringLiteral("imported-") + QString::number(round), second);
            const QUrl renamed = finishOrFail(service.rename(QUrl::fromLocalFile(mountPoint + QStringLiteral("/service/imported-") + QString::number(round)),
                                                             QStringLiteral("renamed-") + QString::number(round)));
            QCOMPARE(renamed, QUrl::fromLocalFile(mountPoint + QStringLiteral("/service/renamed-") + QString::number(round)));
            promises.push_back(Promise{eventsNow(served), "/service/imported-" + n, Promise::Absent, {}});
            promiseFile(served, "/service/renamed-" + n, second);
            const auto deleted = finish(service.deleteItems({folder}));
            QVERIFY2(deleted.succeeded(), qPrintable(deleted.message()));
            promises.push_back(Promise{eventsNow(served), "/service/new folder " + n, Promise::Absent, {}});
        }
    }

    template<class T>
    T finishOrFail(QCoro::Task<T> &&task)
    {
        auto outcome = finish(std::move(task));
        if (!outcome.succeeded())
            qFatal("the file service failed: %s", qPrintable(outcome.message()));
        return *outcome.value;
    }

    // The volume a power cut after `at` events leaves: every write before the
    // last flush, and of the pages written since, the ones `keep` says, each
    // whole as it stood at the cut (the image is a file: the host writes its
    // pages back whole, in any order).
    std::vector<unsigned char> afterCut(const std::vector<MemoryVolume::Event> &events, std::size_t at,
                                        const std::function<bool(std::uint64_t page)> &keep)
    {
        std::size_t flushed = 0;
        for (std::size_t i = 0; i < at; ++i) {
            if (events[i].isSync())
                flushed = i;
        }
        std::vector<unsigned char> bytes = base;
        std::map<std::uint64_t, bool> kept;
        for (std::size_t i = 0; i < at; ++i) {
            const MemoryVolume::Event &event = events[i];
            if (event.isSync())
                continue;
            for (std::uint64_t offset = event.offset; offset < event.offset + event.bytes.size();) {
                const std::uint64_t page = offset / blockSize;
                const std::uint64_t end = std::min<std::uint64_t>((page + 1) * blockSize, event.offset + event.bytes.size());
                bool applies = i < flushed;
                if (!applies) {
                    const auto decided = kept.try_emplace(page, false);
                    if (decided.second)
                        decided.first->second = keep(page);
                    applies = decided.first->second;
                }
                if (applies)
                    std::copy(event.bytes.begin() + std::ptrdiff_t(offset - event.offset), event.bytes.begin() + std::ptrdiff_t(end - event.offset),
                              bytes.begin() + std::ptrdiff_t(offset));
                offset = end;
            }
        }
        return bytes;
    }

    // Checked and repaired as the attach does; then it must check clean and
    // keep every promise made before the cut. Empty when it does.
    QString examine(std::vector<unsigned char> bytes, std::size_t at)
    {
        const QString plain = tools->file(QStringLiteral("cut.ext4"));
        {
            QFile file(plain);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
                file.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size())) != qint64(bytes.size()))
                return QStringLiteral("cannot write the volume");
        }
        // As the attach does it: preened, and repaired where preening
        // refuses, in as many as three passes.
        const ProgramRun preened = runProgram(QStringLiteral("e2fsck"), {QStringLiteral("-p"), plain});
        if (preened.status >= 4) {
            ProgramRun repaired;
            for (int pass = 0; pass < 3 && (pass == 0 || repaired.status >= 4); ++pass)
                repaired = runProgram(QStringLiteral("e2fsck"), {QStringLiteral("-f"), QStringLiteral("-y"), plain});
            if (repaired.status >= 4)
                return QStringLiteral("the repair failed: ") + QString::fromUtf8(repaired.out.right(400));
        }
        const ProgramRun checked = runProgram(QStringLiteral("e2fsck"), {QStringLiteral("-f"), QStringLiteral("-n"), plain});
        if (checked.status != 0)
            return QStringLiteral("not clean after the repair: ") + QString::fromUtf8(checked.out.right(400));
        QFile file(plain);
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("cannot read the repaired volume");
        const QByteArray repaired = file.readAll();
        MemoryVolume volume(std::vector<unsigned char>(repaired.begin(), repaired.end()));
        try {
            ExtVolume opened(ImageChannel::manager(volume), volume, ExtVolume::Owners{});
            // Each path as its latest promise before the cut says, or as the
            // next one says when the call that made it was under way.
            std::map<QByteArray, std::pair<const Promise *, const Promise *>> states;
            for (const Promise &promise : promises) {
                auto &[kept, coming] = states[promise.path];
                if (promise.at <= at)
                    kept = &promise;
                else if (!coming)
                    coming = &promise;
            }
            for (const auto &[path, state] : states) {
                const auto &[kept, coming] = state;
                if (!kept)
                    continue;
                const std::optional<QByteArray> found = read(opened, path);
                const auto holds = [&](const Promise *promise) {
                    return promise && (promise->kind == Promise::Absent   ? !found
                                       : promise->kind == Promise::Folder ? found == QByteArray("<folder>")
                                                                          : found == promise->contents);
                };
                if (!holds(kept) && !holds(coming))
                    return QStringLiteral("%1 (promised at %2) %3")
                        .arg(text(path))
                        .arg(kept->at)
                        .arg(!found                         ? QStringLiteral("is missing")
                             : kept->kind == Promise::Absent ? QStringLiteral("is still there")
                                                             : QStringLiteral("reads %1 other bytes").arg(found->size()));
            }
            if (const QString strange = strayBlocks(opened); !strange.isEmpty())
                return strange;
            opened.close();
        } catch (const std::exception &failure) {
            return QStringLiteral("does not open: ") + QString::fromUtf8(failure.what());
        }
        return {};
    }

    // The contents of a path, "<folder>" for a folder, none when missing.
    static std::optional<QByteArray> read(ExtVolume &volume, const QByteArray &path)
    {
        ExtVolume::Ino at = EXT2_ROOT_INO;
        struct stat info {};
        info.st_mode = S_IFDIR;
        for (const QByteArray &name : path.split('/')) {
            if (name.isEmpty())
                continue;
            if (volume.lookup(at, name.toStdString(), info) != 0)
                return std::nullopt;
            at = ExtVolume::Ino(info.st_ino);
        }
        if (S_ISDIR(info.st_mode))
            return QByteArray("<folder>");
        QByteArray bytes(qsizetype(info.st_size), '\0');
        if (volume.read(at, 0, size_t(bytes.size()), bytes.data()) != long(bytes.size()))
            return QByteArray("<unreadable>");
        return bytes;
    }

    // Every block of every churn file is zeros or its own.
    QString strayBlocks(ExtVolume &volume)
    {
        struct stat work {};
        if (volume.lookup(EXT2_ROOT_INO, "work", work) != 0)
            return {};
        std::vector<ExtVolume::Entry> entries;
        ExtVolume::Ino parent = 0;
        volume.list(ExtVolume::Ino(work.st_ino), entries, parent);
        for (const ExtVolume::Entry &entry : entries) {
            if (entry.name.rfind("c-", 0) != 0)
                continue;
            const quint32 id = quint32(std::stoul(entry.name.substr(2)));
            struct stat info {};
            volume.lookup(ExtVolume::Ino(work.st_ino), entry.name, info);
            QByteArray bytes(qsizetype(info.st_size), '\0');
            volume.read(entry.ino, 0, size_t(bytes.size()), bytes.data());
            for (qsizetype block = 0; block * blockSize < bytes.size(); ++block) {
                QByteArray whole = bytes.mid(block * blockSize, blockSize);
                whole.resize(blockSize, '\0');
                if (!blockBelongs(whole.constData(), id, quint32(block))) {
                    quint32 words[3];
                    std::memcpy(words, whole.constData(), sizeof words);
                    return QStringLiteral("work/%1 block %2 holds bytes it was never given (they begin %3 %4 %5)")
                        .arg(QString::fromStdString(entry.name))
                        .arg(block)
                        .arg(words[0])
                        .arg(words[1])
                        .arg(words[2]);
                }
            }
        }
        return {};
    }

private slots:
    void initTestCase()
    {
        if (const QString reason = ToolHarness::unavailableReason(); !reason.isEmpty())
            QSKIP(qPrintable(reason));
        tools = std::make_unique<ToolHarness>();
        // A vault's volume as the tools make it, its never written sectors
        // decrypted to noise as they are.
        const QString image = tools->file(QStringLiteral("vault.asif"));
        const ProcessResult made = tools->create(image, password, 16 << 20);
        QVERIFY2(made.status == 0, made.stderr.constData());
        const QString plain = tools->file(QStringLiteral("base.ext4"));
        QVERIFY(PlainVolume::copyOut(image, plain));
        QFile file(plain);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        base.assign(bytes.begin(), bytes.end());
        mountPoint = tools->folder(QStringLiteral("mount"));
        root = QFile::encodeName(mountPoint);
    }

    // What no program synced reaches the disk with the server's regular
    // commit: a cut after it keeps the file.
    void theRegularCommitKeepsWhatNoProgramSynced()
    {
        ServedHere served(base, mountPoint, true, std::chrono::milliseconds(300));
        QVERIFY(::mkdir((root + "/regular").constData(), 0755) == 0);
        const QByteArray contents = randomBytes(300000, random);
        QVERIFY(writeWhole(root + "/regular/unsynced", contents, false));
        const std::size_t written = served.volume().eventCount();
        // A commit ends with its commit block synced: the third sync after
        // the writes (the data's, the journal's copies', the commit block's).
        const auto committedAt = [&]() -> std::size_t {
            const std::vector<MemoryVolume::Event> events = served.volume().events();
            int syncs = 0;
            for (std::size_t k = written; k < events.size(); ++k) {
                if (events[k].isSync() && ++syncs == 3)
                    return k + 1;
            }
            return 0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(committedAt() != 0, 20000);
        const std::size_t at = committedAt();
        const std::vector<MemoryVolume::Event> events = served.volume().events();
        served.stop();
        promises.clear();
        promises.push_back(Promise{at, "/regular/unsynced", Promise::File, contents});
        const QString failure = examine(afterCut(events, at, [](std::uint64_t) { return false; }), at);
        promises.clear();
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    void everyCutKeepsWhatWasSynced()
    {
        std::vector<MemoryVolume::Event> events;
        {
            ServedHere served(base, mountPoint, true);
            programsWork(served);
            theFileServiceWorks(served);
            served.stop();
            events = served.volume().events();
        }
        std::size_t flushes = 0;
        for (const MemoryVolume::Event &event : events)
            flushes += event.isSync();

        // The cuts: at each flush and where each promise was made, and just
        // before each flush and at the end, with a random part of the writes
        // since the last flush kept.
        std::vector<std::pair<std::size_t, bool>> cuts;
        std::vector<std::size_t> flushAt;
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].isSync())
                flushAt.push_back(i);
        }
        // A repair takes a while: 60 of the flushes, spread over the work.
        for (std::size_t k = 0; k < 60 && !flushAt.empty(); ++k) {
            const std::size_t flush = flushAt[k * flushAt.size() / 60];
            cuts.emplace_back(flush, true);
            cuts.emplace_back(flush + 1, false);
        }
        cuts.emplace_back(events.size(), true);
        for (const Promise &promise : promises)
            cuts.emplace_back(promise.at, false);
        QRandomGenerator keeping(7);
        int examined = 0;
        for (const auto &[at, someKept] : cuts) {
            const std::vector<unsigned char> bytes =
                afterCut(events, at, [&](std::uint64_t) { return someKept && keeping.bounded(2) == 0; });
            const QString failure = examine(bytes, at);
            if (!failure.isEmpty() && qEnvironmentVariableIsSet("POWER_CUT_KEEP")) {
                QFile kept(qEnvironmentVariable("POWER_CUT_KEEP"));
                if (kept.open(QIODevice::WriteOnly))
                    kept.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size()));
            }
            QVERIFY2(failure.isEmpty(), qPrintable(QStringLiteral("a cut after %1 of %2 events%3: %4")
                                                       .arg(at)
                                                       .arg(events.size())
                                                       .arg(someKept ? QStringLiteral(" (some unflushed writes kept)") : QString())
                                                       .arg(failure)));
            ++examined;
        }
        qInfo("%d cuts examined, %zu events, %zu flushes, %zu promises", examined, events.size(), flushes, promises.size());
        QVERIFY(flushes > 10);
    }
};

QTEST_GUILESS_MAIN(tst_PowerCuts)
#include "tst_PowerCuts.moc"
