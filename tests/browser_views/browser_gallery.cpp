// The browser screen for scripts/screenshots: a vault in a temporary folder
// shown in the grid and the list, light and dark, with a transfer running,
// a name-conflict sheet and a preview. Not a test, a tool for looking.
#include "browser/FileBrowserManager.h"
#include "browser/FileOperation.h"
#include "browser_views/ConflictPresenter.h"
#include "browser_views/ConflictSheet.h"
#include "browser_views/FileBrowserView.h"
#include "browser_views/PreviewWindow.h"
#include "design/Appearance.h"
#include "vaults/VaultController.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>

using namespace std::chrono_literals;

namespace {
// Spins the event loop for at least ms milliseconds, 300 by default, so queued layouts, repaints
// and animations land before a grab; each processEvents call is capped at 20 ms, so the elapsed
// time is checked often and the wait overshoots by little.
void settle(int ms = 300)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Makes any missing parent folders first, since opening a QFile for writing does not; a file that
// cannot be opened is skipped silently, which here only means one item fewer in the pictures.
void write(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
}

// An operation body that does not end on its own: it reports 42 of 100 units, so a transfer bar
// has a part-filled bar to show, then wakes every 50 ms until its progress is cancelled or a stop
// is requested. It keeps the transfer alive through every picture until main cancels it at the
// end.
QCoro::Task<> slowWork(std::shared_ptr<OperationProgress> progress, std::stop_token stop)
{
    progress->setTotalUnitCount(100);
    progress->setCompletedUnitCount(42);
    QTimer timer;
    while (!progress->isCancelled() && !stop.stop_requested()) {
        timer.start(50ms);
        co_await timer;
    }
}

// Settles first so the widget is painted in its latest state, then grabs and writes it; the path
// is printed only on success, and a false return makes main exit with 1.
bool save(QWidget *widget, const QString &file)
{
    settle();
    if (!widget->grab().save(file))
        return false;
    qInfo("%s", qPrintable(file));
    return true;
}
} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    Appearance::installStyle();
    // The first argument names the output folder; with none the pictures go in the current
    // directory.
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(folder);

    // QTemporaryDir removes the whole sandbox, vault and all, when main returns.
    QTemporaryDir sandbox;
    const QString root = sandbox.filePath(QStringLiteral("vault"));
    for (const char *name : {"Taxes 2024", "Photos", "Contracts"})
        QDir().mkpath(root + QLatin1Char('/') + QLatin1String(name));
    write(root + QStringLiteral("/Notes.txt"), "Passport number, insurance policy and the spare key's place.\n");
    write(root + QStringLiteral("/Budget 2.csv"), "month,amount\njan,10\n");
    write(root + QStringLiteral("/Budget 10.csv"), "month,amount\n");
    write(root + QStringLiteral("/A very long file name that needs two lines in a tile.txt"), "long");
    // One file of 2,400,000 bytes, so the listing holds a large size beside the tiny ones.
    write(root + QStringLiteral("/archive.zip"), QByteArray(2'400'000, 'z'));
    // A hidden file, a name holding a line feed and one holding a right-to-left override
    // character, so the pictures show how such names are drawn.
    write(root + QStringLiteral("/.hidden"), "hidden");
    write(root + QStringLiteral("/line\nbreak.txt"), "x");
    write(root + QStringLiteral("/rtl\u202E txt.exe"), "x");
    write(root + QStringLiteral("/Taxes 2024/Receipts/scan.pdf"), "x");
    // A drawn picture gives Beach.png real pixels for the image preview.
    QImage photo(320, 200, QImage::Format_RGB32);
    photo.fill(QColor(0x4E7A5B));
    {
        QPainter painter(&photo);
        painter.setBrush(QColor(0xF6F4EF));
        painter.drawEllipse(QPoint(160, 100), 60, 60);
    }
    photo.save(root + QStringLiteral("/Beach.png"));
    {
        // The painter is declared after the writer, so it ends first at the closing brace and the
        // two-page PDF is complete before the writer goes.
        QPdfWriter pdf(root + QStringLiteral("/Lease.pdf"));
        QPainter painter(&pdf);
        painter.setFont(QFont(QStringLiteral("Sans"), 36));
        painter.drawText(400, 600, QStringLiteral("Lease agreement"));
        pdf.newPage();
        painter.drawText(400, 600, QStringLiteral("Signatures"));
    }

    // The controller is moved straight to unlocked and given storage figures, so the header and
    // the overview strip show an open vault with numbers.
    VaultRecord record;
    record.name = QStringLiteral("Personal");
    record.symbol = QStringLiteral("lock.fill");
    record.capacityBytes = 10'000'000'000;
    record.imagePath = sandbox.filePath(QStringLiteral("Personal.asif"));
    VaultController vault(record);
    vault.moveTo(VaultState::unlocked);
    // In the order the overview test builds StorageInfo: capacity, used, free, and a fourth that
    // OverviewFigures reports as image; used and free here add up to the capacity.
    vault.setStorage(StorageInfo{10'000'000'000, 1'240'000'000, 8'760'000'000, 1'310'000'000});
    auto browser = FileBrowserManager::create(QUrl::fromLocalFile(root), BrowserViewMode::grid, true);
    vault.setBrowser(browser);
    // waitFor blocks until the first listing is read, so the window opens on a filled grid.
    QCoro::waitFor(browser->reload());

    QWidget window;
    window.setWindowTitle(QStringLiteral("Ostrim Vault"));
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // An empty BrowserScreenServices: no locking, storage refresh or import is wired, since the
    // gallery only looks.
    auto *screen = new FileBrowserView(&vault, browser, BrowserScreenServices{}, &window);
    auto *toolbar = new QToolBar(&window);
    toolbar->setIconSize(QSize(16, 16));
    // The actions are grouped by position, the first two, the next four, the search field, then
    // the rest, with separators between; addWidget moves the search field into the toolbar.
    const QList<QAction *> actions = screen->toolbarActions();
    toolbar->addActions(actions.mid(0, 2));
    toolbar->addSeparator();
    toolbar->addActions(actions.mid(2, 4));
    toolbar->addSeparator();
    toolbar->addWidget(screen->searchField());
    screen->searchField()->show();
    screen->searchField()->setFixedWidth(220);
    toolbar->addActions(actions.mid(6));
    layout->addWidget(toolbar);
    layout->addWidget(screen, 1);
    window.resize(1100, 820);
    window.show();
    window.activateWindow();

    // Two items stay selected so every picture shows the selection and its count.
    browser->setSelection({QUrl::fromLocalFile(root + QStringLiteral("/Beach.png")),
                           QUrl::fromLocalFile(root + QStringLiteral("/Notes.txt"))});
    // This transfer keeps running through all the pictures below and is cancelled only at the end
    // of main.
    browser->startOperation(QStringLiteral("Importing 12 items"), slowWork);
    // Four pictures: grid and list, each light and dark, named like browser-grid-dark.png in the
    // output folder.
    for (const BrowserViewMode mode : {BrowserViewMode::grid, BrowserViewMode::list}) {
        browser->setViewMode(mode);
        for (bool dark : {false, true}) {
            Appearance::shared().setDark(dark);
            const QString name = QStringLiteral("%1/browser-%2-%3.png")
                                     .arg(folder, mode == BrowserViewMode::grid ? QStringLiteral("grid") : QStringLiteral("list"),
                                          dark ? QStringLiteral("dark") : QStringLiteral("light"));
            if (!save(&window, name))
                return 1;
        }
    }

    // A short window: no overview; a rename under way in the grid.
    Appearance::shared().setDark(false);
    browser->setViewMode(BrowserViewMode::grid);
    // A renaming ID puts an editor on that item; it is cleared after the picture so later ones
    // show plain names.
    browser->setRenamingID(QUrl::fromLocalFile(root + QStringLiteral("/Budget 2.csv")));
    window.resize(900, 560);
    if (!save(&window, folder + QStringLiteral("/browser-short.png")))
        return 1;
    browser->setRenamingID(std::nullopt);

    // A subfolder, then a search in it, in the list at 820 points; then a
    // vault with a long name.
    browser->setViewMode(BrowserViewMode::list);
    window.resize(820, 700);
    // Going through Taxes 2024 first gives the path bar and the back stack two levels below the
    // root.
    browser->navigate(QUrl::fromLocalFile(root + QStringLiteral("/Taxes 2024")));
    browser->navigate(QUrl::fromLocalFile(root + QStringLiteral("/Taxes 2024/Receipts")));
    if (!save(&window, folder + QStringLiteral("/browser-subfolder.png")))
        return 1;
    browser->setSearchText(QStringLiteral("scan"));
    // The search runs on workers; 1.5 s of settling gives it time to find scan.pdf before the
    // grab.
    settle(1500);
    if (!save(&window, folder + QStringLiteral("/browser-search.png")))
        return 1;
    browser->setSearchText(QString());
    browser->navigate(QUrl::fromLocalFile(root));
    for (bool dark : {false, true}) {
        Appearance::shared().setDark(dark);
        if (!save(&window, QStringLiteral("%1/browser-list-820-%2.png").arg(folder, dark ? QStringLiteral("dark") : QStringLiteral("light"))))
            return 1;
    }
    Appearance::shared().setDark(false);
    {
        // The name is "Family Archive " 14 times, 210 characters, to show how the header and root
        // crumb cut it; the first record is put back right after.
        VaultRecord renamed = vault.record();
        renamed.name = QStringLiteral("Family Archive ").repeated(14);
        vault.setRecord(renamed);
        if (!save(&window, folder + QStringLiteral("/browser-long-name.png")))
            return 1;
        vault.setRecord(record);
    }
    window.resize(1100, 820);
    browser->setViewMode(BrowserViewMode::grid);

    // A name clash: the sheet over the window.
    const QString clash = QStringLiteral("A very long file name that needs two lines in a tile.txt");
    // The outside file has the same name as one already in the vault, so importing it stops on a
    // name conflict and the presenter opens its sheet.
    write(sandbox.filePath(QStringLiteral("outside/") + clash), "other");
    browser->importItems({QUrl::fromLocalFile(sandbox.filePath(QStringLiteral("outside/") + clash))}, std::nullopt, false);
    QElapsedTimer waited;
    waited.start();
    // Waits at most 5 s; if no sheet came, the loop below returns 1.
    while (!screen->conflicts()->sheet() && waited.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    for (bool dark : {false, true}) {
        Appearance::shared().setDark(dark);
        if (!screen->conflicts()->sheet()
            || !save(screen->conflicts()->sheet(), QStringLiteral("%1/conflict-%2.png").arg(folder, dark ? QStringLiteral("dark") : QStringLiteral("light"))))
            return 1;
    }
    // Cancelling answers the question, so the import does not stay waiting.
    screen->conflicts()->sheet()->cancel();

    // Previews: an image, a text and a PDF page, and an info card.
    Appearance::shared().setDark(false);
    // One picture per kind of preview, named after the base name, such as preview-Beach.png;
    // archive.zip gives the info card.
    for (const char *name : {"Beach.png", "Notes.txt", "Lease.pdf", "archive.zip"}) {
        browser->setPreviewURL(QUrl::fromLocalFile(root + QLatin1Char('/') + QLatin1String(name)));
        waited.restart();
        // Waits until the preview stops loading, at most 5 s, then grabs whatever it shows.
        while (screen->preview()->isLoading() && waited.elapsed() < 5000)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        if (!save(screen->preview(), QStringLiteral("%1/preview-%2.png").arg(folder, QFileInfo(QLatin1String(name)).baseName())))
            return 1;
    }
    browser->setPreviewURL(std::nullopt);
    // Cancels every operation still listed, slowWork's among them, and settles so their coroutines
    // see it before the application goes.
    for (FileOperation *operation : browser->operations())
        operation->progress()->cancel();
    settle(200);
    return 0;
}
