// Names that are not valid UTF-8: each item stays its own file from the
// listing through the selection to every operation, beside a name that is
// shown the same.
#include "BrowserFixture.h"
#include "OnDiskNames.h"
#include "support/OperationWait.h"

#include "model/FileUtilities.h"

#include <QTest>

#include <algorithm>

#include <dirent.h>
#include <ftw.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Paths here may hold bytes that are not UTF-8 (FileUtilities::decode).
QByteArray encoded(const QString &path)
{
    // encode turns the QString form back into the exact bytes, so a path built from decoded names
    // reaches the system calls unchanged.
    return FileUtilities::encode(path);
}

// Removes a tree by its bytes: QTemporaryDir cannot, where names are not
// UTF-8.
int removeEntry(const char *path, const struct stat *, int, FTW *)
{
    // Callback for nftw. It returns remove's result, so a nonzero value stops the walk at the
    // first entry that cannot be removed. The caller passes FTW_DEPTH, so children come before
    // their folder and each folder is already empty when remove reaches it.
    return ::remove(path);
}

// Deletes the sandbox tree when the test function leaves scope, also on the early return of a
// failed check.
struct RemoveTree {
    QString path;
    // 16 is the most descriptors nftw keeps open at once. FTW_PHYS keeps the walk from following
    // symbolic links out of the tree.
    ~RemoveTree() { ::nftw(encoded(path).constData(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }
};

// Creates or truncates folder/name with the given content. The name is used as raw bytes, so no
// text conversion touches it.
void writeRaw(const QString &folder, const QByteArray &name, const QByteArray &content)
{
    const QByteArray path = encoded(folder) + '/' + name;
    // O_TRUNC makes a second write to the same name replace its content rather than add to it.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    QVERIFY2(fd >= 0, path.constData());
    QCOMPARE(::write(fd, content.constData(), size_t(content.size())), ssize_t(content.size()));
    ::close(fd);
}

// Each byte that is not UTF-8 replaced by the bytes of U+FFFD: a name shown
// like the given one.
QByteArray lookAlike(const QByteArray &name)
{
    // decode, then displayText, gives the on-screen form, and toUtf8 gives a valid UTF-8 name that
    // shows the same. For example, "bad\xff.txt" gives "bad" followed by the three bytes of U+FFFD
    // and ".txt", as the rows at 78 and 79 expect. A name already valid UTF-8 comes back equal to
    // itself, which the check at 120 rejects.
    return FileUtilities::displayText(FileUtilities::decode(name)).toUtf8();
}

} // namespace

class tst_ByteNames : public QObject
{
    Q_OBJECT

private slots:
    void textConversionKeepsBytes_data();
    void textConversionKeepsBytes();
    void operationsActOnTheirOwnFile_data();
    void operationsActOnTheirOwnFile();
    void folderWithByteName();

private:
    void operationsData();
};

// Each row pairs raw path bytes with the text shown for them, from names that round-trip untouched
// to bytes that each show as one U+FFFD.
void tst_ByteNames::textConversionKeepsBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");
    QTest::newRow("valid UTF-8") << QByteArray("/v/été 😀.txt") << QStringLiteral("/v/été 😀.txt");
    QTest::newRow("stray byte") << QByteArray("/v/bad\xff.txt") << QStringLiteral("/v/bad\uFFFD.txt");
    // The real three-byte U+FFFD shows exactly like a stray byte, so the shown text cannot tell
    // the two names apart; only the bytes do.
    QTest::newRow("replacement character itself") << QByteArray("/v/bad\xef\xbf\xbd.txt")
                                                  << QStringLiteral("/v/bad\uFFFD.txt");
    QTest::newRow("Latin-1") << QByteArray("/v/\xe9t\xe9") << QStringLiteral("/v/\uFFFDt\uFFFD");
    // The cut sequence shows as two replacement characters, one for each of its bytes.
    QTest::newRow("cut sequence at the end") << QByteArray("/v/a\xe2\x82") << QStringLiteral("/v/a\uFFFD\uFFFD");
    QTest::newRow("encoded surrogate") << QByteArray("/v/\xed\xa0\x80") << QStringLiteral("/v/\uFFFD\uFFFD\uFFFD");
    QTest::newRow("overlong slash") << QByteArray("/v/\xc0\xaf") << QStringLiteral("/v/\uFFFD\uFFFD");
    // A literal percent sign checks that the URL's own percent-encoding is not confused with name
    // bytes.
    QTest::newRow("percent sign") << QByteArray("/v/100%\xff") << QStringLiteral("/v/100%\uFFFD");
}

// The bytes must survive each conversion: to text and back, to a file URL and back, and through
// the URL's encoded form.
void tst_ByteNames::textConversionKeepsBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    const QString text = FileUtilities::decode(bytes);
    QCOMPARE(FileUtilities::encode(text), bytes);
    QCOMPARE(FileUtilities::displayText(text), shown);
    const QUrl url = FileUtilities::fileUrl(text);
    QVERIFY(url.isLocalFile());
    QCOMPARE(FileUtilities::encode(FileUtilities::filePath(url)), bytes);
    // Other programs read the bytes from the URL as it is dropped or copied.
    QCOMPARE(QByteArray::fromPercentEncoding(url.toEncoded()), QByteArray("file://") + bytes);
    // Parsing the encoded URL again, as a receiving program would, must still yield the original
    // bytes.
    QCOMPARE(FileUtilities::encode(FileUtilities::filePath(QUrl::fromEncoded(url.toEncoded()))), bytes);
}

// Three names that are not UTF-8 crossed with eight operations, 24 rows in all.
void tst_ByteNames::operationsActOnTheirOwnFile_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("operation");
    const QList<QByteArray> names{QByteArray("bad\xff.txt"), QByteArray("\xe9t\xe9.txt"), QByteArray("\xed\xa0\x80.txt")};
    const QStringList operations{"select", "export", "rename", "delete", "duplicate", "move", "copy", "import"};
    for (const QByteArray &name : names) {
        // Tags percent-encode every byte but space and dot, so each tag is printable and distinct,
        // e.g. "rename bad%FF.txt".
        for (const QString &operation : operations)
            QTest::addRow("%s %s", qPrintable(operation), name.toPercentEncoding(" .").constData()) << name << operation;
    }
}

// Each row lays out the name with content "mine", its look-alike twin with content "twin", and a
// subfolder. The operation must reach the file by its bytes while the twin keeps its content.
void tst_ByteNames::operationsActOnTheirOwnFile()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, operation);
    const QByteArray twin = lookAlike(name);
    // A name that showed as itself would have no look-alike, and the row would prove nothing.
    QVERIFY(twin != name);

    BrowserFixture f;
    // Locals are destroyed in reverse order, so this removes the tree before the fixture itself is
    // destroyed.
    const RemoveTree cleanup{f.sandbox.base()};
    const QString vault = f.sandbox.path(QStringLiteral("vault"));
    const QString outside = f.sandbox.path(QStringLiteral("outside"));
    writeRaw(vault, name, "mine");
    writeRaw(vault, twin, "twin");
    // The subfolder is the target of move, copy and import.
    f.sandbox.folder(QStringLiteral("vault/sub"));
    f.list();

    // Three items, the name, its twin and sub: the two files stay separate although they show the
    // same.
    QCOMPARE(f.browser->directoryItems().size(), 3);
    std::optional<FileItem> mine;
    for (const FileItem &item : f.browser->directoryItems()) {
        // Matched by bytes, because the shown names of the two files are equal.
        if (byteName(item) == name)
            mine = item;
    }
    QVERIFY(mine);
    // Shown with replacement characters, like its twin.
    QCOMPARE(mine->name, QString::fromUtf8(twin));
    QVERIFY(!mine->name.contains(QChar(0xDCFF)));

    // The selection must hold this item alone, and the preview list must hold its URL exactly
    // once.
    if (operation == QLatin1String("select")) {
        f.browser->setSelection({mine->url});
        QCOMPARE(f.browser->selectedItems().size(), 1);
        QCOMPARE(byteName(f.browser->selectedItems().first()), name);
        f.browser->setPreviewURL(mine->url);
        QCOMPARE(f.browser->previewableURLs().count(mine->url), 1);
        // select changes nothing on disk, so it skips the closing twin check.
        return;
    }
    if (operation == QLatin1String("export")) {
        f.browser->exportItems({*mine}, f.sandbox.url(QStringLiteral("outside")));
        QTRY_VERIFY_OPERATION(f.browser->operations().isEmpty());
        QCOMPARE(f.browser->errorMessage(), std::nullopt);
        QCOMPARE(byteNames(outside), QList<QByteArray>{name});
        QCOMPARE(readRaw(outside, name), QByteArray("mine"));
    } else if (operation == QLatin1String("rename")) {
        f.browser->setRenamingID(mine->url);
        f.browser->commitRename(*mine, QStringLiteral("renamed.txt"));
        // The comparison retries until the rename lands. The sorted list covers the whole folder,
        // so a lost or extra entry fails it.
        QTRY_COMPARE_OPERATION(byteNames(vault), sorted({twin, "renamed.txt", "sub"}));
        QCOMPARE(readRaw(vault, "renamed.txt"), QByteArray("mine"));
        QCOMPARE(readRaw(vault, twin), QByteArray("twin"));
        QTRY_COMPARE_OPERATION(f.browser->directoryItems().size(), 3);
    } else if (operation == QLatin1String("delete")) {
        // deleteItems returns a task; waitFor blocks until it ends, so the checks after it need no
        // retry.
        QCoro::waitFor(f.browser->deleteItems({*mine}));
        QCOMPARE(f.browser->errorMessage(), std::nullopt);
        QCOMPARE(byteNames(vault), sorted({twin, "sub"}));
        QCOMPARE(readRaw(vault, twin), QByteArray("twin"));
    } else if (operation == QLatin1String("duplicate")) {
        f.browser->duplicate({*mine});
        QTRY_VERIFY_OPERATION(f.browser->operations().isEmpty());
        QCOMPARE(f.browser->errorMessage(), std::nullopt);
        // The duplicate is expected under the stem before the last dot plus " copy.txt". For
        // example, "bad\xff.txt" gives "bad\xff copy.txt", with the stray byte kept.
        const QByteArray copy = name.left(name.lastIndexOf('.')) + " copy.txt";
        QCOMPARE(byteNames(vault), sorted({name, twin, copy, "sub"}));
        QCOMPARE(readRaw(vault, copy), QByteArray("mine"));
    } else if (operation == QLatin1String("move") || operation == QLatin1String("copy")) {
        const bool move = operation == QLatin1String("move");
        f.browser->importItems({mine->url}, f.url(QStringLiteral("sub")), move);
        // Waits for the file to appear in sub, then for the operation list to empty, before
        // reading the error message.
        QTRY_COMPARE_OPERATION(byteNames(vault + QStringLiteral("/sub")), QList<QByteArray>{name});
        QTRY_VERIFY_OPERATION(f.browser->operations().isEmpty());
        QCOMPARE(f.browser->errorMessage(), std::nullopt);
        QCOMPARE(readRaw(vault + QStringLiteral("/sub"), name), QByteArray("mine"));
        // A move leaves only the twin and sub behind; a copy also keeps the original.
        QCOMPARE(byteNames(vault), move ? sorted({twin, "sub"}) : sorted({name, twin, "sub"}));
    } else if (operation == QLatin1String("import")) {
        // Dropped from another program: its URL carries the bytes percent-encoded.
        writeRaw(outside, name, "from outside");
        // A twin with other content outside makes an import of the wrong file show as wrong
        // content.
        writeRaw(outside, twin, "other twin");
        // Every byte but "/" is percent-encoded, so the URL text is ASCII and the name's bytes
        // come only through decoding.
        const QUrl dropped = QUrl::fromEncoded("file://" + (encoded(outside) + '/' + name).toPercentEncoding("/"));
        f.browser->importItems({dropped}, f.url(QStringLiteral("sub")), false);
        QTRY_COMPARE_OPERATION(byteNames(vault + QStringLiteral("/sub")), QList<QByteArray>{name});
        QTRY_VERIFY_OPERATION(f.browser->operations().isEmpty());
        QCOMPARE(readRaw(vault + QStringLiteral("/sub"), name), QByteArray("from outside"));
    }
    // The twin was never touched.
    QCOMPARE(readRaw(vault, twin), QByteArray("twin"));
}

// Repeats the check for a folder: it must be opened, listed, watched and searched by its bytes,
// beside a look-alike folder.
void tst_ByteNames::folderWithByteName()
{
    // A folder shown, watched and searched by its bytes.
    BrowserFixture f;
    const RemoveTree cleanup{f.sandbox.base()};
    const QString vault = f.sandbox.path(QStringLiteral("vault"));
    const QByteArray name("dir\xff");
    const QByteArray twin = lookAlike(name);
    // The folders are created from raw bytes. At 207, decode turns the name into text that
    // writeRaw encodes back to the same bytes.
    QVERIFY(::mkdir((encoded(vault) + '/' + name).constData(), 0700) == 0);
    QVERIFY(::mkdir((encoded(vault) + '/' + twin).constData(), 0700) == 0);
    writeRaw(vault + QLatin1Char('/') + FileUtilities::decode(name), "inner mine.txt", "mine");
    writeRaw(vault + QLatin1Char('/') + FileUtilities::decode(twin), "inner twin.txt", "twin");
    f.list();
    std::optional<FileItem> folder;
    for (const FileItem &item : f.browser->directoryItems()) {
        if (byteName(item) == name)
            folder = item;
    }
    QVERIFY(folder);
    f.browser->open(*folder);
    QTRY_COMPARE_OPERATION(f.browser->currentDirectory(), folder->url);
    f.settle();
    // Only this folder's file is listed, not the twin folder's "inner twin.txt", so the open
    // reached the right folder.
    QCOMPARE(f.listedNames(), QStringList{"inner mine.txt"});
    // Two breadcrumbs: the root and the opened folder.
    QCOMPARE(f.browser->breadcrumbs().size(), 2);
    QCOMPARE(f.browser->breadcrumbs().last(), folder->url);

    // A change in it is seen by its watcher.
    writeRaw(vault + QLatin1Char('/') + FileUtilities::decode(name), "added.txt", "new");
    QTRY_COMPARE_OPERATION(f.listedNames(), (QStringList{"added.txt", "inner mine.txt"}));

    f.browser->goUp();
    QTRY_COMPARE_OPERATION(f.browser->currentDirectory(), f.sandbox.root());

    // Search finds the files below each folder by their own paths.
    f.browser->setSearchText(QStringLiteral("inner"));
    // Search runs only after searchDelay has passed on the fixture's clock, so the clock is
    // advanced instead of the test waiting.
    f.clock.advance(FileBrowserManager::searchDelay);
    QTRY_VERIFY_OPERATION(f.browser->searchResults().has_value());
    QCOMPARE(f.browser->searchResults()->size(), 2);
    for (const FileItem &item : *f.browser->searchResults()) {
        const QString path = FileUtilities::filePath(item.url);
        // The parent folder's name is recovered as bytes from each result's own path. "inner
        // mine.txt" must lie below name and the other file below twin.
        const QByteArray folderName = FileUtilities::encode(FileUtilities::lastComponent(FileUtilities::parentPath(path)));
        QCOMPARE(folderName, item.name == QLatin1String("inner mine.txt") ? name : twin);
    }
}

QTEST_GUILESS_MAIN(tst_ByteNames)
#include "tst_ByteNames.moc"
