// A name that is not valid UTF-8, beside one shown the same: the clipboard,
// a paste and the preview reach the file itself.
#include "BrowserFixture.h"
#include "support/OperationWait.h"

#include "browser_views/FileTransfer.h"
#include "browser_views/PreviewLoader.h"
#include "design/FileUrls.h"
#include "model/FileUtilities.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

namespace {
// Not valid UTF-8, as the header says; twinName is a second file whose shown name is the same, so
// only raw bytes tell the two apart.
const QByteArray mineName("bad\xff.txt");
const QByteArray twinName("bad\xef\xbf\xbd.txt");

// POSIX open and write take the encoded bytes as they are, so the name reaches the file system
// without passing through a QString. QVERIFY and QCOMPARE can only return from this void helper,
// so a failure here is recorded but the test goes on.
void writeRaw(const QString &folder, const QByteArray &name, const QByteArray &content)
{
    const QByteArray path = QFile::encodeName(folder) + '/' + name;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, content.constData(), size_t(content.size())), ssize_t(content.size()));
    ::close(fd);
}

// Reads at most 256 bytes by raw name; a file that cannot be opened gives "<missing>", which the
// paste check uses to show the twin was never copied, and a failed read gives an empty result.
QByteArray readRaw(const QString &folder, const QByteArray &name)
{
    const int fd = ::open((QFile::encodeName(folder) + '/' + name).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<missing>";
    QByteArray content(256, Qt::Uninitialized);
    const ssize_t got = ::read(fd, content.data(), size_t(content.size()));
    ::close(fd);
    content.resize(std::max<ssize_t>(got, 0));
    return content;
}

// The last path segment of the item's URL as bytes, used to pick the listed item that is mineName
// and not its twin.
QByteArray rawName(const FileItem &item)
{
    const QByteArray path = FileUtilities::encode(FileUtilities::filePath(item.url));
    return path.mid(path.lastIndexOf('/') + 1);
}
} // namespace

class tst_ByteNameViews : public QObject
{
    Q_OBJECT

private slots:
    void clipboardAndPreviewReachTheFile();
};

void tst_ByteNameViews::clipboardAndPreviewReachTheFile()
{
    BrowserFixture f;
    const QString vault = f.sandbox.path(QStringLiteral("vault"));
    writeRaw(vault, mineName, "mine");
    writeRaw(vault, twinName, "twin");
    f.sandbox.folder(QStringLiteral("vault/sub"));
    f.list();
    std::optional<FileItem> mine;
    for (const FileItem &item : f.browser->directoryItems()) {
        if (rawName(item) == mineName)
            mine = item;
    }
    QVERIFY(mine);
    // The listing shows a replacement character where the invalid byte is.
    QCOMPARE(mine->name, QStringLiteral("bad\uFFFD.txt"));

    // The preview reads the file's own content, under the name shown.
    const PreviewContent content = QCoro::waitFor(
        PreviewLoader::load(mine->url, f.sandbox.root(), std::make_shared<std::atomic_bool>(false)));
    QCOMPARE(int(content.kind), int(PreviewContent::Kind::text));
    QCOMPARE(content.text, QStringLiteral("mine"));
    QCOMPARE(content.name, QStringLiteral("bad\uFFFD.txt"));

    // Other programs read the bytes from the clipboard's URLs.
    FileTransfer::copyToClipboard({*mine});
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    QVERIFY(data);
    // Built from the raw bytes, percent-encoded with "/" kept, so the invalid byte appears as an
    // escape and the URL leads to this file and not the twin.
    const QByteArray expected = "file://" + (QFile::encodeName(vault) + '/' + mineName).toPercentEncoding("/");
    QVERIFY2(data->data(QStringLiteral("text/uri-list")).contains(expected), data->data(QStringLiteral("text/uri-list")).constData());
    QVERIFY(data->data(QStringLiteral("x-special/gnome-copied-files")).contains(expected));
    QCOMPARE(fileUrls(*data), QList<QUrl>{mine->url});

    // A paste into another folder copies this file, not its twin.
    f.browser->navigate(f.url(QStringLiteral("sub")));
    // Waits until the browser is in sub and settles, so the paste lands there and not in the vault
    // root.
    QTRY_COMPARE_OPERATION(f.browser->currentDirectory(), f.url(QStringLiteral("sub")));
    f.settle();
    FileTransfer::paste(*f.browser);
    QTRY_COMPARE_OPERATION(readRaw(vault + QStringLiteral("/sub"), mineName), QByteArray("mine"));
    // The twin's absence is checked only after every operation has ended, so a copy still under
    // way cannot slip past.
    QTRY_VERIFY_OPERATION(f.browser->operations().isEmpty());
    QCOMPARE(readRaw(vault + QStringLiteral("/sub"), twinName), QByteArray("<missing>"));
}

QTEST_MAIN(tst_ByteNameViews)
#include "tst_ByteNameViews.moc"
