// The application's own duplicate of one file, timed: FileService::duplicate
// as the browser runs it (copy_file_range in large requests, synced), beside
// the original. Run by hand: scripts/bench-volume-server.
//   bench_Duplicate FILE     prints the seconds it took; the copy is removed

#include "browser/FileService.h"
#include "browser/OperationProgress.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <QCoro/QCoroTask>
#include <QCoro/QCoroFuture>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_Duplicate FILE\n");
        return 2;
    }
    const QFileInfo original(QString::fromLocal8Bit(argv[1]));
    const FileService service(QUrl::fromLocalFile(original.absolutePath()));
    int status = 1;
    QElapsedTimer clock;
    clock.start();
    // Every failure is caught inside: QCoro::waitFor returns.
    const auto duplicating = [&]() -> QCoro::Task<void> {
        try {
            const QList<QUrl> items{QUrl::fromLocalFile(original.absoluteFilePath())};
            const auto result = co_await service.duplicate(items, OperationProgress::create());
            std::printf("%.3f\n", double(clock.nsecsElapsed()) / 1e9);
            for (const QUrl &copy : result.copies)
                QFile::remove(copy.toLocalFile());
            status = 0;
        } catch (const std::exception &failure) {
            std::fprintf(stderr, "the duplicate failed: %s\n", failure.what());
        }
    };
    QCoro::waitFor(duplicating());
    return status;
}
