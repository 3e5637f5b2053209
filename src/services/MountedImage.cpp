/*
 * Turns one image dictionary from hdiutil's property-list output into a MountedImage, and hashes
 * such records. A usable dictionary needs a textual image-path and a system-entities list made
 * only of dictionaries, at least one with a device entry; anything else yields nullopt. Device
 * names lose their /dev/ prefix, the whole disk is picked by name, and the volume is the entity
 * with a mount point or, failing that, one with an APFS content hint. qHash mixes every field,
 * marking whether each optional one is present.
 */
#include "MountedImage.h"

#include "PropertyList.h"

#include <QRegularExpression>
#include <QSet>
#include <QVariantList>

namespace {

// Built once on first use; matching is by exact string.
const QSet<QString> &apfsContentHints()
{
    // The two forms in which the tools name the content of an APFS volume.
    static const QSet<QString> hints{QStringLiteral("Apple_APFS_Volume"),
                                     QStringLiteral("41504653-0000-11AA-AA11-00306543ECAC")};
    return hints;
}

// "/dev/disk4s1" becomes "disk4s1"; a name without the prefix comes back unchanged.
QString withoutDevPrefix(QString device)
{
    if (device.startsWith(QLatin1String("/dev/")))
        device.remove(0, 5);
    return device;
}

// An absent value hashes false and a present one hashes true then its text, so nullopt and an
// empty string give different hashes.
size_t hashOptional(const std::optional<QString> &value, size_t seed)
{
    return value ? qHashMulti(seed, true, *value) : qHash(false, seed);
}

} // namespace

std::optional<MountedImage> MountedImage::fromHdiutilImage(const QVariantMap &image)
{
    const std::optional<QString> imagePath = PropertyList::text(image.value(QStringLiteral("image-path")));
    const QVariant entitiesValue = image.value(QStringLiteral("system-entities"));
    // A missing key or a value of the wrong type means the dictionary is not read as an image.
    if (!imagePath || entitiesValue.typeId() != QMetaType::QVariantList)
        return std::nullopt;

    QList<QVariantMap> entities;
    for (const QVariant &entity : entitiesValue.toList()) {
        if (entity.typeId() != QMetaType::QVariantMap)
            return std::nullopt; // a list of dictionaries, or no image at all
        entities.append(entity.toMap());
    }

    QStringList names;
    for (const QVariantMap &entity : entities)
        if (const auto device = PropertyList::text(entity.value(QStringLiteral("dev-entry"))))
            names.append(withoutDevPrefix(*device));
    // Entities without a textual dev-entry are skipped; if none has one there is no record.
    if (names.isEmpty())
        return std::nullopt;

    MountedImage result;
    result.imagePath = *imagePath;

    // The whole disk is what a detach ejects, so a partition listed first must
    // not be taken for it.
    static const QRegularExpression wholeDiskName(QStringLiteral("\\Adisk\\d+\\z"));
    result.wholeDisk = names.first();
    // For names ["disk4s1", "disk4"] the loop picks "disk4"; if nothing matches, the first name
    // stays.
    for (const QString &name : std::as_const(names)) {
        if (wholeDiskName.match(name).hasMatch()) {
            result.wholeDisk = name;
            break;
        }
    }

    // Points into the local entities list. An entity merely holding a mount-point key wins; the
    // APFS hint is only the fallback.
    const QVariantMap *volume = nullptr;
    bool foundByMountPoint = false;
    for (const QVariantMap &entity : entities) {
        if (entity.contains(QStringLiteral("mount-point"))) {
            volume = &entity;
            foundByMountPoint = true;
            break;
        }
    }
    if (!volume) {
        for (const QVariantMap &entity : entities) {
            const auto hint = PropertyList::text(entity.value(QStringLiteral("content-hint")));
            if (hint && apfsContentHints().contains(*hint)) {
                volume = &entity;
                break;
            }
        }
    }
    if (volume) {
        if (const auto device = PropertyList::text(volume->value(QStringLiteral("dev-entry"))))
            result.volumeDevice = withoutDevPrefix(*device);
        // A volume found only by its content hint leaves mountPoint unset.
        if (foundByMountPoint)
            result.mountPoint = PropertyList::text(volume->value(QStringLiteral("mount-point")));
    }

    // A missing or non-boolean value counts as not encrypted.
    result.encrypted = PropertyList::boolean(image.value(QStringLiteral("image-encrypted"))).value_or(false);
    return result;
}

size_t qHash(const MountedImage &image, size_t seed)
{
    // volumeUUID is never set here but is still hashed.
    seed = qHashMulti(seed, image.imagePath, image.wholeDisk, image.encrypted);
    seed = hashOptional(image.volumeDevice, seed);
    seed = hashOptional(image.mountPoint, seed);
    return hashOptional(image.volumeUUID, seed);
}
