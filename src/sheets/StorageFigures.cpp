/*
 * Formats a vault's four storage figures as text. Each comes from the measured StorageInfo when
 * there is one, else from the record or a fallback text.
 */
#include "StorageFigures.h"

#include "design/ByteCountFormat.h"
#include "model/Localized.h"

namespace {
QString figure(const std::optional<qint64> &bytes, const QString &otherwise)
{
    return bytes ? formatByteCount(*bytes) : otherwise;
}
} // namespace

StorageFigures StorageFigures::of(const VaultRecord &record, const std::optional<StorageInfo> &storage)
{
    const QString unlockToSee = localized("Unlock to see");
    StorageFigures figures;
    // Maximum size always gets a number: with no storage it uses the record's capacityBytes.
    figures.maximumSize = formatByteCount(storage ? storage->virtualCapacity : record.capacityBytes);
    figures.used = figure(storage ? storage->usedBytes : std::nullopt, unlockToSee);
    figures.available = figure(storage ? storage->availableBytes : std::nullopt, unlockToSee);
    figures.imageSize = figure(storage ? storage->physicalBytes : std::nullopt, QStringLiteral("—"));
    return figures;
}
