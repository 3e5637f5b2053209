#pragma once

#include "browser_views/PreviewContent.h"

#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <atomic>
#include <memory>

// Reads a file for the preview window, off the main thread and only in
// memory: nothing is written anywhere, no thumbnail is made outside the
// vault. Only a regular file strictly inside the vault is opened, without
// following a final link (O_NOFOLLOW) and without waiting on a device or a
// pipe (O_NONBLOCK); anything else, a file too large or one that does not
// decode gets the info card (name, kind, size).
class PreviewLoader
{
public:
    static constexpr qint64 imageLimit = 64 * 1000 * 1000;
    static constexpr qint64 documentLimit = 100 * 1000 * 1000;
    static constexpr qint64 textLimit = 64 * 1000;
    // Decoded images larger than this many megabytes are refused.
    static constexpr int allocationLimitMB = 256;
    // Images are decoded no larger than this on either side.
    static constexpr int maximumSide = 2400;

    // `cancelled` is read between steps; a cancelled load ends early with
    // whatever it has.
    static QCoro::Task<PreviewContent> load(QUrl url, QUrl vaultRoot, std::shared_ptr<std::atomic_bool> cancelled);
    // The same, blocking: runs on a worker.
    static PreviewContent read(const QString &path, const QString &vaultRoot, const std::atomic_bool &cancelled);
    // One page of a document held in memory, on paper; null when it cannot be
    // drawn. `pageCount` receives the number of pages.
    static QImage renderPage(const QByteArray &document, int page, int *pageCount = nullptr);
    // The same off the main thread.
    static QCoro::Task<QImage> loadPage(QByteArray document, int page);
    // Whether the canonical `path` lies strictly inside the canonical root.
    static bool isStrictlyInside(const QString &canonicalPath, const QString &canonicalRoot);
};
