/*
 * Turns a path that starts with the home folder into one starting with "~", matching whole
 * components only.
 */
#include "HomePath.h"

#include <QDir>

QString abbreviatingHome(const QString &path, const QString &home)
{
    QString base = home;
    // Trailing slashes are dropped, so a home of "/home/al/" matches like "/home/al"; an empty or
    // root home abbreviates nothing.
    while (base.size() > 1 && base.endsWith(QLatin1Char('/')))
        base.chop(1);
    if (base.isEmpty() || base == QLatin1String("/"))
        return path;
    if (path == base)
        return QStringLiteral("~");
    if (path.startsWith(base + QLatin1Char('/')))
        return QLatin1Char('~') + path.mid(base.size());
    return path;
}

QString abbreviatingHome(const QString &path)
{
    return abbreviatingHome(path, QDir::homePath());
}
