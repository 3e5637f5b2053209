// Figures of the browser views over large folders, in the grid and the list:
// from navigation to the first painted frame, a resize (layout and paint), a
// scroll step and memory; and the same while an import of 10,000 files runs
// into the folder shown, with the longest stall of the main thread from the
// first frame to the import's end, the frames it asks for itself left out.
// Run by hand on an optimised build: ctest -L manual -R bench_BrowserViews,
// or the executable with a file count (and "grid" or "list").
#include "browser/FileBrowserManager.h"
#include "browser/FileItemModel.h"
#include "browser_views/BrowserCommands.h"
#include "browser_views/FileGridView.h"
#include "browser_views/FileListView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr int importCount = 10'000;
constexpr int frames = 12;

long residentKiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLong() * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

void makeFiles(const QString &folder, int count, const QString &stem)
{
    QDir().mkpath(folder);
    for (int i = 0; i < count; ++i) {
        const QByteArray path = QFile::encodeName(folder + QStringLiteral("/%1 %2.txt").arg(stem).arg(i));
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    }
}

// When a widget's viewport first painted with the rows of the folder
// listed: a view that repaints only what a listing changes in sight may have
// drawn them before the listing ends.
struct PaintWatch : QObject {
    const QElapsedTimer *clock = nullptr;
    const QAbstractItemModel *rows = nullptr;
    int wanted = 0;
    double shown = -1;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && shown < 0 && clock && rows && rows->rowCount() >= wanted)
            shown = clock->nsecsElapsed() / 1e6;
        return false;
    }
};

// How late a 4 ms timer fires at worst: the longest the main thread was busy.
struct StallWatch : QObject {
    QTimer timer;
    QElapsedTimer clock;
    double worst = 0;
    StallWatch()
    {
        timer.setTimerType(Qt::PreciseTimer);
        connect(&timer, &QTimer::timeout, this, [this] {
            worst = std::max(worst, clock.nsecsElapsed() / 1e6 - 4);
            clock.restart();
        });
    }
    void start()
    {
        worst = 0;
        clock.start();
        timer.start(4);
    }
    // The frames the benchmark itself asks for are measured on their own:
    // their time is not the import's stall. What ran before them still counts.
    void pause()
    {
        if (!timer.isActive())
            return;
        worst = std::max(worst, clock.nsecsElapsed() / 1e6 - 4);
        timer.stop();
    }
    void resume()
    {
        if (!clock.isValid())
            return;
        clock.restart();
        timer.start(4);
    }
};

// The view with its deferred layout run at once: QListView waits 100 ms
// after a resize before laying out, which is idle time, not work.
template<class View>
struct Measured : View {
    using View::View;
    void layoutNow() { this->executeDelayedItemsLayout(); }
};

struct Figures {
    double listed = 0;
    double firstFrame = 0;
    double resizeMedian = 0;
    double resizeWorst = 0;
    double scrollMedian = 0;
    double scrollWorst = 0;
    double stallWorst = 0;
    long memoryKiB = 0;
    qsizetype shown = 0;
    bool importRunning = false;
};

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

template<class View>
Figures measure(const QString &root, const QString &folder, int count, const QString &incoming)
{
    auto browser = FileBrowserManager::create(QUrl::fromLocalFile(root), BrowserViewMode::grid, true);
    QCoro::waitFor(browser->reload());
    FileItemModel model(browser.get());
    Measured<View> view(browser.get(), &model, BrowserCommands{});
    PaintWatch watch;
    view.viewport()->installEventFilter(&watch);
    view.resize(1000, 700);
    view.show();
    QApplication::processEvents();
    StallWatch stalls;

    Figures figures;
    if (!incoming.isEmpty()) {
        QList<QUrl> urls;
        for (const QString &name : QDir(incoming).entryList(QDir::Files))
            urls.append(QUrl::fromLocalFile(incoming + QLatin1Char('/') + name));
        browser->importItems(urls, QUrl::fromLocalFile(folder), false);
    }

    const long before = residentKiB();
    QElapsedTimer timer;
    timer.start();
    watch.clock = &timer;
    watch.rows = view.model();
    watch.wanted = count;
    browser->navigate(QUrl::fromLocalFile(folder));
    while ((browser->isLoading() || browser->visibleItems().size() < count) && timer.elapsed() < 120000)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    figures.listed = timer.nsecsElapsed() / 1e6;
    while (watch.shown < 0 && timer.elapsed() < 120000)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    figures.firstFrame = watch.shown;
    figures.memoryKiB = residentKiB() - before;
    // From the first frame on: the import's listings and the frames below.
    if (!incoming.isEmpty())
        stalls.start();

    QList<double> resizes;
    QList<double> scrolls;
    for (int i = 0; i < frames; ++i) {
        // Let the event loop run between frames (the import's reloads land here).
        QElapsedTimer idle;
        idle.start();
        while (idle.elapsed() < 40)
            QApplication::processEvents(QEventLoop::AllEvents, 5);

        stalls.pause();
        QElapsedTimer step;
        step.start();
        // A visible widget gets its resize at once; posted events (the
        // import's listings among them) are left to the event loop.
        view.resize(1000 - (i % 2 == 0 ? 137 : 0), 700 - (i % 3) * 40);
        view.layoutNow();
        view.viewport()->repaint();
        resizes.append(step.nsecsElapsed() / 1e6);

        QScrollBar *bar = view.verticalScrollBar();
        step.restart();
        bar->setValue(i < frames / 2 ? bar->value() + bar->pageStep() : bar->maximum() - i * bar->pageStep());
        view.viewport()->repaint();
        scrolls.append(step.nsecsElapsed() / 1e6);
        stalls.resume();
    }
    figures.resizeMedian = median(resizes);
    figures.resizeWorst = *std::max_element(resizes.begin(), resizes.end());
    figures.scrollMedian = median(scrolls);
    figures.scrollWorst = *std::max_element(scrolls.begin(), scrolls.end());
    figures.shown = browser->visibleItems().size();
    figures.importRunning = !browser->operations().isEmpty();
    if (!incoming.isEmpty()) {
        // The import to its end, with every reload of the folder shown.
        while (!browser->operations().isEmpty() && timer.elapsed() < 600000)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        figures.stallWorst = stalls.worst;
        // Back to the folder as it was for the next run.
        for (const QString &name : QDir(folder).entryList({QStringLiteral("new *")}, QDir::Files))
            QFile::remove(folder + QLatin1Char('/') + name);
    }
    return figures;
}

void report(const char *view, int count, bool importing, const Figures &f)
{
    qInfo("| %-4s | %7d | %-9s | %7.1f | %7.1f | %5.1f / %5.1f | %5.1f / %5.1f | %7.1f | %+8ld | %s",
          view, count, importing ? "importing" : "idle", f.listed, f.firstFrame, f.resizeMedian, f.resizeWorst,
          f.scrollMedian, f.scrollWorst, f.stallWorst, f.memoryKiB,
          importing ? (f.importRunning ? "import still running after the frames" : "import ended during the frames") : "");
}
} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    const QList<int> counts = argc > 1 ? QList<int>{QString::fromLocal8Bit(argv[1]).toInt()} : QList<int>{10'000, 100'000};
    const QString only = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    qInfo("| view | files   | import    | listed ms | first frame ms | resize ms median / worst | scroll ms median / worst | "
          "worst stall ms | RSS KiB |");
    for (int count : counts) {
        QTemporaryDir sandbox;
        const QString root = sandbox.filePath(QStringLiteral("vault"));
        const QString folder = root + QStringLiteral("/big");
        const QString incoming = sandbox.filePath(QStringLiteral("incoming"));
        makeFiles(folder, count, QStringLiteral("file"));
        // Names of their own, so that no name clash stops the import.
        makeFiles(incoming, importCount, QStringLiteral("new"));
        for (bool importing : {false, true}) {
            if (only.isEmpty() || only == QLatin1String("grid"))
                report("grid", count, importing, measure<FileGridView>(root, folder, count, importing ? incoming : QString()));
            if (only.isEmpty() || only == QLatin1String("list"))
                report("list", count, importing, measure<FileListView>(root, folder, count, importing ? incoming : QString()));
        }
    }
    return 0;
}
