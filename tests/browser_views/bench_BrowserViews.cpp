// Figures of the browser views over large folders: from navigation to the
// first painted frame, a resize, a scroll step and memory, in the grid and
// the list; also while an import runs into the folder shown. Run by hand:
// ctest -L manual -R bench_BrowserViews (or the executable with a count).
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

#include <fcntl.h>
#include <unistd.h>

namespace {
long residentKiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLong() * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

void makeFiles(const QString &folder, int count, const QString &stem = QStringLiteral("file"))
{
    QDir().mkpath(folder);
    for (int i = 0; i < count; ++i) {
        const QByteArray path = QFile::encodeName(folder + QStringLiteral("/%1 %2.txt").arg(stem).arg(i));
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    }
}

// Counts paints of a widget's viewport.
struct PaintWatch : QObject {
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

double waitForPaint(PaintWatch &watch, QElapsedTimer &timer)
{
    const int before = watch.paints;
    while (watch.paints == before && timer.elapsed() < 60000)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    return timer.nsecsElapsed() / 1e6;
}

template<class View>
void measure(const char *name, const QString &root, const QString &folder, int count, bool importing)
{
    auto browser = FileBrowserManager::create(QUrl::fromLocalFile(root), BrowserViewMode::grid, true);
    QCoro::waitFor(browser->reload());
    FileItemModel model(browser.get());
    View view(browser.get(), &model, BrowserCommands{});
    PaintWatch watch;
    view.viewport()->installEventFilter(&watch);
    view.resize(1000, 700);
    view.show();
    QApplication::processEvents();

    const long before = residentKiB();
    QElapsedTimer timer;
    timer.start();
    browser->navigate(QUrl::fromLocalFile(folder));
    while ((browser->isLoading() || browser->visibleItems().size() < count) && timer.elapsed() < 60000)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    const double listed = timer.nsecsElapsed() / 1e6;
    const double painted = waitForPaint(watch, timer);
    const long after = residentKiB();

    if (importing) {
        QList<QUrl> incoming;
        for (const QString &name : QDir(root + QStringLiteral("/../incoming")).entryList(QDir::Files))
            incoming.append(QUrl::fromLocalFile(root + QStringLiteral("/../incoming/") + name));
        browser->importItems(incoming, std::nullopt, false);
        QApplication::processEvents();
    }
    double worstResize = 0;
    double worstScroll = 0;
    for (int i = 0; i < 10; ++i) {
        QElapsedTimer step;
        step.start();
        view.resize(1000 - ((i + 1) % 2) * 137, 700);
        worstResize = std::max(worstResize, waitForPaint(watch, step));
        step.restart();
        view.verticalScrollBar()->setValue(view.verticalScrollBar()->value() + view.verticalScrollBar()->pageStep());
        worstScroll = std::max(worstScroll, waitForPaint(watch, step));
    }
    qInfo("%-5s %7d files%s: listed %8.1f ms, first frame %8.1f ms, resize ≤ %6.1f ms, scroll ≤ %6.1f ms, +%ld KiB",
          name, count, importing ? " (importing)" : "", listed, painted, worstResize, worstScroll, after - before);
    if (importing) {
        while (!browser->operations().isEmpty())
            QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}
} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    const QList<int> counts = argc > 1 ? QList<int>{QString::fromLocal8Bit(argv[1]).toInt()} : QList<int>{10'000, 100'000};
    for (int count : counts) {
        QTemporaryDir sandbox;
        const QString root = sandbox.filePath(QStringLiteral("vault"));
        const QString folder = root + QStringLiteral("/big");
        makeFiles(folder, count);
        measure<FileGridView>("grid", root, folder, count, false);
        measure<FileListView>("list", root, folder, count, false);
        if (count == 10'000) {
            // Names of their own, so that no name clash stops the import.
            makeFiles(sandbox.filePath(QStringLiteral("incoming")), 10'000, QStringLiteral("new"));
            measure<FileGridView>("grid", root, folder, count, true);
        }
    }
    return 0;
}
