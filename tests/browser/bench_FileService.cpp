// Figures for the file service against the plain tools doing the same work:
// listing and sorting a folder of many files (ls -f | sort), searching a tree
// of many files (find -iname) and copying one large file into a vault folder
// (cp); and the browser model's work on that folder (its listing, reading its
// derived values, a new sort order, a new selection, a listing that finds
// one changed file). Run by hand: scripts/bench, or this binary with
//   --files N (100000)  --mebibytes M (1024)  --runs R (3)  --dir FOLDER (a temporary folder)
// Every figure is the median of R warm runs.

#include "browser/FileBrowserManager.h"
#include "browser/FileService.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Sorts its own copy and takes the element at index size / 2: runs timed 5, 2 and 9 ms sort to 2,
// 5, 9 and give 5; for an even count it takes the upper of the two middle values.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Milliseconds of the median run; `before` runs untimed ahead of each run.
double measure(int runs, const std::function<void()> &work, const std::function<void()> &before = {})
{
    // The work runs runs + 1 times and only the last runs timings are kept, so with runs = 3 four
    // runs happen and three enter the median.
    std::vector<double> times;
    for (int i = 0; i <= runs; ++i) { // the first run only warms the caches
        // The preparation runs before every run, the warming one included, and before the timer
        // starts, so its cost never enters the figure.
        if (before)
            before();
        QElapsedTimer timer;
        timer.start();
        work();
        if (i > 0)
            times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    return median(times);
}

// Runs the command through bash -c so that pipes and redirections in it work, and waits without a
// time limit. A crash or a nonzero exit stops the whole benchmark with the command's error output,
// so no figure is printed for a tool that failed.
void shell(const QString &command)
{
    QProcess process;
    process.start(QStringLiteral("bash"), {QStringLiteral("-c"), command});
    process.waitForFinished(-1);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        qFatal("command failed: %s\n%s", qPrintable(command), process.readAllStandardError().constData());
}

// Wraps a path in single quotes so that the spaces in the folder and file names used here stay one
// word for the shell.
QString quoted(const QString &path)
{
    return QLatin1Char('\'') + path + QLatin1Char('\'');
}

// Creates count empty files, named by name(i) for i from 0; each QFile closes when it leaves the
// loop body, so open files do not pile up over a large count.
void makeFiles(const QString &folder, int count, const std::function<QString(int)> &name)
{
    QDir().mkpath(folder);
    for (int i = 0; i < count; ++i) {
        QFile file(folder + QLatin1Char('/') + name(i));
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot create %s", qPrintable(file.fileName()));
    }
}

// The ratio is ours over the tool's time, so above 1 means the file service was slower; 150 ms
// against 100 ms prints 1.50.
void report(const char *what, double ours, double tool, const char *toolName, const char *goal)
{
    std::printf("%-32s ours %9.1f ms   %-24s %9.1f ms   ratio %5.2f   (%s)\n", what, ours, toolName, tool, ours / tool, goal);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int files = 100000;
    qint64 mebibytes = 1024;
    int runs = 3;
    QString base;
    const QStringList arguments = app.arguments();
    // Options are read as pairs of name and value. An unknown name is skipped with its value, a
    // last option without a value is ignored, and a value that is not a number parses as 0.
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        const QString &option = arguments.at(i);
        const QString &value = arguments.at(i + 1);
        if (option == QLatin1String("--files"))
            files = value.toInt();
        else if (option == QLatin1String("--mebibytes"))
            mebibytes = value.toLongLong();
        else if (option == QLatin1String("--runs"))
            runs = value.toInt();
        else if (option == QLatin1String("--dir"))
            base = value;
    }
    // The Xs are replaced to give a fresh folder name; the folder and everything created below it
    // are removed when temporary goes out of scope at the end of main.
    QTemporaryDir temporary(base.isEmpty() ? QDir::tempPath() + QStringLiteral("/vault-bench-XXXXXX")
                                           : base + QStringLiteral("/vault-bench-XXXXXX"));
    if (!temporary.isValid())
        qFatal("no temporary folder");
    const QString root = temporary.filePath(QStringLiteral("vault"));
    QDir().mkpath(root);
    const FileService service(QUrl::fromLocalFile(root));
    std::printf("files %d, copy %lld MiB, median of %d warm runs, in %s\n", files, mebibytes, runs, qPrintable(temporary.path()));

    // Listing and sorting one folder.
    const QString listed = root + QStringLiteral("/Listed");
    // The names leave creation order so that sorting has real work to do: with 100000 files, i = 1
    // gives Document 7919 – draft 1 and i = 2 gives Document 15838 – draft 2.
    makeFiles(listed, files, [files](int i) {
        return QStringLiteral("Document %1 – draft %2.txt").arg(qint64(i) * 7919 % files).arg(i % 13);
    });
    // Each run lists the folder through a coroutine awaited with QCoro::waitFor; the count check
    // makes sure the time is that of a complete listing.
    const double ours = measure(runs, [&] {
        QList<FileItem> items;
        auto listing = [&]() -> QCoro::Task<void> {
            auto contents = service.contents(QUrl::fromLocalFile(listed));
            items = co_await std::move(contents);
        };
        QCoro::waitFor(listing());
        if (items.size() != files)
            qFatal("listed %lld of %d", qint64(items.size()), files);
    });
    // ls -f lists without sorting and sort then orders the names, matching the list-and-sort work
    // it is reported against.
    const double ls = measure(runs, [&] { shell(QStringLiteral("ls -f %1 | sort > /dev/null").arg(quoted(listed))); });
    report("list + sort one folder", ours, ls, "ls -f | sort", "goal: ratio <= 1.5");
    {
        // Lists once more outside any timing, so that ranking alone can be timed on the same
        // items.
        QList<FileItem> items;
        auto listing = [&]() -> QCoro::Task<void> {
            auto contents = service.contents(QUrl::fromLocalFile(listed));
            items = co_await std::move(contents);
        };
        QCoro::waitFor(listing());
        const double ranking = measure(runs, [&] { RankedItems::rank(items, RankedItems::Lookup::none); });
        std::printf("%-32s of which ranking (collation keys, kinds, dates) %.1f ms\n", "", ranking);
    }

    // The browser model on that folder.
    {
        const auto browser = FileBrowserManager::create(QUrl::fromLocalFile(listed), BrowserViewMode::list, false);
        QElapsedTimer firstTimer;
        firstTimer.start();
        // The first reload of the new browser is timed once, outside measure, so that no warming
        // run hides it; the later reloads find the folder unchanged.
        QCoro::waitFor(browser->reload());
        const double first = double(firstTimer.nsecsElapsed()) / 1e6;
        if (browser->visibleItems().size() != files)
            qFatal("the browser shows %lld of %d", qint64(browser->visibleItems().size()), files);
        std::printf("%-32s %9.1f ms (listed, ranked, visible list and rows worked out)\n", "browser: first listing", first);
        const double again = measure(runs, [&] { QCoro::waitFor(browser->reload()); });
        std::printf("%-32s %9.1f ms (nothing changed)\n", "browser: listing again", again);
        // Each run reads the three values 1000 times and the figure is divided by that count, so a
        // 2 ms run prints 0.0020 ms per read; the sizes are summed into total so that every read's
        // result is used.
        constexpr int reads = 1000;
        qsizetype total = 0;
        const double reading = measure(runs, [&] {
            for (int i = 0; i < reads; ++i)
                total += browser->visibleItems().size() + browser->selectedItems().size()
                         + browser->previewableURLs().size();
        });
        std::printf("%-32s %9.4f ms per read of visibleItems, selectedItems and previewableURLs (goal <= 1 ms)\n",
                    "browser: derived values", reading / reads);
        using Key = FileItemComparator::Key;
        using Order = FileItemComparator::Order;
        // Five orders are set one after another and each is timed once; the last, a default
        // comparator, returns to name order, which the later steps then see.
        const QList<QList<FileItemComparator>> orders{{{Key::kindDescription, Order::forward}, {Key::name, Order::forward}},
                                                      {{Key::sortSize, Order::reverse}},
                                                      {{Key::modified, Order::forward}},
                                                      {{Key::name, Order::reverse}},
                                                      {FileItemComparator{}}};
        const char *orderNames[] = {"kind, name", "size reversed", "modified", "name reversed", "name"};
        for (qsizetype i = 0; i < orders.size(); ++i) {
            QElapsedTimer timer;
            timer.start();
            browser->setSortOrder(orders.at(i));
            std::printf("%-32s %9.1f ms by %s (goal <= 200 ms)\n", i == 0 ? "browser: new sort order" : "",
                        double(timer.nsecsElapsed()) / 1e6, orderNames[i]);
        }
        const QList<FileItem> visible = browser->visibleItems();
        // The mutable counter selects a different item each run, stepping by 7919 modulo the
        // visible count: with 100000 items the runs pick indices 0, 7919, 15838 and 23757.
        const double selecting = measure(runs, [&, i = 0]() mutable {
            browser->setSelection({visible.at((i++ * 7919) % visible.size()).url});
        });
        std::printf("%-32s %9.3f ms\n", "browser: select one item", selecting);
        // Odd runs drop the first item, so no run sets the same selection as the run before it;
        // building the set is part of the timing.
        const double selectingAll = measure(runs, [&, i = 0]() mutable {
            QSet<QUrl> all;
            for (const FileItem &item : visible)
                all.insert(item.url);
            if (i++ % 2)
                all.remove(visible.first().url);
            browser->setSelection(all);
        });
        std::printf("%-32s %9.1f ms (the set built included)\n", "browser: select all", selectingAll);
        browser->setSelection({});
        // A file from the middle of the visible list, whose row changes when its size does.
        const QString changed = listed + QStringLiteral("/") + visible.at(visible.size() / 2).name;
        int grow = 0;
        // Before each run, the warming one included, the file grows by one byte more than the last
        // time (1, then 2, then 3), so every reload finds a new size.
        const double oneChange = measure(runs, [&] { QCoro::waitFor(browser->reload()); }, [&] {
            QFile file(changed);
            file.open(QIODevice::Append);
            file.write(QByteArray(++grow, 'x'));
        });
        std::printf("%-32s %9.1f ms (one row changes)\n", "browser: listing one change", oneChange);
        // Closes the browser before its folder is deleted below.
        browser->closeNow();
    }
    QDir(listed).removeRecursively();

    // Searching a tree.
    const QString tree = root + QStringLiteral("/Tree");
    // One folder per thousand files, at least one. With 100000 files that is 100 folders of 1000.
    // File 17 of every tenth folder is a needle, which gives 10 matches, as long as each folder
    // holds more than 17 files.
    const int folders = std::max(1, files / 1000);
    for (int f = 0; f < folders; ++f)
        makeFiles(tree + QStringLiteral("/Folder %1/Inner").arg(f), files / folders, [f](int i) {
            return (i == 17 && f % 10 == 0) ? QStringLiteral("The Needle %1.txt").arg(f) : QStringLiteral("hay %1.dat").arg(i);
        });
    int found = 0;
    const double search = measure(runs, [&] {
        auto searching = [&]() -> QCoro::Task<void> {
            auto search = service.search(QStringLiteral("needle"), QUrl::fromLocalFile(root), false, 2000);
            found = int((co_await std::move(search)).size());
        };
        QCoro::waitFor(searching());
    });
    const double find = measure(runs, [&] { shell(QStringLiteral("find %1 -iname '*needle*' > /dev/null").arg(quoted(root))); });
    report("search a tree", search, find, "find -iname", "goal: ratio <= 2");
    // The total counts the files actually made, folders times files / folders, which drops the
    // remainder: 2999 files make 2 folders of 1499, 2998 in all.
    std::printf("%-32s %d matches among %d files\n", "", found, folders * (files / folders));
    QDir(tree).removeRecursively();

    // Copying one large file into a vault folder.
    const QString source = temporary.filePath(QStringLiteral("outside/large.bin"));
    QDir().mkpath(QFileInfo(source).path());
    // Random bytes from /dev/urandom, mebibytes MiB of them: 1024 gives 1073741824 bytes.
    shell(QStringLiteral("head -c %1 /dev/urandom > %2").arg(mebibytes * 1024 * 1024).arg(quoted(source)));
    const QString into = root + QStringLiteral("/Imports");
    const QString copied = into + QStringLiteral("/large.bin");
    // Removes the last copy and syncs before each run, so that neither an existing target file nor
    // unwritten pages from the last run weigh on the next.
    auto clean = [&] {
        QDir(into).removeRecursively();
        QDir().mkpath(into);
        shell(QStringLiteral("sync"));
    };
    // The size check makes a short copy stop the benchmark instead of giving a fast figure.
    const double copy = measure(runs, [&] {
        auto copying = [&]() -> QCoro::Task<void> {
            const QList<QUrl> sources{QUrl::fromLocalFile(source)};
            auto transfer = service.transfer(sources, QUrl::fromLocalFile(into), TransferMode::copy,
                                             FileService::Direction::importing, OperationProgress::create(), nullptr);
            co_await std::move(transfer);
        };
        QCoro::waitFor(copying());
        if (QFileInfo(copied).size() != mebibytes * 1024 * 1024)
            qFatal("copy incomplete");
    }, clean);
    // cp alone can leave its data in the page cache, while the service's copy is written through
    // to the disk; cp followed by sync on the copied file gives the comparable figure.
    const double cp = measure(runs, [&] { shell(QStringLiteral("cp %1 %2").arg(quoted(source), quoted(copied))); }, clean);
    const double cpSync = measure(runs, [&] {
        shell(QStringLiteral("cp %1 %2 && sync %2").arg(quoted(source), quoted(copied)));
    }, clean);
    // Throughput is MiB over milliseconds times 1000, so 1024 MiB in 2000 ms gives 512 MiB/s; cp /
    // copy equals our throughput over cp's, so 0.90 means ours runs at 90 percent of cp's.
    const double mib = double(mebibytes);
    std::printf("%-32s ours %9.1f ms = %7.1f MiB/s (written through to the disk)\n", "copy into a vault folder", copy, mib / copy * 1000);
    std::printf("%-32s cp   %9.1f ms = %7.1f MiB/s   throughput ours/cp %.2f (goal >= 0.90)\n", "", cp, mib / cp * 1000, cp / copy);
    std::printf("%-32s cp + sync %4.1f ms = %7.1f MiB/s   throughput ours/(cp + sync) %.2f\n", "", cpSync, mib / cpSync * 1000, cpSync / copy);
    return 0;
}
