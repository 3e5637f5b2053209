#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <optional>

// What one run of a tool left behind: its status and both outputs, unchanged.
struct ProcessResult {
    int status = 0;
    QByteArray stdout;
    QByteArray stderr;

    // The property list the tool printed on standard output, read from the
    // first "<?xml" on (tools print progress lines before it); nothing when
    // there is none or its root is not a dictionary.
    std::optional<QVariantMap> propertyList() const;

    // The outputs as UTF-8 text, every invalid sequence replaced by U+FFFD.
    QString stdoutText() const { return QString::fromUtf8(stdout); }
    QString stderrText() const { return QString::fromUtf8(stderr); }

    bool operator==(const ProcessResult &) const = default;
};
