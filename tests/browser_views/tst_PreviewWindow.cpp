/*
 * Qt Test cases for file previews. PreviewLoader::read is called directly to check which
 * PreviewContent kind each sandbox file gets, including pipes, links, the vault root and files
 * outside the vault. The remaining cases drive a PreviewWindow through the fixture browser's
 * setPreviewURL and key presses. Because reads and page draws finish after the call returns, the
 * checks poll with QTRY macros or wait for the global thread pool. These cases cover stepping,
 * closing, page turning, name display, fitting, margins, placement over the main window and that
 * nothing is written outside the vault.
 */
#include "BrowserFixture.h"

#include "browser_views/PreviewLoader.h"
#include "browser_views/PreviewWindow.h"
#include "design/StyledLabel.h"

#include <QDirIterator>
#include <QImageWriter>
#include <QLabel>
#include <QPainter>
#include <QPdfWriter>
#include <QTextCursor>
#include <QScreen>
#include <QScrollArea>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {
// Collects every entry under folder, recursively, including hidden and system ones. The list is
// sorted so that two snapshots of the same paths compare equal whatever the iteration order. Only
// paths are compared, so a file rewritten in place without being created or removed does not show.
QStringList tree(const QString &folder)
{
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        entries.append(it.next());
    entries.sort();
    return entries;
}

// Writes a solid red image whose format QImageWriter picks from the suffix. Any failure aborts the
// whole run through qFatal, because every later check would rest on a missing file.
void writeImage(const QString &path, QSize size, QImageIOHandler::Transformations transformation = QImageIOHandler::TransformationNone)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::red);
    QImageWriter writer(path);
    writer.setTransformation(transformation);
    if (!writer.write(image))
        qFatal("cannot write %s: %s", qPrintable(path), qPrintable(writer.errorString()));
}

// Reads synchronously on the calling thread, without the window. The sandbox's vault folder is
// passed as the root the read is bounded by.
PreviewContent readNow(BrowserFixture &f, const QString &relative)
{
    // Never set, so the read always runs to its end; read takes the flag by reference so that
    // another caller can stop it midway.
    std::atomic_bool cancelled = false;
    return PreviewLoader::read(f.sandbox.path(relative), f.sandbox.path(u"vault"_s), cancelled);
}
} // namespace

// Each private slot runs as one test; a slot ending in _data supplies rows, and QTest runs the
// slot of the same name once per row.
class tst_PreviewWindow : public QObject
{
    Q_OBJECT

private slots:
    void kinds_data();
    void kinds();
    void stepsAndCloses();
    void aNameShowsOnOneLineInItsOrder();
    void documentsTurnTheirPages();
    void nothingIsWrittenOutsideTheVault();
    void aDocumentPageFitsTheWindow();
    void textKeepsAMargin();
    void opensOverTheMainWindow_data();
    void opensOverTheMainWindow();
    void staysOnTheScreen();
};

// Each row pairs a sandbox-relative path with the expected kind; the kind is compared as an int on
// both sides.
void tst_PreviewWindow::kinds_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("kind");

    QTest::newRow("text") << "vault/notes.txt" << int(PreviewContent::Kind::text);
    QTest::newRow("image") << "vault/photo.png" << int(PreviewContent::Kind::image);
    QTest::newRow("turned image") << "vault/turned.jpg" << int(PreviewContent::Kind::image);
    QTest::newRow("webp image") << "vault/photo.webp" << int(PreviewContent::Kind::image);
    QTest::newRow("tiff image") << "vault/photo.tiff" << int(PreviewContent::Kind::image);
    QTest::newRow("document") << "vault/paper.pdf" << int(PreviewContent::Kind::document);
    // This row and the next seven expect info: unknown bytes, a pipe, links to targets outside and
    // inside the vault, a path through a linked folder, the root, an outside file and a
    // header-only PDF.
    QTest::newRow("anything else") << "vault/data.bin" << int(PreviewContent::Kind::info);
    QTest::newRow("named pipe") << "vault/pipe" << int(PreviewContent::Kind::info);
    QTest::newRow("link out of the vault") << "vault/link.txt" << int(PreviewContent::Kind::info);
    QTest::newRow("link inside the vault") << "vault/inner-link.txt" << int(PreviewContent::Kind::info);
    QTest::newRow("through a linked folder") << "vault/linked/secret.txt" << int(PreviewContent::Kind::info);
    QTest::newRow("the root itself") << "vault" << int(PreviewContent::Kind::info);
    QTest::newRow("outside") << "outside/secret.txt" << int(PreviewContent::Kind::info);
    QTest::newRow("a broken pdf") << "vault/broken.pdf" << int(PreviewContent::Kind::info);
}

// What each file shows; pipes and links are never opened, so nothing
// outside the vault is read and nothing blocks.
void tst_PreviewWindow::kinds()
{
    QFETCH(QString, file);
    QFETCH(int, kind);

    // Every row builds the whole sandbox, so each target and its neighbours exist whichever row
    // runs.
    BrowserFixture f;
    f.sandbox.write(u"vault/notes.txt"_s, "hello");
    writeImage(f.sandbox.path(u"vault/photo.png"_s), QSize(30, 20));
    // Stored as 40 by 10 with a quarter-turn orientation; the check below expects 10 by 40, so the
    // reader must apply the rotation.
    writeImage(f.sandbox.path(u"vault/turned.jpg"_s), QSize(40, 10), QImageIOHandler::TransformationRotate90);
    // WebP and TIFF come from the image formats plugins.
    writeImage(f.sandbox.path(u"vault/photo.webp"_s), QSize(30, 20));
    writeImage(f.sandbox.path(u"vault/photo.tiff"_s), QSize(30, 20));
    // Four raw bytes starting with NUL; the row for this file expects info, not text.
    f.sandbox.write(u"vault/data.bin"_s, QByteArray("\x00\x01\x02\x03", 4));
    f.sandbox.write(u"outside/secret.txt"_s, "secret");
    // Begins like a PDF header but holds no page; its row expects a plain info card instead of a
    // failure.
    f.sandbox.write(u"vault/broken.pdf"_s, "%PDF-1.4 nothing");
    {
        // The inner scope destroys the painter and then the writer, so the PDF is finished on disk
        // before any read.
        QPdfWriter pdf(f.sandbox.path(u"vault/paper.pdf"_s));
        QPainter painter(&pdf);
        painter.drawText(100, 100, u"Page one"_s);
    }
    // A named pipe with owner read and write. Opening it for reading would wait for a writer,
    // which the timing check below bounds.
    QCOMPARE(::mkfifo(QFile::encodeName(f.sandbox.path(u"vault/pipe"_s)).constData(), 0600), 0);
    f.sandbox.link(u"outside/secret.txt"_s, u"vault/link.txt"_s);
    f.sandbox.link(u"vault/notes.txt"_s, u"vault/inner-link.txt"_s);
    // vault/linked points at outside, so vault/linked/secret.txt reaches the outside file through
    // a linked folder.
    f.sandbox.link(u"outside"_s, u"vault/linked"_s);

    QElapsedTimer timer;
    timer.start();
    const PreviewContent content = readNow(f, file);
    // The read must return within five seconds, including for the pipe row.
    QVERIFY(timer.elapsed() < 5000);
    QCOMPARE(int(content.kind), kind);
    // The name is the last path component in every row, so it is "vault" for the root itself.
    QCOMPARE(content.name, QFileInfo(file).fileName());
    // No row may carry the outside file's contents in its text.
    QVERIFY(!content.text.contains(u"secret"_s));
    if (file.endsWith(u"notes.txt"))
        QCOMPARE(content.text, u"hello"_s);
    if (file.contains(u"photo."_s))
        QCOMPARE(content.image.size(), QSize(30, 20));
    if (file.endsWith(u"turned.jpg"))
        QCOMPARE(content.image.size(), QSize(10, 40)); // the orientation is applied
    if (file.endsWith(u"paper.pdf"))
        QVERIFY(!content.image.isNull() && content.pageCount == 1);
    if (kind == int(PreviewContent::Kind::info))
        QVERIFY(content.image.isNull() && content.text.isEmpty());
}

void tst_PreviewWindow::stepsAndCloses()
{
    BrowserFixture f;
    f.sandbox.write(u"vault/a.txt"_s, "first");
    // Ten bytes longer than PreviewLoader::textLimit, so the shown text is cut to exactly the
    // limit and marked truncated.
    f.sandbox.write(u"vault/b.txt"_s, QByteArray(PreviewLoader::textLimit + 10, 'b'));
    // A folder, which the check below keeps out of previewableURLs.
    f.sandbox.folder(u"vault/folder"_s);
    f.list();
    PreviewWindow window(f.browser.get());
    QVERIFY(!window.isVisible());
    QCOMPARE(f.browser->previewableURLs(), (QList<QUrl>{f.url("a.txt"), f.url("b.txt")}));

    QSignalSpy shown(&window, &PreviewWindow::contentShown);
    f.browser->setPreviewURL(f.url("a.txt"));
    QVERIFY(window.isVisible());
    // Polls while processing events, since the read lands after setPreviewURL has returned.
    QTRY_COMPARE(window.shownURL(), std::optional<QUrl>(f.url("a.txt")));
    QCOMPARE(window.content().text, u"first"_s);

    QTest::keyClick(&window, Qt::Key_Right);
    // Right moves the browser's preview URL at once; the shown URL follows only when the read for
    // b.txt finishes.
    QCOMPARE(f.browser->previewURL(), std::optional<QUrl>(f.url("b.txt")));
    QTRY_COMPARE(window.shownURL(), std::optional<QUrl>(f.url("b.txt")));
    QCOMPARE(window.content().text.size(), PreviewLoader::textLimit);
    QVERIFY(window.content().truncated);
    // b.txt is the last previewable file, so Right does not wrap around.
    QTest::keyClick(&window, Qt::Key_Right); // the last stays
    QCOMPARE(f.browser->previewURL(), std::optional<QUrl>(f.url("b.txt")));

    // Stepping on before a read ends drops that read.
    shown.clear();
    // Three steps go out without waiting. The window must settle on a.txt, and the 50 ms pause
    // gives a dropped b.txt read the chance to overwrite it.
    QTest::keyClick(&window, Qt::Key_Left);
    QTest::keyClick(&window, Qt::Key_Right);
    QTest::keyClick(&window, Qt::Key_Left);
    QTRY_COMPARE(window.shownURL(), std::optional<QUrl>(f.url("a.txt")));
    QTest::qWait(50);
    QCOMPARE(window.shownURL(), std::optional<QUrl>(f.url("a.txt")));

    // Space hides the window and clears the preview URL; Escape and close() clear it as well.
    QTest::keyClick(&window, Qt::Key_Space);
    QCOMPARE(f.browser->previewURL(), std::nullopt);
    QVERIFY(!window.isVisible());
    f.browser->setPreviewURL(f.url("a.txt"));
    QVERIFY(window.isVisible());
    QTest::keyClick(&window, Qt::Key_Escape);
    QCOMPARE(f.browser->previewURL(), std::nullopt);
    f.browser->setPreviewURL(f.url("b.txt"));
    window.close();
    QCOMPARE(f.browser->previewURL(), std::nullopt);
}

// The window's title and the info card show a name's control and direction
// characters as U+FFFD, as the grid and the list do.
void tst_PreviewWindow::aNameShowsOnOneLineInItsOrder()
{
    BrowserFixture f;
    // The name holds U+202E and a newline, each expected as U+FFFD, which gives the string checked
    // below.
    const QString name = u"rtl\u202E\nnib.zip"_s;
    f.sandbox.write(u"vault/"_s + name, "zip");
    f.list();
    PreviewWindow window(f.browser.get());
    f.browser->setPreviewURL(f.url(name));
    QTRY_COMPARE(window.shownURL(), std::optional<QUrl>(f.url(name)));
    const QString shown = u"rtl\uFFFD\uFFFDnib.zip"_s;
    QCOMPARE(window.windowTitle(), shown);
    // Gathers every label's text, so the card's name is found without knowing which label holds
    // it.
    QStringList texts;
    for (const QLabel *label : window.findChildren<QLabel *>())
        texts << label->text();
    QVERIFY(texts.contains(shown));
    QVERIFY(!texts.contains(name));
}

// Three pages, each with a black block lower down than the one before.
void writeDocument(const QString &path, int pages)
{
    QPdfWriter pdf(path);
    QPainter painter(&pdf);
    // Each block starts 3000 device units lower than the last; with pages equal to 1, only the
    // first block is drawn.
    for (int page = 0; page < pages; ++page) {
        // QPdfWriter starts with one page open, so newPage is called only between pages.
        if (page > 0)
            pdf.newPage();
        painter.fillRect(QRect(500, 500 + page * 3000, 3000, 2000), Qt::black);
    }
}

// How far down a page's first dark row lies, as a fraction of its height.
double blockTop(const QImage &page)
{
    // Grayscale lets one threshold decide darkness whatever the rendered format.
    const QImage gray = page.convertToFormat(QImage::Format_Grayscale8);
    for (int y = 0; y < gray.height(); ++y) {
        // Only the column a quarter of the way across is scanned; a pixel below 64 counts as the
        // block, and -1 means none was found.
        if (qGray(gray.pixel(gray.width() / 4, y)) < 64)
            return double(y) / gray.height();
    }
    return -1;
}

void tst_PreviewWindow::documentsTurnTheirPages()
{
    BrowserFixture f;
    writeDocument(f.sandbox.path(u"vault/three.pdf"_s), 3);
    writeDocument(f.sandbox.path(u"vault/one.pdf"_s), 1);
    f.list();
    PreviewWindow window(f.browser.get());
    // Counts pages drawn after the first, which content().image already holds.
    QSignalSpy pages(&window, &PreviewWindow::pageShown);
    f.browser->setPreviewURL(f.url("three.pdf"));
    QTRY_COMPARE(window.shownURL(), std::optional<QUrl>(f.url("three.pdf")));
    QCOMPARE(window.content().pageCount, 3);
    QCOMPARE(window.page(), 0);
    QVERIFY(!window.pageLabel()->isHidden());
    QCOMPARE(window.pageLabel()->text(), u"Page 1 of 3"_s);
    const double first = blockTop(window.content().image);
    QVERIFY(first >= 0);

    // Reads the image on screen at call time, which differs from content().image once a later page
    // is shown.
    auto shownPage = [&] { return window.shownImage(); };
    QTest::keyClick(&window, Qt::Key_Down);
    QTRY_COMPARE(window.page(), 1);
    QCOMPARE(window.pageLabel()->text(), u"Page 2 of 3"_s);
    const double second = blockTop(shownPage());
    // The second block must start at least a tenth of the page height below the first.
    QVERIFY2(second > first + 0.1, qPrintable(u"%1 %2"_s.arg(first).arg(second)));
    QTest::keyClick(&window, Qt::Key_PageDown);
    QTRY_COMPARE(window.page(), 2);
    // Past the last page, nothing more is drawn; of quick steps back, a page
    // that comes back after a later step is never shown over it. (A page
    // drawn before the next key arrives may show for a moment: a worker can
    // finish before the main thread awaits it.)
    const auto settle = [] {
        // Waits for every pool worker, then delivers their posted results, so a late page has
        // arrived before the checks that follow.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    };
    pages.clear();
    // Down on the last page draws nothing; PageUp and Up then lead back to page 0.
    QTest::keyClick(&window, Qt::Key_Down);
    QTest::keyClick(&window, Qt::Key_PageUp);
    QTest::keyClick(&window, Qt::Key_Up);
    QTRY_COMPARE(window.page(), 0);
    settle();
    QCOMPARE(window.page(), 0);
    QCOMPARE(window.pageLabel()->text(), u"Page 1 of 3"_s);
    QVERIFY(qAbs(blockTop(shownPage()) - first) < 0.01);
    // Page 0 must be signalled; one more signal is allowed for the intermediate page the comment
    // above permits.
    QVERIFY(pages.count() >= 1 && pages.count() <= 2);
    // Left and Right still step through the files; a page drawn for the
    // file left behind is dropped.
    QTest::keyClick(&window, Qt::Key_Down);
    // The Down just sent starts a draw of page 1 of three.pdf; clearing here makes that draw count
    // if it is shown after the switch.
    pages.clear();
    f.browser->setPreviewURL(f.url("one.pdf"));
    QTRY_COMPARE(window.shownURL(), std::optional<QUrl>(f.url("one.pdf")));
    settle();
    QCOMPARE(window.page(), 0);
    // With a single page the page label stays hidden.
    QVERIFY(window.pageLabel()->isHidden());
    // A document of one page has nothing to turn.
    QTest::keyClick(&window, Qt::Key_Down);
    QCOMPARE(window.page(), 0);
    QCOMPARE(pages.count(), 0);
}

// A page is never wider than the window shows, also after the window
// narrows.
void tst_PreviewWindow::aDocumentPageFitsTheWindow()
{
    BrowserFixture f;
    writeDocument(f.sandbox.path(u"vault/wide.pdf"_s), 1);
    f.list();
    PreviewWindow window(f.browser.get());
    f.browser->setPreviewURL(f.url("wide.pdf"));
    QTRY_COMPARE(window.shownURL(), std::optional<QUrl>(f.url("wide.pdf")));
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The scroll area's viewport width is the room the page must fit into.
    auto *area = window.findChild<QScrollArea *>();
    QVERIFY(area);
    QTRY_VERIFY(window.shownImage().width() <= area->viewport()->width());
    // At least half the viewport wide, so fitting does not shrink the page too far.
    QVERIFY(window.shownImage().width() >= area->viewport()->width() / 2);
    // After narrowing to 420, the page must be drawn again to fit the smaller viewport.
    window.resize(420, window.height());
    QTRY_COMPARE(window.width(), 420);
    QTRY_VERIFY2(window.shownImage().width() <= area->viewport()->width(),
                 qPrintable(u"%1 > %2"_s.arg(window.shownImage().width()).arg(area->viewport()->width())));
}

// Text does not touch the window's edges.
void tst_PreviewWindow::textKeepsAMargin()
{
    BrowserFixture f;
    f.sandbox.write(u"vault/notes.txt"_s, "hello");
    f.list();
    PreviewWindow window(f.browser.get());
    f.browser->setPreviewURL(f.url("notes.txt"));
    QTRY_COMPARE(window.shownURL(), std::optional<QUrl>(f.url("notes.txt")));
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *text = window.findChild<QPlainTextEdit *>();
    QVERIFY(text);
    // The cursor at the document's start marks the first character. Mapped to window coordinates,
    // it must lie at least 16 px from the left and 12 px from the top.
    const QRect first = text->cursorRect(QTextCursor(text->document()));
    const QPoint corner = text->viewport()->mapTo(&window, first.topLeft());
    QVERIFY2(corner.x() >= 16 && corner.y() >= 12, qPrintable(u"%1, %2"_s.arg(corner.x()).arg(corner.y())));
}

void tst_PreviewWindow::opensOverTheMainWindow_data()
{
    QTest::addColumn<QPoint>("at");
    QTest::addColumn<QPoint>("movedTo");
    // The first row moves the main window down and right, the second up and left.
    QTest::newRow("away from the corner") << QPoint(100, 80) << QPoint(250, 150);
    QTest::newRow("moved back up") << QPoint(240, 160) << QPoint(60, 40);
}

// A preview opens centred over the window it comes from, not in a corner of
// the screen; opened again after the main window moved, over it again.
void tst_PreviewWindow::opensOverTheMainWindow()
{
    QFETCH(QPoint, at);
    QFETCH(QPoint, movedTo);
    BrowserFixture f;
    f.sandbox.write(u"vault/notes.txt"_s, "hello");
    f.list();
    QWidget main;
    main.setGeometry(QRect(at, QSize(500, 400)));
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    // Parented to main, which deletes it when main goes out of scope.
    auto *window = new PreviewWindow(f.browser.get(), &main);
    // Small enough to lie over the main window on the test's small screen.
    window->resize(300, 200);
    // Manhattan distance between the two frame centres; 2 px allows for rounding when centring.
    const auto gap = [&] { return (window->frameGeometry().center() - main.frameGeometry().center()).manhattanLength(); };
    f.browser->setPreviewURL(f.url("notes.txt"));
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QTRY_VERIFY2(gap() <= 2, qPrintable(u"at %1, %2"_s.arg(window->x()).arg(window->y())));

    // The preview is hidden while main moves; reopening it must centre it on the new position.
    f.browser->setPreviewURL(std::nullopt);
    QVERIFY(!window->isVisible());
    main.move(movedTo);
    QTRY_COMPARE(main.pos(), movedTo);
    f.browser->setPreviewURL(f.url("notes.txt"));
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QTRY_VERIFY2(gap() <= 2, qPrintable(u"at %1, %2"_s.arg(window->x()).arg(window->y())));
}

// Over a main window partly off the screen, the preview stays on it.
void tst_PreviewWindow::staysOnTheScreen()
{
    BrowserFixture f;
    f.sandbox.write(u"vault/notes.txt"_s, "hello");
    f.list();
    QWidget main;
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    const QRect screen = main.screen()->availableGeometry();
    // The top-left lies 150 by 100 inside the available area's bottom-right corner, so most of the
    // 500 by 400 window is off screen, as a centred preview would be.
    main.setGeometry(QRect(screen.bottomRight() - QPoint(150, 100), QSize(500, 400)));
    auto *window = new PreviewWindow(f.browser.get(), &main);
    window->resize(300, 200);
    f.browser->setPreviewURL(f.url("notes.txt"));
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // The whole frame, not only the client area, must lie within the available geometry.
    QTRY_VERIFY2(screen.contains(window->frameGeometry()),
                 qPrintable(u"at %1, %2 on a screen of %3 by %4"_s.arg(window->x()).arg(window->y()).arg(screen.width()).arg(screen.height())));
}

void tst_PreviewWindow::nothingIsWrittenOutsideTheVault()
{
    BrowserFixture f;
    writeImage(f.sandbox.path(u"vault/photo.png"_s), QSize(300, 200));
    f.sandbox.write(u"vault/notes.txt"_s, "hello");
    f.list();
    // A temporary folder of this test's own: the shared one sees other work.
    QTemporaryDir tmp;
    // The QTemporaryDir is created before TMPDIR changes, so it lives in the shared folder; on
    // Unix, Qt's temporary path then reads the new value.
    const QByteArray savedTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    const QString home = QDir::homePath();
    // Snapshots of home and outside, taken before any preview, to compare against afterwards.
    const QStringList homeBefore = tree(home);
    const QStringList outsideBefore = tree(f.sandbox.path(u"outside"_s));

    PreviewWindow window(f.browser.get());
    // An image and a text file are both shown fully before the comparisons.
    for (const QString &name : {u"photo.png"_s, u"notes.txt"_s}) {
        f.browser->setPreviewURL(f.url(name));
        QTRY_COMPARE(window.shownURL(), std::optional<QUrl>(f.url(name)));
    }
    f.browser->setPreviewURL(std::nullopt);

    QCOMPARE(tree(home), homeBefore);
    QCOMPARE(tree(f.sandbox.path(u"outside"_s)), outsideBefore);
    // Any temporary file a preview left under TMPDIR would appear here.
    QCOMPARE(tree(tmp.path()), QStringList());
    qputenv("TMPDIR", savedTmp);
}

// Builds the application object and runs every slot; the moc include supplies the meta-object code
// for the Q_OBJECT class declared in this file.
QTEST_MAIN(tst_PreviewWindow)
#include "tst_PreviewWindow.moc"
