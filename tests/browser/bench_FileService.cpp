// Figures for the file service against the plain tools doing the same work:
// listing and sorting a folder of many files (ls -f | sort), searching a tree
// of many files (find -iname) and copying one large file into a vault folder
// (cp). Run by hand: scripts/bench, or this binary with
//   --files N (100000)  --mebibytes M (1024)  --runs R (3)  --dir FOLDER (a temporary folder)
// Every figure is the median of R warm runs.

#include "browser/FileService.h"
#include "browser/NaturalNameOrder.h"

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

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Milliseconds of the median run; `before` runs untimed ahead of each run.
double measure(int runs, const std::function<void()> &work, const std::function<void()> &before = {})
{
    std::vector<double> times;
    for (int i = 0; i <= runs; ++i) { // the first run only warms the caches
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

void shell(const QString &command)
{
    QProcess process;
    process.start(QStringLiteral("bash"), {QStringLiteral("-c"), command});
    process.waitForFinished(-1);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        qFatal("command failed: %s\n%s", qPrintable(command), process.readAllStandardError().constData());
}

QString quoted(const QString &path)
{
    return QLatin1Char('\'') + path + QLatin1Char('\'');
}

void makeFiles(const QString &folder, int count, const std::function<QString(int)> &name)
{
    QDir().mkpath(folder);
    for (int i = 0; i < count; ++i) {
        QFile file(folder + QLatin1Char('/') + name(i));
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot create %s", qPrintable(file.fileName()));
    }
}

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
    makeFiles(listed, files, [files](int i) {
        return QStringLiteral("Document %1 – draft %2.txt").arg(qint64(i) * 7919 % files).arg(i % 13);
    });
    double listingOnly = 0;
    double sortingOnly = 0;
    const double ours = measure(runs, [&] {
        QElapsedTimer timer;
        timer.start();
        QList<FileItem> items;
        auto listing = [&]() -> QCoro::Task<void> {
            auto contents = service.contents(QUrl::fromLocalFile(listed));
            items = co_await std::move(contents);
        };
        QCoro::waitFor(listing());
        listingOnly = double(timer.nsecsElapsed()) / 1e6;
        timer.restart();
        NaturalNameOrder().sort(items);
        sortingOnly = double(timer.nsecsElapsed()) / 1e6;
        if (items.size() != files)
            qFatal("listed %lld of %d", qint64(items.size()), files);
    });
    const double ls = measure(runs, [&] { shell(QStringLiteral("ls -f %1 | sort > /dev/null").arg(quoted(listed))); });
    report("list + sort one folder", ours, ls, "ls -f | sort", "goal: ratio <= 2");
    std::printf("%-32s listing %.1f ms, sorting %.1f ms (last run)\n", "", listingOnly, sortingOnly);
    QDir(listed).removeRecursively();

    // Searching a tree.
    const QString tree = root + QStringLiteral("/Tree");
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
    std::printf("%-32s %d matches among %d files\n", "", found, folders * (files / folders));
    QDir(tree).removeRecursively();

    // Copying one large file into a vault folder.
    const QString source = temporary.filePath(QStringLiteral("outside/large.bin"));
    QDir().mkpath(QFileInfo(source).path());
    shell(QStringLiteral("head -c %1 /dev/urandom > %2").arg(mebibytes * 1024 * 1024).arg(quoted(source)));
    const QString into = root + QStringLiteral("/Imports");
    const QString copied = into + QStringLiteral("/large.bin");
    auto clean = [&] {
        QDir(into).removeRecursively();
        QDir().mkpath(into);
        shell(QStringLiteral("sync"));
    };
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
    const double cp = measure(runs, [&] { shell(QStringLiteral("cp %1 %2").arg(quoted(source), quoted(copied))); }, clean);
    const double cpSync = measure(runs, [&] {
        shell(QStringLiteral("cp %1 %2 && sync %2").arg(quoted(source), quoted(copied)));
    }, clean);
    const double mib = double(mebibytes);
    std::printf("%-32s ours %9.1f ms = %7.1f MiB/s (written through to the disk)\n", "copy into a vault folder", copy, mib / copy * 1000);
    std::printf("%-32s cp   %9.1f ms = %7.1f MiB/s   throughput ours/cp %.2f (goal >= 0.90)\n", "", cp, mib / cp * 1000, cp / copy);
    std::printf("%-32s cp + sync %4.1f ms = %7.1f MiB/s   throughput ours/(cp + sync) %.2f\n", "", cpSync, mib / cpSync * 1000, cpSync / copy);
    return 0;
}
