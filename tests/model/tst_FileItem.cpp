/*
 * Checks FileItem::fromUrl and FileItem::fromStat against real entries in a temporary folder:
 * files, folders, links, a named pipe, and files typed by name through the MIME database.
 * initTestCase fills the folder once, and entries reads each of those names for its flags, content
 * type and kind text. Later tests add their own files to the same folder. A MainThreadFileAccess
 * member lives as long as the test object, which lets the blocking file helpers run on the main
 * thread here. The last test compares the types FileItem gives, with and without a shared
 * FileTypeCache, against QMimeDatabase's own extension match. It runs two rounds so that answers
 * coming from the cache are checked too.
 */
#include "model/FileItem.h"
#include "model/FileUtilities.h"

#include <QDir>
#include <QFile>
#include <QMimeDatabase>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class TestFileItem : public QObject
{
    Q_OBJECT
    // These tests call the blocking file helpers themselves, on the main
    // thread.
    const FileUtilities::MainThreadFileAccess m_fileAccess;

private Q_SLOTS:
    void initTestCase();
    void entries_data();
    void entries();
    void datesAndSizes();
    void vanishedEntry();
    void identityAndEquality();
    void systemNames();
    void typesAsTheDatabaseGivesThem();

private:
    // Every name is taken relative to the temporary folder.
    QString path(const QString &name) const { return m_dir.filePath(name); }
    void write(const QString &name, const QByteArray &bytes);
    // Created with the test object and removed with its contents when the object is destroyed.
    QTemporaryDir m_dir;
};

// WriteOnly truncates, so writing an existing name replaces its contents. A failing QVERIFY here
// marks the test failed but returns only from write, not from the caller.
void TestFileItem::write(const QString &name, const QByteArray &bytes)
{
    QFile file(path(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

void TestFileItem::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // A leading full stop is what makes this entry hidden.
    write(QStringLiteral(".notes"), "hidden text");
    write(QStringLiteral("Report.pdf"), "%PDF-1.4\n");
    // The length 5 is given explicitly because the bytes include a NUL, where a plain C string
    // would end.
    write(QStringLiteral("blob.zqxw"), QByteArray("\x00\x01\x02\xff\xfe", 5));
    write(QStringLiteral("letter"), "plain words, but no extension");
    QVERIFY(QDir(m_dir.path()).mkdir(QStringLiteral("Photos")));
    // A folder whose name carries a file extension, to show that being a folder outweighs the
    // extension.
    QVERIFY(QDir(m_dir.path()).mkdir(QStringLiteral("Archive.zip")));
    // QFile::link makes a symbolic link, here pointing at the Photos folder.
    QVERIFY(QFile::link(path(QStringLiteral("Photos")), path(QStringLiteral("Link to Photos"))));
    // The target "missing" is never created, so this link dangles.
    QVERIFY(QFile::link(path(QStringLiteral("missing")), path(QStringLiteral("dangling"))));
    // A FIFO is neither file, folder nor link; mode 0600 is enough for lstat to see it.
    QVERIFY(::mkfifo(QFile::encodeName(path(QStringLiteral("pipe"))).constData(), 0600) == 0);
}

// An empty contentType means the item has no type at all.
void TestFileItem::entries_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("isDirectory");
    QTest::addColumn<bool>("isSymbolicLink");
    QTest::addColumn<bool>("isHidden");
    QTest::addColumn<QString>("contentType"); // empty: none
    QTest::addColumn<QString>("kind");

    QTest::newRow("hidden by its full stop") << ".notes" << false << false << true << "" << "Document";
    QTest::newRow("typed by extension") << "Report.pdf" << false << false << false << "application/pdf" << "PDF document";
    QTest::newRow("unknown binary") << "blob.zqxw" << false << false << false << "" << "Document";
    // The file holds plain text but expects no type: types come from the name only, and contents
    // are not read.
    QTest::newRow("text without extension is not sniffed") << "letter" << false << false << false << "" << "Document";
    QTest::newRow("folder") << "Photos" << true << false << false << "inode/directory" << "Folder";
    QTest::newRow("folder with a file extension") << "Archive.zip" << true << false << false << "inode/directory" << "Folder";
    // A link to a folder reports isDirectory false, so the link itself is described, not its
    // target.
    QTest::newRow("link to a folder is a link") << "Link to Photos" << false << true << false << "inode/symlink" << "Alias";
    QTest::newRow("dangling link") << "dangling" << false << true << false << "inode/symlink" << "Alias";
    QTest::newRow("named pipe") << "pipe" << false << false << false << "inode/fifo" << "pipe";
}

void TestFileItem::entries()
{
    QFETCH(QString, name);
    QFETCH(bool, isDirectory);
    QFETCH(bool, isSymbolicLink);
    QFETCH(bool, isHidden);
    QFETCH(QString, contentType);
    QFETCH(QString, kind);

    // Each row builds a file URL and expects fromUrl to return a value for it.
    const QUrl url = QUrl::fromLocalFile(path(name));
    const std::optional<FileItem> item = FileItem::fromUrl(url);
    QVERIFY(item);
    QCOMPARE(item->url, url);
    // id() is the URL itself.
    QCOMPARE(item->id(), url);
    QCOMPARE(item->name, name);
    QCOMPARE(item->isDirectory, isDirectory);
    // No entry created here is a package.
    QCOMPARE(item->isPackage, false);
    QCOMPARE(item->isSymbolicLink, isSymbolicLink);
    QCOMPARE(item->isHidden, isHidden);
    // contentType is optional; an absent type compares as an empty string.
    QCOMPARE(item->contentType ? item->contentType->name() : QString(), contentType);
    QCOMPARE(item->kindDescription(), kind);
    if (isDirectory) {
        // ext4 reports 4096 for a folder: never shown as a size.
        QCOMPARE(item->size, 0);
        // For a folder, sortSize() gives -1 while size stays 0; for anything else the two are
        // equal.
        QCOMPARE(item->sortSize(), -1);
    } else {
        QCOMPARE(item->sortSize(), item->size);
    }
}

void TestFileItem::datesAndSizes()
{
    write(QStringLiteral("dated.txt"), QByteArray(3000, 'x'));
    // The first timespec, the access time, is left alone by UTIME_OMIT. The second sets the
    // modification time to 1700000000 seconds and 123456789 nanoseconds.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    // AT_FDCWD with an absolute path, and flags 0, so a link would be followed.
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(path(QStringLiteral("dated.txt"))).constData(), times, 0) == 0);

    const auto item = FileItem::fromUrl(QUrl::fromLocalFile(path(QStringLiteral("dated.txt"))));
    QVERIFY(item);
    QCOMPARE(item->size, 3000);
    QCOMPARE(item->sortSize(), 3000);
    // 123456789 ns becomes 123 ms, and the remaining 456789 ns are dropped, giving 1700000000123
    // ms.
    QCOMPARE(item->modified, QDateTime::fromMSecsSinceEpoch(1700000000123LL, Qt::UTC));
    QCOMPARE(item->modified.timeSpec(), Qt::UTC);
    // The .txt name gives the plain text kind.
    QCOMPARE(item->kindDescription(), QStringLiteral("plain text document"));

    // A trailing slash names the same entry.
    const auto viaSlash = FileItem::fromUrl(QUrl::fromLocalFile(path(QStringLiteral("Photos/"))));
    QVERIFY(viaSlash);
    // The trailing slash is not part of the name.
    QCOMPARE(viaSlash->name, QStringLiteral("Photos"));
}

void TestFileItem::vanishedEntry()
{
    write(QStringLiteral("gone.txt"), "soon gone");
    const QUrl url = QUrl::fromLocalFile(path(QStringLiteral("gone.txt")));
    // The entry is readable while it exists.
    QVERIFY(FileItem::fromUrl(url));
    QVERIFY(QFile::remove(path(QStringLiteral("gone.txt"))));
    // Once the entry is removed, fromUrl gives nullopt rather than throwing.
    QCOMPARE(FileItem::fromUrl(url), std::nullopt);
    // A URL that is not a local file also gives nullopt.
    QCOMPARE(FileItem::fromUrl(QUrl(QStringLiteral("https://example.invalid/a.txt"))), std::nullopt);
}

void TestFileItem::identityAndEquality()
{
    write(QStringLiteral("changing.txt"), "one");
    const QUrl url = QUrl::fromLocalFile(path(QStringLiteral("changing.txt")));
    const auto first = FileItem::fromUrl(url);
    const auto again = FileItem::fromUrl(url);
    QVERIFY(first && again);
    // Two reads of an unchanged file compare equal and hash alike.
    QCOMPARE(*first, *again);
    QCOMPARE(qHash(*first), qHash(*again));

    // Truncates and writes the five bytes of "three".
    write(QStringLiteral("changing.txt"), "three");
    const auto changed = FileItem::fromUrl(url);
    QVERIFY(changed);
    QCOMPARE(changed->id(), first->id());
    // The id stays the same while the item itself no longer compares equal, because the size
    // changed from 3 to 5.
    QVERIFY(!(*changed == *first));
    QCOMPARE(changed->size, 5);
}

void TestFileItem::systemNames()
{
    const QSet<QString> &names = FileItem::hiddenSystemNames();
    // Exactly seven names, matched case-sensitively, as the lower-case ".ds_store" check shows.
    QCOMPARE(names.size(), 7);
    QVERIFY(names.contains(QStringLiteral(".DS_Store")));
    QVERIFY(names.contains(QStringLiteral(".Spotlight-V100")));
    QVERIFY(!names.contains(QStringLiteral(".ds_store")));
    // Both calls return the same set object, by address.
    QCOMPARE(&FileItem::hiddenSystemNames(), &names);
}

void TestFileItem::typesAsTheDatabaseGivesThem()
{
    // Answers kept per name tail must be the database's own, for names it
    // matches by suffix and by its other patterns alike; twice each, so the
    // second answer comes from what was kept.
    const QStringList names{
        QStringLiteral("a.tar.gz"),    QStringLiteral("b.tar.gz"),   QStringLiteral("weird.TAR.GZ"), QStringLiteral("x.gz"),
        QStringLiteral("photo.JPG"),   QStringLiteral("photo.jpg"),  QStringLiteral("Makefile"),     QStringLiteral("Makefile.am"),
        QStringLiteral("README.md"),   QStringLiteral("notes.md"),   QStringLiteral("page.1"),       QStringLiteral("libx.so.1"),
        QStringLiteral("draft.txt~"),  QStringLiteral("core"),       QStringLiteral("123.vdr"),      QStringLiteral("a.b.c.txt"),
        QStringLiteral(".bashrc"),     QStringLiteral("trailing."),  QStringLiteral("plain"),        QStringLiteral("x.zqxw"),
        QStringLiteral("CMakeLists.txt"), QStringLiteral("other.txt"), QStringLiteral("film.MKV"),   QStringLiteral("a.C"),
        QStringLiteral("a.c"),         QStringLiteral("README"),     QStringLiteral("Rtrailing.md"), QStringLiteral("mAKEFILE"),
        QStringLiteral("Mine.tar.gz"),
    };
    const QMimeDatabase database;
    // A separate subfolder keeps these empty files apart from the entries made in initTestCase.
    QDir(m_dir.path()).mkdir(QStringLiteral("types"));
    // A listing's own cache too, kept over both rounds: it answers by name
    // ending and by first and last character.
    FileTypeCache cache;
    // In the second round every file already exists and the cache is already filled, so the
    // answers compared there come from what was kept.
    for (int round = 0; round < 2; ++round) {
        for (const QString &name : names) {
            const QString path = m_dir.filePath(QStringLiteral("types/") + name);
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
            // Matched on the bare name by extension patterns only; the files are empty, so
            // contents could not help anyway.
            const QMimeType expected = database.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
            // The database's default type, application/octet-stream, stands for "no type" and is
            // expected as an empty string.
            const QString wanted = expected.isDefault() ? QString() : expected.name();
            const auto item = FileItem::fromUrl(QUrl::fromLocalFile(path));
            QVERIFY(item);
            QCOMPARE(item->contentType ? item->contentType->name() : QString(), wanted);
            struct stat info;
            // lstat does not follow links, matching the kind of information fromStat is given.
            QVERIFY(::lstat(QFile::encodeName(path).constData(), &info) == 0);
            // fromStat gets the stat result, the name and the shared cache, and must agree with
            // both fromUrl and the database.
            const FileItem cached = FileItem::fromStat(QUrl::fromLocalFile(path), name, info, &cache);
            QCOMPARE(cached.contentType ? cached.contentType->name() : QString(), wanted);
        }
    }
}

QTEST_GUILESS_MAIN(TestFileItem)
#include "tst_FileItem.moc"
