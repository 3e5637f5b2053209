/*
 * Reads one file for the preview into a PreviewContent, on a worker thread and only into memory.
 * read first fills the info card from lstat. It opens the file only if it is a regular file whose
 * resolved folder lies strictly inside the resolved vault root. Then, by the name's extension, it
 * decodes an image, draws a PDF's first page or decodes UTF-8 text. load and loadPage wrap read
 * and renderPage in QtConcurrent tasks that a coroutine can await, and the cancel flag is checked
 * between chunk reads.
 */
#include "browser_views/PreviewLoader.h"

#include "model/FileItem.h"
#include "model/FileUtilities.h"
#include "platform/UniqueFd.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageReader>
#include <QMimeDatabase>
#include <QPainter>
#include <QPdfDocument>
#include <QStringDecoder>
#include <QtConcurrent>

#include <QCoro/QCoroFuture>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QString canonical(const QString &path)
{
    // realpath resolves every link and dot component. An empty result means the path does not
    // resolve, which makes the containment check in read fail.
    char resolved[PATH_MAX];
    if (!::realpath(FileUtilities::encode(path).constData(), resolved))
        return {};
    return FileUtilities::decode(resolved);
}

QByteArray readUpTo(int fd, qint64 limit, const std::atomic_bool &cancelled)
{
    QByteArray bytes;
    // Reading goes in 1 MiB steps, so a cancel is noticed within one chunk; e.g. a limit of
    // 2,500,000 reads 1,048,576, then 1,048,576, then 402,848 bytes.
    constexpr qint64 chunk = 1 << 20;
    while (bytes.size() < limit && !cancelled.load()) {
        const qint64 want = std::min(chunk, limit - bytes.size());
        const qsizetype start = bytes.size();
        // The buffer grows before each read and is cut back to what arrived, so its size stays
        // equal to the bytes actually read.
        bytes.resize(start + want);
        const ssize_t got = ::read(fd, bytes.data() + start, size_t(want));
        // A read interrupted by a signal is retried and does not count as the end of the file.
        if (got < 0 && errno == EINTR) {
            bytes.resize(start);
            continue;
        }
        // End of file or an error stops reading and returns what was read so far, which may be
        // short or empty.
        if (got <= 0) {
            bytes.resize(start);
            break;
        }
        bytes.resize(start + got);
    }
    return bytes;
}

QImage decodeImage(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    // The size comes from the header before any pixels are decoded, so a large image is decoded
    // straight at the smaller size; e.g. 4800x3600 becomes 2400x1800.
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > PreviewLoader::maximumSide || size.height() > PreviewLoader::maximumSide))
        reader.setScaledSize(size.scaled(PreviewLoader::maximumSide, PreviewLoader::maximumSide, Qt::KeepAspectRatio));
    // A null image means the bytes did not decode, and the caller then keeps the info card.
    return reader.read();
}
} // namespace

bool PreviewLoader::isStrictlyInside(const QString &canonicalPath, const QString &canonicalRoot)
{
    // An empty root, which canonical returns when the root does not resolve, contains nothing.
    if (canonicalRoot.isEmpty())
        return false;
    // The trailing slash keeps siblings with the same prefix out. With root /v, /v/a is inside,
    // while /vault/a, /v and /v/ are not strictly inside.
    const QString prefix = canonicalRoot.endsWith(QLatin1Char('/')) ? canonicalRoot : canonicalRoot + QLatin1Char('/');
    return canonicalPath.startsWith(prefix) && canonicalPath.size() > prefix.size();
}

PreviewContent PreviewLoader::read(const QString &path, const QString &vaultRoot, const std::atomic_bool &cancelled)
{
    PreviewContent content;
    // Names are bytes: the path is taken apart as text that keeps them, and
    // only the name shown has replacement characters.
    const QString name = FileUtilities::lastComponent(path);
    content.name = FileUtilities::displayText(name);

    // What the info card shows, from the entry itself (a link is not followed).
    struct stat entry {};
    // lstat describes the entry itself. If it fails, only the name is filled in.
    if (::lstat(FileUtilities::encode(path).constData(), &entry) != 0)
        return content;
    const FileItem item = FileItem::fromStat(FileUtilities::fileUrl(path), name, entry);
    content.kindDescription = item.kindDescription();
    content.size = item.size;
    content.isFolder = item.isPlainFolder();

    // Only a regular file strictly inside the vault: its folder resolved, its
    // own name not (a final link is refused by O_NOFOLLOW below).
    const QString folder = canonical(FileUtilities::parentPath(path));
    // The lstat mode refuses links, folders and special files. The folder is resolved and the
    // unresolved name added back, so a name that is itself a link is never resolved to a target
    // elsewhere.
    if (!S_ISREG(entry.st_mode) || folder.isEmpty()
        || !isStrictlyInside(folder + QLatin1Char('/') + name, canonical(vaultRoot)))
        return content;
    const UniqueFd fd(::open(FileUtilities::encode(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    // fstat on the open descriptor checks again what was actually opened, in case the entry
    // changed after lstat. Its size then replaces the one from lstat.
    if (!fd.isValid() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
        return content;
    content.size = opened.st_size;

    const QMimeDatabase mimes;
    // The type is guessed from the name's extension alone, and the bytes are not inspected to
    // choose a branch.
    const QMimeType type = mimes.mimeTypeForFile(content.name, QMimeDatabase::MatchExtension);
    const bool image = QImageReader::supportedMimeTypes().contains(type.name().toLatin1());
    if (image && opened.st_size <= imageLimit) {
        // setAllocationLimit is a process-wide QImageReader setting. It is applied before the
        // decode so that an image whose decoded size exceeds it is refused.
        QImageReader::setAllocationLimit(allocationLimitMB);
        const QImage decoded = decodeImage(readUpTo(fd.get(), imageLimit, cancelled));
        // Even when decoding fails the function returns here, so an image-typed file never falls
        // through to the PDF or text branches.
        if (!decoded.isNull()) {
            content.kind = PreviewContent::Kind::image;
            content.image = decoded;
        }
        return content;
    }
    if (type.inherits(QStringLiteral("application/pdf")) && opened.st_size <= documentLimit) {
        // Read through our own descriptor (the name could be swapped for a
        // link since it was checked) into memory, where the other pages are
        // drawn from when the user steps to them.
        const QByteArray bytes = readUpTo(fd.get(), documentLimit, cancelled);
        // A cancelled read may be short, so it is not handed to the PDF parser.
        if (cancelled.load())
            return content;
        int pages = 0;
        const QImage page = renderPage(bytes, 0, &pages);
        if (!page.isNull()) {
            content.kind = PreviewContent::Kind::document;
            content.image = page;
            content.pageCount = pages;
            // The bytes are kept so that later pages render from memory without reopening the
            // file.
            content.document = bytes;
        }
        return content;
    }
    if (type.inherits(QStringLiteral("text/plain"))) {
        const QByteArray bytes = readUpTo(fd.get(), textLimit, cancelled);
        QStringDecoder decoder(QStringDecoder::Utf8);
        // Invalid UTF-8 becomes replacement characters instead of failing, so any text/plain file
        // shows something.
        content.text = decoder.decode(bytes);
        // Truncation is judged by the file's size, not by the bytes read: a 100,000-byte file
        // shows its first 64,000 bytes and is marked truncated.
        content.truncated = opened.st_size > textLimit;
        content.kind = PreviewContent::Kind::text;
    }
    return content;
}

QImage PreviewLoader::renderPage(const QByteArray &document, int page, int *pageCount)
{
    QBuffer buffer;
    buffer.setData(document);
    buffer.open(QIODevice::ReadOnly);
    QPdfDocument pdf;
    pdf.load(&buffer);
    if (pageCount)
        *pageCount = pdf.status() == QPdfDocument::Status::Ready ? pdf.pageCount() : 0;
    if (pdf.status() != QPdfDocument::Status::Ready || page < 0 || page >= pdf.pageCount())
        return {};
    // The page size in points is scaled to fit 1400 on its longer side; e.g. an A4 page of 595x842
    // points renders at about 989x1400 pixels.
    const QSize pixels = pdf.pagePointSize(page).scaled(1400, 1400, Qt::KeepAspectRatio).toSize();
    const QImage rendered = pdf.render(page, pixels);
    if (rendered.isNull())
        return {};
    // Pages render on a clear background: put them on paper.
    QImage paper(rendered.size(), QImage::Format_RGB32);
    // The page is drawn over an opaque RGB32 image filled white, which leaves no alpha channel in
    // the result.
    paper.fill(Qt::white);
    QPainter painter(&paper);
    painter.drawImage(0, 0, rendered);
    return paper;
}

QCoro::Task<QImage> PreviewLoader::loadPage(QByteArray document, int page)
{
    // Rendering runs on QtConcurrent's global pool, and the coroutine waits for it without
    // blocking the caller's thread.
    QFuture<QImage> future = QtConcurrent::run([document, page] { return renderPage(document, page); });
    co_return co_await future;
}

QCoro::Task<PreviewContent> PreviewLoader::load(QUrl url, QUrl vaultRoot, std::shared_ptr<std::atomic_bool> cancelled)
{
    // URLs become local paths here. The path, root and shared cancel flag are captured by value,
    // so the worker keeps the flag alive even if the caller drops its own pointer.
    const QString path = FileUtilities::filePath(url);
    const QString root = FileUtilities::filePath(vaultRoot);
    QFuture<PreviewContent> future = QtConcurrent::run([path, root, cancelled] { return read(path, root, *cancelled); });
    co_return co_await future;
}
