#pragma once

#include <QImage>
#include <QString>

// What the preview window shows of one file, read and decoded in memory.
struct PreviewContent {
    enum class Kind { image, text, document, info };

    Kind kind = Kind::info;
    QString name;
    QString kindDescription;
    qint64 size = 0;
    bool isFolder = false;
    // An image, or the first page of a document.
    QImage image;
    QString text;
    // Only the start of the file is shown.
    bool truncated = false;
    int pageCount = 0;
    // A document's own bytes, held in memory to draw its other pages (the
    // file itself is not kept open: that would keep the vault from locking).
    QByteArray document;
};
