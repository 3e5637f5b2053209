/*
 * Collects local file URLs from drag or clipboard data. It reads the standard URL list first and
 * falls back to the GNOME copied-files format, then keeps only the valid local files.
 */
#include "FileUrls.h"

#include <QMimeData>

namespace {
QList<QUrl> localFiles(const QList<QUrl> &urls)
{
    QList<QUrl> files;
    for (const QUrl &url : urls)
        if (url.isValid() && url.isLocalFile())
            files.append(url);
    return files;
}
} // namespace

QList<QUrl> fileUrls(const QMimeData &data)
{
    if (data.hasUrls())
        return localFiles(data.urls());
    // GNOME's and others' clipboard: "copy" or "cut", then one URL a line.
    const QByteArray copied = data.data(QStringLiteral("x-special/gnome-copied-files"));
    QList<QUrl> urls;
    const QList<QByteArray> lines = copied.split('\n');
    // Starts at 1 to skip the first line, which holds the "copy" or "cut" word.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        if (!line.isEmpty())
            urls.append(QUrl::fromEncoded(line, QUrl::StrictMode));
    }
    return localFiles(urls);
}
