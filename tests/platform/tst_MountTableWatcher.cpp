/*
 * Checks the mount-table reader against fixed mountinfo text and against a live mount. parse turns
 * lines into entries, changes compares two parsed tables into an ordered list of Change values,
 * and a started watcher reports such changes through its callback. The pure functions run on fixed
 * text anywhere. The live test needs the private mount namespace entered in main, so that only its
 * own tmpfs changes the table it watches.
 */
#include "platform/MountTableWatcher.h"
#include "support/MountNamespace.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

// Set by main(): the process has a mount namespace of its own.
static bool isolatedMounts = false;

using Change = DiskEventSource::Change;
// QTest columns and QFETCH need this list type registered with the meta-type system.
Q_DECLARE_METATYPE(QList<Change>)

namespace {
// Each fixture line is in mountinfo order: mount id, parent id, device, root, mount point,
// options, optional fields, a lone dash, then type, source and super options. The root and proc
// lines form the unchanging base of every change row.
const QByteArray rootLine = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n";
const QByteArray procLine = "25 22 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n";
const QByteArray tmpfsLine = "40 22 0:35 / /tmp/a rw,relatime shared:5 - tmpfs tmpfs rw,size=1024k\n";
// This line has no optional field before the dash, and its FUSE type counts as a disk, unlike the
// tmpfs line.
const QByteArray fuseLine = "41 22 0:36 / /home/u/Mounts/X rw,nosuid,nodev,relatime - fuse.fuse2fs /dev/nbd0 rw,user_id=0\n";
const QByteArray blockLine = "42 22 7:0 / /media/disk rw,relatime - ext4 /dev/loop0 rw\n";
} // namespace

class TestMountTableWatcher : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parsesFields();
    void skipsMalformedLines();
    void changes_data();
    void changes();
    void unavailableWithoutTable();
    void reportsRealMounts();
};

// Octal escapes are decoded in both the mount point and the source, so \040 becomes a space and
// \134 a backslash; the device is kept as raw bytes.
void TestMountTableWatcher::parsesFields()
{
    // Escaped space in the mount point, no optional field, and two of them.
    const auto entries = MountTableWatcher::parse(
        "40 22 0:35 / /tmp/vault\\040mounts/a\\134b rw,relatime - tmpfs my\\040tmpfs rw,size=1024k\n"
        "41 22 0:36 / /home/u/M rw shared:5 master:2 - fuse.fuse2fs /dev/nbd0 rw\n");
    QCOMPARE(entries.size(), size_t(2));
    QCOMPARE(entries[0].mountID, 40);
    QCOMPARE(entries[0].device, QByteArray("0:35"));
    QCOMPARE(entries[0].mountPoint, QStringLiteral("/tmp/vault mounts/a\\b"));
    QCOMPARE(entries[0].fileSystemType, QStringLiteral("tmpfs"));
    QCOMPARE(entries[0].source, QStringLiteral("my tmpfs"));
    QVERIFY(!entries[0].isDisk());
    // Two optional fields come before the dash here, and they are skipped, so the type is still
    // read from after the separator.
    QCOMPARE(entries[1].mountPoint, QStringLiteral("/home/u/M"));
    QCOMPARE(entries[1].fileSystemType, QStringLiteral("fuse.fuse2fs"));
    QVERIFY(entries[1].isDisk());
}

void TestMountTableWatcher::skipsMalformedLines()
{
    // These lines are rejected in turn: one has too few fields, one has a non-numeric mount id,
    // one has no dash separator, and one is empty. Only the trailing root line survives.
    const auto entries = MountTableWatcher::parse("garbage\n"
                                                  "x 22 0:35 / /a rw - tmpfs tmpfs rw\n"
                                                  "43 22 0:35 / /b rw shared:5\n"
                                                  "\n"
                                                  + rootLine);
    QCOMPARE(entries.size(), size_t(1));
    QCOMPARE(entries[0].mountPoint, QStringLiteral("/"));
}

void TestMountTableWatcher::changes_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QList<Change>>("expected");

    const QByteArray base = rootLine + procLine;
    QTest::newRow("nothing changed") << base << base << QList<Change>{};
    // Entries are not compared by their options, so remounting read-only with a new size reports
    // nothing.
    QTest::newRow("only mount options changed")
        << base + tmpfsLine << base + "40 22 0:35 / /tmp/a ro,relatime shared:5 - tmpfs tmpfs ro,size=2048k\n" << QList<Change>{};
    QTest::newRow("tmpfs mounted") << base << base + tmpfsLine << QList<Change>{Change::volumePathChanged};
    QTest::newRow("tmpfs unmounted") << base + tmpfsLine << base << QList<Change>{Change::volumePathChanged};
    // Adding a disk reports diskAppeared before the path change. Removing one, in the next row,
    // reports the path change first.
    QTest::newRow("block device mounted")
        << base << base + blockLine << QList<Change>{Change::diskAppeared, Change::volumePathChanged};
    QTest::newRow("FUSE file system unmounted")
        << base + fuseLine << base << QList<Change>{Change::volumePathChanged, Change::diskDisappeared};
    // The same id and device at a new place give a path change only, with no disk leaving or
    // coming.
    QTest::newRow("mount moved")
        << base + fuseLine << base + "41 22 0:36 / /home/u/Mounts/Y rw,nosuid,nodev,relatime - fuse.fuse2fs /dev/nbd0 rw\n"
        << QList<Change>{Change::volumePathChanged};
    // Id 40 now names another device, so it is handled as the tmpfs leaving and a disk arriving.
    // The removal's path change comes first, then the addition's two events.
    QTest::newRow("mount id reused by another mount")
        << base + tmpfsLine << base + "40 22 7:0 / /tmp/a rw - ext4 /dev/loop0 rw\n"
        << QList<Change>{Change::volumePathChanged, Change::diskAppeared, Change::volumePathChanged};
    // Removals are reported before additions.
    QTest::newRow("one gone, one come")
        << base + fuseLine << base + blockLine
        << QList<Change>{Change::volumePathChanged, Change::diskDisappeared, Change::diskAppeared, Change::volumePathChanged};
}

void TestMountTableWatcher::changes()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(QList<Change>, expected);
    const auto found = MountTableWatcher::changes(MountTableWatcher::parse(before), MountTableWatcher::parse(after));
    QCOMPARE(QList<Change>(found.begin(), found.end()), expected);
}

void TestMountTableWatcher::unavailableWithoutTable()
{
    MountTableWatcher watcher(QStringLiteral("/nonexistent/mountinfo"));
    QVERIFY(!watcher.isAvailable());
    // Starting an unavailable watcher must not fail and must never call back, and stop is still
    // allowed after it.
    watcher.start([](Change) { QFAIL("an unavailable watcher reported a change"); });
    watcher.stop();
}

void TestMountTableWatcher::reportsRealMounts()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    MountTableWatcher watcher;
    // The real table must be readable even in runs where the live part is skipped below.
    QVERIFY(watcher.isAvailable());
    QList<Change> seen;
    // The watcher is started before mounting, so the new tmpfs shows up as a change it sees.
    watcher.start([&](Change change) { seen << change; });

    if (!isolatedMounts)
        QSKIP("no mount namespace of our own here, so other mounts would count too");
    const QByteArray target = QFile::encodeName(dir.path());
    if (::mount("tmpfs", target.constData(), "tmpfs", 0, "size=1m") != 0)
        QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs here: %1").arg(QString::fromLocal8Bit(std::strerror(errno)))));
    // If a check fails before the plain unmount below, this guard still detaches the tmpfs on
    // leaving.
    const auto unmount = qScopeGuard([&] { ::umount2(target.constData(), MNT_DETACH); });

    // A tmpfs is not a disk, so mounting and unmounting it each bring exactly one
    // volumePathChanged.
    QTRY_COMPARE(seen, QList<Change>{Change::volumePathChanged});
    QCOMPARE(::umount2(target.constData(), 0), 0);
    QTRY_COMPARE(seen, (QList<Change>{Change::volumePathChanged, Change::volumePathChanged}));
    watcher.stop();
}

int main(int argc, char **argv)
{
    // This runs before the application object exists. When it fails, the live test skips instead
    // of counting the host's mounts.
    isolatedMounts = enterPrivateMountNamespace();
    QCoreApplication app(argc, argv);
    TestMountTableWatcher test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_MountTableWatcher.moc"
