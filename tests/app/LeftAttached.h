#pragma once

// What a test that runs the built application on the stand-in tools may
// leave behind when it fails part way: images still attached, volumes still
// mounted. Both under the test's own folder.

#include "tools/ToolHarness.h"

#include "services/ProcessResult.h"

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QVariant>

// Ejects the images below `root` that the tools still hold attached (in the
// user's own state folder: the application runs the tools as built). Answers
// how many there were.
inline int ejectImagesBelow(const QString &root)
{
    QProcess info;
    info.start(ToolHarness::toolPath(QStringLiteral("hdiutil")), {QStringLiteral("info"), QStringLiteral("-plist")});
    if (!info.waitForFinished(60000))
        return 0;
    const ProcessResult result{info.exitCode(), info.readAllStandardOutput(), info.readAllStandardError()};
    const auto plist = result.propertyList();
    if (!plist)
        return 0;
    int ejected = 0;
    for (const QVariant &image : plist->value(QStringLiteral("images")).toList()) {
        const QVariantMap fields = image.toMap();
        if (!fields.value(QStringLiteral("image-path")).toString().startsWith(root + QLatin1Char('/')))
            continue;
        const QVariantList entities = fields.value(QStringLiteral("system-entities")).toList();
        if (entities.isEmpty())
            continue;
        const QString disk = entities.constFirst().toMap().value(QStringLiteral("dev-entry")).toString().section(QLatin1Char('/'), -1);
        QProcess::execute(ToolHarness::toolPath(QStringLiteral("diskutil")), {QStringLiteral("eject"), disk});
        ++ejected;
    }
    return ejected;
}

// Mounts below `root`, deepest first.
inline QStringList mountsBelow(const QString &root)
{
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return {};
    QStringList found;
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() <= 4)
            continue;
        const QString point = QString::fromUtf8(fields[4]).replace(QStringLiteral("\\040"), QStringLiteral(" "));
        if (point.startsWith(root + QLatin1Char('/')))
            found.prepend(point);
    }
    return found;
}

// Ejects and unmounts what was left below `root`; answers what was still
// mounted before that.
inline QStringList releaseWhatWasLeft(const QString &root, int *attached = nullptr)
{
    const int ejected = ejectImagesBelow(root);
    if (attached)
        *attached = ejected;
    const QStringList left = mountsBelow(root);
    for (const QString &point : left)
        QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), point});
    return left;
}
