#pragma once

// A small volume (4 MiB in 4 KiB blocks unless `size` says otherwise, none
// reserved) made by mke2fs in the file `plain` with `options` beside those,
// and read whole into `bytes`, for the volume server's code driven in the
// test's own process. mke2fs's run: status -1 when it is not installed;
// `bytes` are set only on success.

#include "SystemProbes.h"

#include <QFile>

#include <vector>

inline ProgramRun formatSmallVolume(const QString &plain, const QStringList &options, std::vector<unsigned char> &bytes,
                                    const QString &size = QStringLiteral("4M"))
{
    ProgramRun made = runProgram(QStringLiteral("mkfs.ext4"),
                                 QStringList{QStringLiteral("-F"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("4096"),
                                             QStringLiteral("-m"), QStringLiteral("0")}
                                     + options + QStringList{plain, size});
    if (made.status != 0)
        return made;
    QFile file(plain);
    if (!file.open(QIODevice::ReadOnly)) {
        made.status = 1;
        made.err = "cannot read " + QFile::encodeName(plain);
        return made;
    }
    const QByteArray read = file.readAll();
    bytes.assign(read.begin(), read.end());
    return made;
}
