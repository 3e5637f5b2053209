// What checking a copied image costs against making the copy: a sparse image
// of a large length whose data lies in extents spread over it, copied with
// its holes and then compared with the original. Run by hand, best from an
// optimised build:
//   cmake --build build-bench --target bench_ImageTransfer
//   build-bench/tests/vaults/bench_ImageTransfer
//     --gibibytes G (256, the image's length)  --mebibytes M (1024, its data)
//     --extents E (1024)  --runs R (3)  --dir FOLDER (a temporary folder)
// Every figure is the median of R runs; the copy's pages are dropped from
// the cache before it is compared, so the check reads it back from the disk.

#include "vaults/ImageTransfer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double milliseconds(const std::function<void()> &work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}

// `extents` runs of pseudo-random data, `bytes` in all, spread evenly over a
// file of `length` bytes.
void writeImage(const QString &path, qint64 length, qint64 bytes, int extents)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        qFatal("cannot create %s", qPrintable(path));
    const qint64 extent = bytes / extents;
    const qint64 stride = length / extents;
    std::vector<char> run(static_cast<size_t>(extent));
    quint64 state = 88172645463325252ull;
    for (char &byte : run) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = char(state);
    }
    for (int i = 0; i < extents; ++i) {
        run[0] = char(i); // no two runs alike
        if (::pwrite(fd, run.data(), run.size(), off_t(i * stride)) != ssize_t(run.size()))
            qFatal("cannot write %s", qPrintable(path));
    }
    if (::ftruncate(fd, off_t(length)) != 0 || ::fsync(fd) != 0)
        qFatal("cannot finish %s", qPrintable(path));
    ::close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qint64 gibibytes = 256;
    qint64 mebibytes = 1024;
    int extents = 1024;
    int runs = 3;
    QString folder;
    const QStringList arguments = app.arguments();
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        const QString &option = arguments.at(i);
        const QString &value = arguments.at(i + 1);
        if (option == QLatin1String("--gibibytes"))
            gibibytes = value.toLongLong();
        else if (option == QLatin1String("--mebibytes"))
            mebibytes = value.toLongLong();
        else if (option == QLatin1String("--extents"))
            extents = value.toInt();
        else if (option == QLatin1String("--runs"))
            runs = value.toInt();
        else if (option == QLatin1String("--dir"))
            folder = value;
    }
    QTemporaryDir temporary(folder.isEmpty() ? QDir::tempPath() + QStringLiteral("/bench-XXXXXX")
                                             : folder + QStringLiteral("/bench-XXXXXX"));
    const QString original = temporary.filePath(QStringLiteral("original.asif"));
    const QString copy = temporary.filePath(QStringLiteral("copy.asif"));
    const QString holes = temporary.filePath(QStringLiteral("holes.asif"));
    writeImage(original, gibibytes << 30, mebibytes << 20, extents);
    std::printf("image of %lld GiB with %lld MiB of data in %d extents, median of %d runs, in %s\n", gibibytes,
                mebibytes, extents, runs, qPrintable(temporary.path()));

    std::vector<double> copies;
    std::vector<double> checks;
    for (int i = 0; i < runs; ++i) {
        QFile::remove(copy);
        copies.push_back(milliseconds([&] { ImageTransfer::copySparse(original, copy); }));
        checks.push_back(milliseconds([&] { ImageTransfer::verifyCopy(original, copy); }));
    }
    const double copied = median(copies);
    const double checked = median(checks);
    std::printf("%-24s %9.1f ms = %7.1f MiB/s of data (flushed to the disk)\n", "copy, keeping holes", copied,
                double(mebibytes) / copied * 1000);
    std::printf("%-24s %9.1f ms = %7.1f MiB/s of data   check/copy %.2f\n", "check against original", checked,
                double(mebibytes) / checked * 1000, checked / copied);

    // Nothing but holes: the check reads nothing.
    {
        QFile file(holes);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(8) << 40))
            qFatal("cannot make %s", qPrintable(holes));
    }
    QFile::remove(copy);
    ImageTransfer::copySparse(holes, copy);
    std::vector<double> empty;
    for (int i = 0; i < runs; ++i)
        empty.push_back(milliseconds([&] { ImageTransfer::verifyCopy(holes, copy); }));
    std::printf("%-24s %9.3f ms for an 8 TiB image of holes only\n", "check, holes only", median(empty));
    return 0;
}
