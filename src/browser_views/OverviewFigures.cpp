/*
 * Derives the overview's figures from a vault's storage report, its recorded capacity and the
 * items of the folder shown. It then turns those figures into the text the strip displays. from
 * fills the fields, and the other methods only read and format them. Counts and units are
 * translated in the OverviewStrip context.
 */
#include "browser_views/OverviewFigures.h"

#include "browser_views/LocaleFormat.h"

#include <QCoreApplication>

OverviewFigures OverviewFigures::from(const std::optional<StorageInfo> &storage, qint64 recordCapacity,
                                      const QList<FileItem> &directoryItems)
{
    OverviewFigures figures;
    // Once storage figures are present they take over the capacity, and any byte count missing
    // inside them counts as zero.
    figures.capacity = storage ? storage->virtualCapacity : recordCapacity;
    if (storage) {
        figures.used = storage->usedBytes.value_or(0);
        figures.available = storage->availableBytes.value_or(0);
        figures.image = storage->physicalBytes.value_or(0);
    }
    // A capacity of zero gives a fraction of 0 instead of dividing by zero; e.g. 45 GB used of 100
    // GB gives 0.45.
    figures.fraction = figures.capacity > 0 ? double(figures.used) / double(figures.capacity) : 0.0;
    for (const FileItem &item : directoryItems) {
        if (item.isHidden)
            continue;
        // Anything that is not a plain folder counts as a file.
        if (item.isPlainFolder())
            ++figures.folders;
        else
            ++figures.files;
    }
    return figures;
}

QString OverviewFigures::usedTag() const
{
    // A small but nonzero use would round to 0%, which reads as empty. So 0.004 shows as "<1%",
    // while exactly 0 shows the locale's 0%.
    if (fraction > 0 && fraction < 0.01)
        return QStringLiteral("<1%");
    return LocaleFormat::percent(fraction);
}

// Two counted nouns, each agreeing with its own number, joined by one pattern.
QString OverviewFigures::countFooter() const
{
    // The English source is picked by the count, and passing the number as n also lets a
    // translation choose its own plural form for %n.
    const QString folderText = folders == 1 ? QCoreApplication::translate("OverviewStrip", "%n folder", nullptr, folders)
                                            : QCoreApplication::translate("OverviewStrip", "%n folders", nullptr, folders);
    const QString fileText = files == 1 ? QCoreApplication::translate("OverviewStrip", "%n file", nullptr, files)
                                        : QCoreApplication::translate("OverviewStrip", "%n files", nullptr, files);
    // Both halves go through one translatable pattern, so a language can reorder them or change
    // the separator.
    return QCoreApplication::translate("OverviewStrip", "%1 · %2").arg(folderText, fileText);
}

QString OverviewFigures::itemUnit() const
{
    return total() == 1 ? QCoreApplication::translate("OverviewStrip", "item")
                        : QCoreApplication::translate("OverviewStrip", "items");
}

std::pair<QString, QString> OverviewFigures::split(const QString &formatted)
{
    // Only the first space splits: "1.5 GB" gives ("1.5", "GB"), and any later words stay in the
    // unit.
    const qsizetype space = formatted.indexOf(QLatin1Char(' '));
    QString value = space < 0 ? formatted : formatted.left(space);
    QString unit = space < 0 ? QString() : formatted.mid(space + 1);
    // E.g. " 12 MB" first splits into "" and "12 MB", then becomes ("12", "MB").
    if (value.isEmpty()) {
        // Empty pieces are dropped: the unit moves up to be the value.
        value = unit.section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty);
        unit = unit.section(QLatin1Char(' '), 1, -1, QString::SectionSkipEmpty);
    }
    // Only empty or all-space input reaches this point, and it reads as zero with no unit.
    if (value.isEmpty())
        return {QStringLiteral("0"), QString()};
    return {value, unit};
}
