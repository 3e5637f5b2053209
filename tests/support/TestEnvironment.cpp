/*
 * Points HOME and the XDG variables at folders inside one temporary directory, each set to mode
 * 0700. The first change to each name saves its earlier value, which the destructor puts back or
 * unsets.
 */
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <sys/stat.h>

namespace {
QString makePrivateDir(const QString &path)
{
    // mkpath also makes missing parents, but chmod reaches only the last one: for dataHome,
    // home/.local keeps the default mode.
    QDir().mkpath(path);
    ::chmod(QFile::encodeName(path).constData(), 0700);
    return path;
}
} // namespace

TestEnvironment::TestEnvironment()
{
    ::chmod(QFile::encodeName(m_dir.path()).constData(), 0700);
    set("HOME", makePrivateDir(home()));
    set("XDG_DATA_HOME", makePrivateDir(dataHome()));
    set("XDG_CONFIG_HOME", makePrivateDir(configHome()));
    set("XDG_RUNTIME_DIR", makePrivateDir(runtimeDir()));
    set("XDG_CACHE_HOME", makePrivateDir(m_dir.path() + QStringLiteral("/cache")));
    set("XDG_STATE_HOME", makePrivateDir(m_dir.path() + QStringLiteral("/state")));
}

TestEnvironment::~TestEnvironment()
{
    // A name that was unset before is unset again, not set to an empty value.
    for (auto it = m_saved.cbegin(); it != m_saved.cend(); ++it) {
        if (it.value())
            qputenv(it.key().constData(), *it.value());
        else
            qunsetenv(it.key().constData());
    }
}

QString TestEnvironment::home() const { return m_dir.path() + QStringLiteral("/home"); }
QString TestEnvironment::dataHome() const { return m_dir.path() + QStringLiteral("/home/.local/share"); }
QString TestEnvironment::configHome() const { return m_dir.path() + QStringLiteral("/home/.config"); }
QString TestEnvironment::runtimeDir() const { return m_dir.path() + QStringLiteral("/run"); }

void TestEnvironment::set(const char *name, const QString &value)
{
    // Only the first change of a name saves it, so changing it twice still restores the value from
    // before the test.
    if (!m_saved.contains(name))
        m_saved.insert(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
    qputenv(name, QFile::encodeName(value));
}
