/*
 * Checks the text and widget helpers the design layer uses to show files and vaults: byte counts,
 * bidirectional and single-line handling of user-supplied names, home-folder abbreviation, cloud
 * detection from a mount table, file URLs from drops and pastes, vault state labels, the icon
 * cache and the folder picker row. initTestCase pins the default locale to US English, and every
 * row that expects a "." decimal point depends on it. ScriptedChooser records each request and
 * returns a preset answer, so the picker row can be driven without a real dialog.
 */
#include "design/ByteCountFormat.h"
#include "design/CloudLocation.h"
#include "design/FileUrls.h"
#include "design/FolderChooser.h"
#include "design/FolderPickerRow.h"
#include "design/HomePath.h"
#include "design/IconCache.h"
#include "design/SecondaryButton.h"
#include "design/VaultStateLabel.h"
#include "model/UserText.h"

#include "support/AwaitTask.h"

#include <QMimeData>
#include <QMimeDatabase>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextLayout>
#include <QTest>

#include <limits>

namespace {
// Answers every folder request with whatever answer holds at the time of the call, after logging
// what the caller passed.
class ScriptedChooser : public FolderChooser
{
public:
    // Left empty, it plays the user cancelling; the picker test sets it before the second click to
    // play a choice.
    std::optional<QUrl> answer;
    QList<std::optional<QUrl>> starts;
    QStringList prompts;

    // Logs both arguments before answering, so the test can check how the row started the request.
    QCoro::Task<std::optional<QUrl>> chooseFolder(std::optional<QUrl> startingAt, QString prompt) override
    {
        starts.append(startingAt);
        prompts.append(prompt);
        co_return answer;
    }
};

// Lines in the Linux mountinfo layout: mount ID, parent ID, device, root, mount point, options,
// "-", file system type, source and super options. Row 33 puts a local ext4 disk inside the nfs
// mount, and row 35 escapes the space in the mount point as \040, as the kernel does.
const QByteArray mountTable = R"(22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw
30 22 0:40 / /mnt/nas rw,relatime - nfs4 server:/export rw
31 22 0:41 / /home/u/gdrive rw,nosuid - fuse.rclone gdrive: rw,user_id=1000
32 22 0:42 / /run/user/1000/gvfs rw,nosuid - fuse.gvfsd-fuse gvfsd-fuse rw
33 30 8:2 / /mnt/nas/local rw - ext4 /dev/sdb1 rw
34 22 8:33 / /media/usb rw - vfat /dev/sdc1 rw
35 22 0:44 / /mnt/share\040drive rw - cifs //srv/share rw
36 22 0:45 / /home/u/Vaults/Work rw,nosuid - fuse.fuse2fs /dev/fuse rw
37 22 0:46 / /home/u/dav rw - davfs https://dav.example/ rw
)";
} // namespace

class tst_Formatting : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    // Units step by 1000, not 1024. Below 1000, bytes are counted in words, except zero, which
    // reads "Zero KB". KB shows whole numbers, MB one decimal, and GB and up two decimals, with
    // trailing zeros dropped. Rounding can carry into the next unit: 999,500 is 999.5 KB, which
    // rounds to 1000 KB and is shown as 1 MB.
    void byteCounts_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "Zero KB";
        QTest::newRow("one byte") << qint64(1) << "1 byte";
        QTest::newRow("bytes") << qint64(999) << "999 bytes";
        QTest::newRow("one KB") << qint64(1000) << "1 KB";
        QTest::newRow("KB rounds to whole") << qint64(1499) << "1 KB";
        QTest::newRow("KB rounds half up") << qint64(1500) << "2 KB";
        QTest::newRow("KB with thousands") << qint64(999'499) << "999 KB";
        QTest::newRow("rounding up moves to MB") << qint64(999'500) << "1 MB";
        QTest::newRow("MB one decimal") << qint64(2'340'000) << "2.3 MB";
        QTest::newRow("MB trailing zero dropped") << qint64(2'000'000) << "2 MB";
        QTest::newRow("MB rounding to whole") << qint64(2'960'000) << "3 MB";
        // 53,687,091,200 / 10^9 = 53.687…, rounded to two decimals gives 53.69.
        QTest::newRow("GB two decimals") << qint64(53'687'091'200) << "53.69 GB";
        QTest::newRow("GB one trailing zero dropped") << qint64(1'200'000'000) << "1.2 GB";
        QTest::newRow("GB whole") << qint64(10'000'000'000) << "10 GB";
        QTest::newRow("rounding up moves to GB") << qint64(999'960'000) << "1 GB";
        QTest::newRow("TB") << qint64(1'234'000'000'000) << "1.23 TB";
        // 9,223,372,036,854,775,807 bytes is 9.22 × 10^18, so the unit ladder must reach EB.
        QTest::newRow("largest") << std::numeric_limits<qint64>::max() << "9.22 EB";
    }

    void byteCounts()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(formatByteCount(bytes), text);
    }

    // German uses a decimal comma, but trailing zeros are still dropped; the last line puts back
    // the default that the other tests expect.
    void byteCountsFollowTheLocale()
    {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        QCOMPARE(formatByteCount(2'340'000), QStringLiteral("2,3 MB"));
        QCOMPARE(formatByteCount(1'200'000'000), QStringLiteral("1,2 GB"));
        QCOMPARE(formatByteCount(2'000'000), QStringLiteral("2 MB"));
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    // A name inside one of our sentences: whatever directions it holds, the
    // sentence's own words after it keep their left-to-right order.
    void userTextInASentence_data()
    {
        // Each row is a name that could reorder the text after it: an override or embedding left
        // open, right-to-left letters, right-to-left text followed by digits, or a stray
        // pop-isolate that could end an isolate early.
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << QStringLiteral("Taxes");
        QTest::newRow("unclosed right-to-left override") << QStringLiteral("abc\u202Edef");
        QTest::newRow("unclosed right-to-left embedding") << QStringLiteral("abc\u202Bdef");
        QTest::newRow("Hebrew") << QStringLiteral("\u05E9\u05DC\u05D5\u05DD");
        QTest::newRow("Arabic then digits") << QStringLiteral("\u0645\u0644\u0641 2024");
        QTest::newRow("stray pop isolate") << QStringLiteral("x\u2069\u202E");
    }

    // Lays out the whole sentence as one left-to-right line, then walks the cursor from where the
    // closing text starts to the end. Each position must lie right of the one before it, and the
    // first must lie right of the opening quote.
    void userTextInASentence()
    {
        QFETCH(QString, name);
        const QString before = QStringLiteral("Locate the disk image for “");
        const QString after = QStringLiteral("” now.");
        const QString sentence = before + isolatedUserText(name) + after;
        QTextLayout layout(sentence);
        QTextOption option;
        option.setTextDirection(Qt::LeftToRight);
        layout.setTextOption(option);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        // A width far beyond the sentence keeps it on one line, so x positions can be compared
        // without wrapping.
        line.setLineWidth(100000);
        layout.endLayout();

        // Index of the first character of the closing words.
        const qsizetype tail = sentence.size() - after.size();
        qreal previous = line.cursorToX(tail);
        QVERIFY(previous > line.cursorToX(before.size() - 1));
        for (qsizetype i = tail + 1; i <= sentence.size(); ++i) {
            const qreal x = line.cursorToX(i);
            QVERIFY2(x > previous, qPrintable(QStringLiteral("character %1 drawn out of order").arg(i)));
            previous = x;
        }
    }

    // Line feed, return, tab, next line (U+0085), and the line and paragraph separators each
    // become a single space. Direction marks pass through unchanged, since bidi handling belongs
    // to isolatedUserText.
    void singleLineUserText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << QStringLiteral("Taxes 2024") << QStringLiteral("Taxes 2024");
        QTest::newRow("line separator") << QStringLiteral("Tax\u2028es") << QStringLiteral("Tax es");
        QTest::newRow("paragraph separator") << QStringLiteral("Tax\u2029es") << QStringLiteral("Tax es");
        QTest::newRow("line feed and return") << QStringLiteral("a\nb\rc") << QStringLiteral("a b c");
        QTest::newRow("tab and next line") << QStringLiteral("a\tb\u0085c") << QStringLiteral("a b c");
        QTest::newRow("direction marks stay") << QStringLiteral("a\u202Eb") << QStringLiteral("a\u202Eb");
    }

    void singleLineUserText()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(::singleLineUserText(text), shown);
    }

    // Home counts only as a whole path component: "/home/alice" does not start with home
    // "/home/al", and home must be a prefix, not appear further down the path. A trailing slash on
    // home is ignored, and a home of "/" or "" abbreviates nothing.
    void homeAbbreviation_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("shown");
        QTest::newRow("inside home") << "/home/al/Docs" << "/home/al" << "~/Docs";
        QTest::newRow("home itself") << "/home/al" << "/home/al" << "~";
        QTest::newRow("home with a trailing slash") << "/home/al/Docs" << "/home/al/" << "~/Docs";
        QTest::newRow("a longer name is another folder") << "/home/alice/Docs" << "/home/al" << "/home/alice/Docs";
        QTest::newRow("home further down the path") << "/mnt/home/al/Docs" << "/home/al" << "/mnt/home/al/Docs";
        QTest::newRow("outside home") << "/media/usb" << "/home/al" << "/media/usb";
        QTest::newRow("root as home changes nothing") << "/media/usb" << "/" << "/media/usb";
        QTest::newRow("no home") << "/media/usb" << "" << "/media/usb";
    }

    void homeAbbreviation()
    {
        QFETCH(QString, path);
        QFETCH(QString, home);
        QFETCH(QString, shown);
        QCOMPARE(abbreviatingHome(path, home), shown);
    }

    // Each path takes the file system of its deepest mount point that matches on whole components.
    // "/mnt/nas/local/x" therefore falls on the ext4 disk, not the nfs mount above it. Names alone
    // decide nothing ("Mobile Documents" on ext4 is local), relative paths are never cloud, and
    // "/mnt/nas/../home" is judged after resolving to "/home", which lies on the root disk.
    void cloudLocation_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("cloud");
        QTest::newRow("local home") << "/home/u/Documents" << false;
        QTest::newRow("nfs mount point") << "/mnt/nas" << true;
        QTest::newRow("inside nfs") << "/mnt/nas/photos/2024" << true;
        QTest::newRow("a name that only begins the same") << "/mnt/nasty" << false;
        QTest::newRow("local disk mounted inside nfs") << "/mnt/nas/local/x" << false;
        QTest::newRow("rclone") << "/home/u/gdrive/Vaults" << true;
        QTest::newRow("gvfs") << "/run/user/1000/gvfs/smb-share:server=x,share=y/f" << true;
        QTest::newRow("usb stick") << "/media/usb/Vaults" << false;
        QTest::newRow("cifs with a space") << "/mnt/share drive/Vaults" << true;
        QTest::newRow("an unlocked vault is local") << "/home/u/Vaults/Work/x" << false;
        QTest::newRow("davfs") << "/home/u/dav/x" << true;
        QTest::newRow("a cloud-like path on a local disk") << "/home/u/Library/Mobile Documents/x" << false;
        QTest::newRow("relative path") << "mnt/nas" << false;
        QTest::newRow("dot-dot out of nfs") << "/mnt/nas/../home" << false;
    }

    void cloudLocation()
    {
        QFETCH(QString, path);
        QFETCH(bool, cloud);
        QCOMPARE(CloudLocation::isCloudLocation(path, mountTable), cloud);
    }

    // The overload without a table is awaited and judges the running machine. A path whose last
    // folders do not exist yet must still be classed by the folder that holds it.
    void cloudLocationOfARealFolder()
    {
        // The test's own folder: on the machine's local disk or a tmpfs.
        QTemporaryDir dir;
        QVERIFY(!awaitTask(CloudLocation::isCloudLocation(dir.filePath(QStringLiteral("not/made/yet")))));
        QVERIFY(!CloudLocation::isNetworkFileSystem(QStringLiteral("tmpfs")));
        QVERIFY(CloudLocation::isNetworkFileSystem(QStringLiteral("smb3")));
        QVERIFY(CloudLocation::isNetworkFileSystem(QStringLiteral("fuse.sshfs")));
        // A fuse prefix alone does not mean network: sshfs is remote, fuse2fs is a local image.
        QVERIFY(!CloudLocation::isNetworkFileSystem(QStringLiteral("fuse.fuse2fs")));
    }

    // Only local file URLs survive, so the https one is dropped. The GNOME copied-files format is
    // read after its leading "copy" line, with percent escapes decoded. Plain text that merely
    // looks like a path yields nothing.
    void fileUrlsOfADropOrPaste()
    {
        QMimeData drop;
        drop.setUrls({QUrl::fromLocalFile(QStringLiteral("/a/one")), QUrl(QStringLiteral("https://example.com/x")),
                      QUrl::fromLocalFile(QStringLiteral("/a/two words"))});
        QCOMPARE(fileUrls(drop), (QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/a/one")),
                                               QUrl::fromLocalFile(QStringLiteral("/a/two words"))}));

        QMimeData copied;
        copied.setData(QStringLiteral("x-special/gnome-copied-files"), "copy\nfile:///b/one\nfile:///b/two%20words\n");
        QCOMPARE(fileUrls(copied), (QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/b/one")),
                                                 QUrl::fromLocalFile(QStringLiteral("/b/two words"))}));

        QMimeData text;
        text.setText(QStringLiteral("/not/a/url"));
        QVERIFY(fileUrls(text).isEmpty());
    }

    void stateLabels()
    {
        // Order follows VaultStates::allCases, so adding or moving a state changes this list.
        const QStringList expected = {"Locked", "Creating…", "Unlocking…", "Unlocked", "Locking…", "Unavailable", "Needs Attention"};
        QStringList labels;
        for (VaultState state : VaultStates::allCases)
            labels.append(vaultStateLabel(state));
        QCOMPARE(labels, expected);
    }

    // The loader passed to IconCache logs each type it is asked for. Six items cause four loads:
    // the second text/plain is served from the cache. A folder that is also a link is asked for as
    // inode/symlink. An item with no content type is asked for as application/octet-stream, so the
    // explicit octet-stream item reuses that entry.
    void iconCacheAsksOncePerType()
    {
        QStringList asked;
        IconCache cache([&](const QString &type) {
            asked.append(type);
            return IconCache::themeIcon(type);
        });
        QMimeDatabase mimes;
        auto item = [&](const QString &type, bool folder = false, bool link = false) {
            FileItem result;
            result.isDirectory = folder;
            result.isSymbolicLink = link;
            if (!type.isEmpty())
                result.contentType = mimes.mimeTypeForName(type);
            return result;
        };
        const QList<FileItem> items = {
            item(QStringLiteral("text/plain")), item(QStringLiteral("text/plain")), item({}, true),
            item({}, true, true), item({}), item(QStringLiteral("application/octet-stream")),
        };
        for (const FileItem &each : items) {
            const QIcon icon = cache.icon(each);
            // Drawn pixels, not merely an icon object.
            const QImage image = icon.pixmap(32, 32).toImage();
            // Counts pixels with any opacity; more than 50 shows the icon theme actually drew
            // something for the type.
            int visible = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    visible += image.pixelColor(x, y).alpha() > 0;
            QVERIFY2(visible > 50, qPrintable(IconCache::iconType(each)));
        }
        QCOMPARE(asked, (QStringList{"text/plain", "inode/directory", "inode/symlink", "application/octet-stream"}));
    }

    void folderPickerRow()
    {
        // A fixed HOME makes the "~/Vaults" abbreviation predictable on any machine.
        qputenv("HOME", "/home/tester");
        ScriptedChooser chooser;
        FolderPickerRow row(QStringLiteral("Default location"), QUrl::fromLocalFile(QStringLiteral("/home/tester/Vaults")), false, chooser);
        row.resize(600, 60);
        row.show();
        QVERIFY(QTest::qWaitForWindowExposed(&row));
        QCOMPARE(row.shownPath(), QStringLiteral("~/Vaults"));
        QSignalSpy changed(&row, &FolderPickerRow::urlChanged);

        // Cancelling leaves the folder as it was.
        QTest::mouseClick(row.chooseButton(), Qt::LeftButton);
        // One click sends one request, with the prompt "Choose" and the row's current folder as
        // the starting point.
        QCOMPARE(chooser.prompts, QStringList{QStringLiteral("Choose")});
        QCOMPARE(chooser.starts.value(0), std::optional<QUrl>(QUrl::fromLocalFile(QStringLiteral("/home/tester/Vaults"))));
        QCOMPARE(changed.size(), 0);

        chooser.answer = QUrl::fromLocalFile(QStringLiteral("/media/usb/Vaults"));
        QTest::mouseClick(row.chooseButton(), Qt::LeftButton);
        // QTRY waits for the event loop to deliver the change, which may come after the click
        // returns.
        QTRY_COMPARE(changed.size(), 1);
        QCOMPARE(row.url(), QUrl::fromLocalFile(QStringLiteral("/media/usb/Vaults")));
        // A folder outside home is shown in full.
        QCOMPARE(row.shownPath(), QStringLiteral("/media/usb/Vaults"));
    }
};

// Builds the application object the widget tests need and runs each slot in order.
QTEST_MAIN(tst_Formatting)
#include "tst_Formatting.moc"
