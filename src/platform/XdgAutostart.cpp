/*
 * Reads and writes the freedesktop autostart entry that decides whether the application opens at
 * login. forUser resolves the config folders from the environment, and userEntryPath and
 * systemEntryPath turn them into entry files. readEnabled parses whichever of those files the
 * desktop would use with startsApplication. writeEnabled either removes the user's entry or writes
 * one built by entryText and execValue. isEnabled and setEnabled run these blocking calls on the
 * Qt thread pool against a copy of the object.
 */
#include "XdgAutostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

namespace {
// Translations are looked up in the "Vault" context.
QString text(const char *english)
{
    return QCoreApplication::translate("Vault", english);
}

QString absoluteOr(const QString &path, const QString &fallback)
{
    // An empty or relative variable falls back, so XDG_CONFIG_HOME=config gives ~/.config.
    return !path.isEmpty() && QDir::isAbsolutePath(path) ? path : fallback;
}

// The [Desktop Entry] group's value of `key`, without its locale variants.
std::optional<QByteArray> value(const QByteArray &entry, const QByteArray &key)
{
    // A key counts only between a [Desktop Entry] header and the next header; lines before any
    // header are skipped.
    bool inMainGroup = false;
    for (const QByteArray &rawLine : entry.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (line.startsWith('[')) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup || line.startsWith('#'))
            continue;
        const qsizetype equals = line.indexOf('=');
        // Matching the whole key keeps localized variants out, because Name[de]=x has the key
        // "Name[de]", not "Name". The first match wins, and equals > 0 skips lines that begin with
        // '='.
        if (equals > 0 && line.left(equals).trimmed() == key)
            return line.mid(equals + 1).trimmed();
    }
    return std::nullopt;
}
} // namespace

XdgAutostart::XdgAutostart(Application application, QString configHome, QStringList configDirs)
    : m_application(std::move(application))
    , m_configHome(std::move(configHome))
    , m_configDirs(std::move(configDirs))
{
}

XdgAutostart XdgAutostart::forUser(Application application)
{
    const QString home = absoluteOr(qEnvironmentVariable("XDG_CONFIG_HOME"), QDir::homePath() + QStringLiteral("/.config"));
    QStringList dirs;
    // Absolute entries are kept in their given order; the empty pieces from "a::b" are dropped.
    for (const QString &dir : qEnvironmentVariable("XDG_CONFIG_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts))
        if (QDir::isAbsolutePath(dir))
            dirs.append(dir);
    // When no entry survives, /etc/xdg is the only system folder, as when the variable is unset or
    // every entry is relative.
    if (dirs.isEmpty())
        dirs.append(QStringLiteral("/etc/xdg"));
    return XdgAutostart(std::move(application), home, dirs);
}

QString XdgAutostart::userEntryPath() const
{
    return m_configHome + QStringLiteral("/autostart/") + m_application.id + QStringLiteral(".desktop");
}

QString XdgAutostart::systemEntryPath() const
{
    // Folders are tried in order, so an entry in an earlier folder hides one of the same name in a
    // later folder.
    for (const QString &dir : m_configDirs) {
        const QString path = dir + QStringLiteral("/autostart/") + m_application.id + QStringLiteral(".desktop");
        if (QFileInfo(path).isFile())
            return path;
    }
    return {};
}

QCoro::Task<bool> XdgAutostart::isEnabled()
{
    // A named future: g++ 12 destroys a temporary's captures twice.
    QFuture<bool> reading = QtConcurrent::run([self = *this] { return self.readEnabled(); });
    co_return co_await reading;
}

QCoro::Task<std::optional<QString>> XdgAutostart::setEnabled(bool enabled)
{
    // self is a copy of this object taken when setEnabled is called, and the worker reads only
    // that copy.
    QFuture<std::optional<QString>> writing = QtConcurrent::run([self = *this, enabled] { return self.writeEnabled(enabled); });
    co_return co_await writing;
}

bool XdgAutostart::readEnabled() const
{
    // The user's entry, when there is one, is the only one the desktop reads.
    QString path = userEntryPath();
    // A missing user entry falls back to the first system entry. A user entry that exists but
    // can't be opened does not fall back; it reads as off.
    if (!QFileInfo::exists(path))
        path = systemEntryPath();
    if (path.isEmpty())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return startsApplication(file.readAll());
}

std::optional<QString> XdgAutostart::writeEnabled(bool enabled) const
{
    const QString path = userEntryPath();
    // Turning off needs a hiding entry only when a system entry would otherwise start the
    // application.
    const bool hideSystemEntry = !enabled && !systemEntryPath().isEmpty();
    if (!enabled && !hideSystemEntry) {
        QFile file(path);
        // A user entry that is already absent counts as success, so turning off twice gives no
        // error.
        if (!file.exists() || file.remove())
            return std::nullopt;
        return text("The autostart entry couldn’t be removed. ") + file.errorString();
    }
    const QString failure = text("The autostart entry couldn’t be saved. ");
    // mkpath says nothing of why; the save below does.
    QDir().mkpath(QFileInfo(path).path());
    // QSaveFile writes to a temporary file and replaces the entry only on commit, so a failed save
    // leaves the old entry as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return failure + file.errorString();
    file.write(entryText(hideSystemEntry));
    if (!file.commit())
        return failure + file.errorString();
    return std::nullopt;
}

QByteArray XdgAutostart::entryText(bool hidden) const
{
    // With executable /opt/a b/app, no icon and hidden set, this gives the header, Type, Name,
    // Exec="/opt/a b/app", Terminal=false and Hidden=true, each on its own line.
    QByteArray entry = "[Desktop Entry]\nType=Application\n";
    entry += "Name=" + m_application.name.toUtf8() + '\n';
    entry += "Exec=" + execValue(m_application.executable).toUtf8() + '\n';
    if (!m_application.icon.isEmpty())
        entry += "Icon=" + m_application.icon.toUtf8() + '\n';
    entry += "Terminal=false\n";
    if (hidden)
        entry += "Hidden=true\n";
    return entry;
}

bool XdgAutostart::startsApplication(const QByteArray &entry)
{
    // Booleans as GLib reads them, as the session starters do: 1 and 0 too.
    const auto isTrue = [](const std::optional<QByteArray> &text) { return text == "true" || text == "1"; };
    const auto isFalse = [](const std::optional<QByteArray> &text) { return text == "false" || text == "0"; };
    // A missing key counts as neither true nor false, so an entry with neither key starts the
    // application. Only the exact values true and 1 hide it, and only false and 0 disable it.
    return !isTrue(value(entry, "Hidden")) && !isFalse(value(entry, "X-GNOME-Autostart-enabled"));
}

QString XdgAutostart::execValue(const QString &program)
{
    // Inside the quotes ", `, $ and \ take a backslash; the value's own
    // escaping then doubles every backslash. % starts a field code unless
    // doubled, and a line break must not end the value.
    QString value = QStringLiteral("\"");
    for (const QChar c : program) {
        switch (c.unicode()) {
        case '"':
        case '`':
        case '$':
            // This writes two backslashes before the character, so a quote appears as \\" in the
            // file. The value's escaping reduces them to one backslash, which the quoting then
            // applies to the quote.
            value += QStringLiteral("\\\\") + c;
            break;
        case '\\':
            // One backslash in the program becomes four in the file, and the two levels of
            // escaping reduce them back to one.
            value += QStringLiteral("\\\\\\\\");
            break;
        case '%':
            value += QStringLiteral("%%");
            break;
        case '\n':
            // These write a backslash and a letter, the value's own escape for the control
            // character.
            value += QStringLiteral("\\n");
            break;
        case '\t':
            value += QStringLiteral("\\t");
            break;
        case '\r':
            value += QStringLiteral("\\r");
            break;
        default:
            value += c;
        }
    }
    // For /usr/bin/my app%1 the result is "/usr/bin/my app%%1", quotes included.
    return value + QLatin1Char('"');
}
