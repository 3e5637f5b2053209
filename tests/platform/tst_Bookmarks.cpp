/*
 * Tests two filesystem helpers. `InodeBookmarks.create` records a file's identity, and `resolve`
 * later reports the path and whether another file now sits there, or nothing at all.
 * `isMountPoint` is checked against the live system and against a mountinfo-style table passed in.
 * Every bookmark test works inside its own `QTemporaryDir`, which is removed at the end of the
 * test.
 */
#include "platform/InodeBookmarks.h"
#include "platform/MountPoint.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class tst_Bookmarks : public QObject
{
    Q_OBJECT

private:
    // The file closes when it leaves scope, so the bytes are on disk before `create` looks at the
    // path.
    static void write(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

private slots:
    void resolvesTheSameFileFresh()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("image.asif"));
        write(path, "one");
        InodeBookmarks bookmarks;
        const auto data = bookmarks.create(path);
        QVERIFY(data);
        // The same file at the same path resolves as not stale.
        QCOMPARE(bookmarks.resolve(*data), (Bookmarks::Resolution{path, false}));
    }

    void anotherFileAtThePathIsStale()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("image.asif"));
        write(path, "one");
        InodeBookmarks bookmarks;
        const auto data = bookmarks.create(path);
        QVERIFY(data);
        // The original moves away; another file takes its name (a new inode,
        // since the original still holds its own).
        QVERIFY(QFile::rename(path, dir.filePath(QStringLiteral("moved.asif"))));
        write(path, "two");
        // Same path, different file: it resolves to that path, flagged stale.
        QCOMPARE(bookmarks.resolve(*data), (Bookmarks::Resolution{path, true}));
    }

    void nothingAtThePathDoesNotResolve()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("image.asif"));
        write(path, "one");
        InodeBookmarks bookmarks;
        const auto data = bookmarks.create(path);
        QVERIFY(data);
        QVERIFY(QFile::remove(path));
        // With nothing at the path, neither `resolve` nor `create` yields a value.
        QCOMPARE(bookmarks.resolve(*data), std::nullopt);
        QCOMPARE(bookmarks.create(path), std::nullopt);
    }

    void malformedDataDoNotResolve_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("not json") << QByteArray("bookmark");
        // Malformed cases: a relative path, an inode given as a number instead of a string, and a
        // missing device field.
        QTest::newRow("relative path") << QByteArray(R"({"path":"tmp","device":"1","inode":"2"})");
        QTest::newRow("numeric inode") << QByteArray(R"({"path":"/","device":"1","inode":2})");
        QTest::newRow("no device") << QByteArray(R"({"path":"/","inode":"2"})");
    }
    void malformedDataDoNotResolve()
    {
        QFETCH(QByteArray, data);
        QCOMPARE(InodeBookmarks().resolve(data), std::nullopt);
    }

    void mountPoints()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("empty"));
        QVERIFY(QDir().mkpath(folder));
        // A symbolic link to a mount point is expected to count as one.
        QVERIFY(QFile::link(QStringLiteral("/proc"), dir.filePath(QStringLiteral("link"))));

        QVERIFY(!isMountPoint(dir.filePath(QStringLiteral("missing"))));
        QVERIFY(!isMountPoint(folder));
        QVERIFY(isMountPoint(QStringLiteral("/proc")));
        QVERIFY(isMountPoint(dir.filePath(QStringLiteral("link"))));
        // A path under /proc that is not itself listed as a mount is not one.
        QVERIFY(!isMountPoint(QStringLiteral("/proc/self")));
    }

    void mountPointsOfAGivenTable()
    {
        // Two lines in /proc/self/mountinfo layout; the second mount point escapes its space as
        // \040.
        const QByteArray table = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                 "40 22 0:50 / /srv/with\\040space rw - fuse.nbdfuse nbdfuse rw\n";
        // Paths that do not exist are compared in standardized form.
        QVERIFY(isMountPoint(QStringLiteral("/srv/with space/"), table));
        QVERIFY(isMountPoint(QStringLiteral("/"), table));
        QVERIFY(!isMountPoint(QStringLiteral("/srv/with space/inner"), table));
        // A prefix of the escaped path does not count as that mount.
        QVERIFY(!isMountPoint(QStringLiteral("/srv/with"), table));
    }
};

QTEST_GUILESS_MAIN(tst_Bookmarks)
#include "tst_Bookmarks.moc"
