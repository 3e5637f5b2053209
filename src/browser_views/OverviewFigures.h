#pragma once

#include "model/FileItem.h"
#include "vaults/StorageInfo.h"

#include <QList>
#include <QString>

#include <optional>
#include <utility>

// The overview's figures of one vault: its storage (the record's capacity
// until the first storage figures arrive) and what the folder shown holds,
// hidden entries never counted.
struct OverviewFigures {
    qint64 capacity = 0;
    qint64 used = 0;
    qint64 available = 0;
    qint64 image = 0;
    double fraction = 0;
    int folders = 0;
    int files = 0;

    static OverviewFigures from(const std::optional<StorageInfo> &storage, qint64 recordCapacity,
                                const QList<FileItem> &directoryItems);

    int total() const { return folders + files; }
    // More than nine tenths used.
    bool isNearlyFull() const { return fraction > 0.9; }
    // "<1%" for a little used, else the whole percentage in the locale.
    QString usedTag() const;
    // "1 folder · 3 files"
    QString countFooter() const;
    QString itemUnit() const;

    // A formatted byte count split at its first space into value and unit.
    static std::pair<QString, QString> split(const QString &formatted);
};
