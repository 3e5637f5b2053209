#include "platform/XdgAutostart.h"

#include "support/TestEnvironment.h"

// GLib names a struct member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gdesktopappinfo.h>
#pragma pop_macro("signals")

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

namespace {
const QByteArray plainEntry = "[Desktop Entry]\nType=Application\nName=Ostrim Vault\nExec=/usr/bin/ostrim-vault\n";

enum class Shape { none, starts, hidden };

// The desktop's own reading of an entry: GLib's key file, as the session
// starters read autostart folders.
Shape shapeOf(const QString &path)
{
    if (!QFileInfo::exists(path))
        return Shape::none;
    GKeyFile *file = g_key_file_new();
    const bool loaded = g_key_file_load_from_file(file, QFile::encodeName(path).constData(), G_KEY_FILE_NONE, nullptr);
    const bool hidden = g_key_file_get_boolean(file, "Desktop Entry", "Hidden", nullptr);
    GError *error = nullptr;
    const bool gnomeEnabled = g_key_file_get_boolean(file, "Desktop Entry", "X-GNOME-Autostart-enabled", &error);
    const bool disabled = !error && !gnomeEnabled;
    if (error)
        g_error_free(error);
    g_key_file_free(file);
    if (!loaded)
        return Shape::none;
    return hidden || disabled ? Shape::hidden : Shape::starts;
}

void write(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
}
} // namespace

Q_DECLARE_METATYPE(Shape)

class tst_XdgAutostart : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestEnvironment> environment;

    QString systemDir() const { return environment->root() + QStringLiteral("/xdg"); }
    QString systemEntry() const { return systemDir() + QStringLiteral("/autostart/ostrim-vault.desktop"); }

    XdgAutostart autostart(const QString &executable = QStringLiteral("/opt/Ostrim Vault/ostrim-vault")) const
    {
        return XdgAutostart({QStringLiteral("ostrim-vault"), QStringLiteral("Ostrim Vault"), executable,
                             QStringLiteral("ostrim-vault")},
                            environment->configHome(), {environment->root() + QStringLiteral("/empty"), systemDir()});
    }

private slots:
    void init() { environment = std::make_unique<TestEnvironment>(); }
    void cleanup() { environment.reset(); }

    // The state is read as the desktop reads it: the user's entry, else the
    // system's, and neither hidden nor turned off for GNOME.
    void readsTheStateTheDesktopSees_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("system");
        QTest::addColumn<bool>("enabled");
        const QByteArray none;
        QTest::addRow("no entry") << none << none << false;
        QTest::addRow("own entry") << plainEntry << none << true;
        QTest::addRow("own entry hidden") << plainEntry + "Hidden=true\n" << none << false;
        QTest::addRow("own entry hidden, spaced") << plainEntry + "Hidden = true\n" << none << false;
        QTest::addRow("own entry off for GNOME") << plainEntry + "X-GNOME-Autostart-enabled=false\n" << none << false;
        QTest::addRow("own entry hidden as 1") << plainEntry + "Hidden=1\n" << none << false;
        QTest::addRow("own entry off for GNOME as 0") << plainEntry + "X-GNOME-Autostart-enabled=0\n" << none << false;
        QTest::addRow("Hidden=false") << plainEntry + "Hidden=false\n" << none << true;
        QTest::addRow("on for GNOME") << plainEntry + "X-GNOME-Autostart-enabled=true\n" << none << true;
        QTest::addRow("Hidden in another group")
            << plainEntry + "\n[Desktop Action New]\nName=New\nHidden=true\n" << none << true;
        QTest::addRow("system entry only") << none << plainEntry << true;
        QTest::addRow("system entry hidden by own") << plainEntry + "Hidden=true\n" << plainEntry << false;
        QTest::addRow("own entry over a hidden system entry") << plainEntry << plainEntry + "Hidden=true\n" << true;
    }
    void readsTheStateTheDesktopSees()
    {
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, system);
        QFETCH(bool, enabled);
        XdgAutostart item = autostart();
        if (!user.isEmpty())
            write(item.userEntryPath(), user);
        if (!system.isEmpty())
            write(systemEntry(), system);
        QCOMPARE(QCoro::waitFor(item.isEnabled()), enabled);
    }

    // Turning on and off from every starting point: what the user's folder
    // then holds (as GLib reads it) and what is read back.
    void switching_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<bool>("systemEntry");
        QTest::addColumn<bool>("on");
        QTest::addColumn<Shape>("userAfter");
        const QByteArray none;
        QTest::addRow("on") << none << false << true << Shape::starts;
        QTest::addRow("on over an entry off for GNOME")
            << plainEntry + "X-GNOME-Autostart-enabled=false\n" << false << true << Shape::starts;
        QTest::addRow("on over a hidden system entry") << plainEntry + "Hidden=true\n" << true << true << Shape::starts;
        QTest::addRow("off") << plainEntry << false << false << Shape::none;
        QTest::addRow("off, nothing there") << none << false << false << Shape::none;
        QTest::addRow("off with a system entry") << none << true << false << Shape::hidden;
        QTest::addRow("off with a system entry and an own one") << plainEntry << true << false << Shape::hidden;
    }
    void switching()
    {
        QFETCH(QByteArray, user);
        QFETCH(bool, systemEntry);
        QFETCH(bool, on);
        QFETCH(Shape, userAfter);
        XdgAutostart item = autostart();
        if (!user.isEmpty())
            write(item.userEntryPath(), user);
        if (systemEntry)
            write(this->systemEntry(), plainEntry);

        QCOMPARE(QCoro::waitFor(item.setEnabled(on)), std::nullopt);
        QCOMPARE(shapeOf(item.userEntryPath()), userAfter);
        QCOMPARE(QCoro::waitFor(item.isEnabled()), on);
        // The system's entry is never touched.
        if (systemEntry)
            QCOMPARE(shapeOf(this->systemEntry()), Shape::starts);
    }

    // A folder that cannot hold the entry: the reason comes back and the
    // state stays as it was.
    void failedWriteTellsWhy_data()
    {
        QTest::addColumn<bool>("systemEntry");
        QTest::addColumn<bool>("on");
        QTest::addColumn<QString>("reason");
        QTest::addRow("on") << false << true << "The autostart entry couldn’t be saved. Not a directory";
        QTest::addRow("off with a system entry") << true << false << "The autostart entry couldn’t be saved. Not a directory";
        QTest::addRow("off") << false << false << "The autostart entry couldn’t be removed. Is a directory";
    }
    void failedWriteTellsWhy()
    {
        QFETCH(bool, systemEntry);
        QFETCH(bool, on);
        QFETCH(QString, reason);
        XdgAutostart item = autostart();
        if (systemEntry)
            write(this->systemEntry(), plainEntry);
        // What even root cannot replace: a file where the folder should be,
        // or a folder with something in it where the entry should be.
        if (on || systemEntry)
            write(environment->configHome() + QStringLiteral("/autostart"), "not a folder");
        else
            write(item.userEntryPath() + QStringLiteral("/inside"), "");
        const bool before = QCoro::waitFor(item.isEnabled());

        const std::optional<QString> failure = QCoro::waitFor(item.setEnabled(on));
        QCOMPARE(failure, std::optional<QString>(reason));
        QCOMPARE(QCoro::waitFor(item.isEnabled()), before);
    }

    // The desktop runs the entry's Exec line: a path with the characters the
    // format reserves still starts exactly that program. (GLib looks for the
    // program before it expands field codes, so no launcher of it could start
    // a path with "%" in it, however written.)
    void theDesktopStartsTheProgram()
    {
        const QString folder = environment->root() + QStringLiteral("/odd \"dir\" $HOME `id` back\\slash \\\"q\\\" 'q' #;&|");
        QVERIFY(QDir().mkpath(folder));
        const QString program = folder + QStringLiteral("/ostrim vault");
        const QString record = environment->root() + QStringLiteral("/started");
        write(program, "#!/bin/sh\nprintf '%s' \"$0\" > '" + QFile::encodeName(record) + "'\n");
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        XdgAutostart item = autostart(program);
        QCOMPARE(QCoro::waitFor(item.setEnabled(true)), std::nullopt);
        GDesktopAppInfo *info = g_desktop_app_info_new_from_filename(QFile::encodeName(item.userEntryPath()).constData());
        QVERIFY(info);
        GError *error = nullptr;
        const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
        g_object_unref(info);
        if (error) {
            const QString message = QString::fromUtf8(error->message);
            g_error_free(error);
            QFAIL(qPrintable(message));
        }
        QVERIFY(launched);
        QFile started(record);
        QTRY_VERIFY(started.exists() && started.size() > 0);
        QVERIFY(started.open(QIODevice::ReadOnly));
        QCOMPARE(QFile::decodeName(started.readAll()), program);
    }

    // The folders come from the environment, with the defaults of the
    // base directory specification for unset or relative values.
    void foldersFromTheEnvironment_data()
    {
        QTest::addColumn<QString>("configHome");
        QTest::addColumn<QString>("configDirs");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("system");
        QTest::addRow("set") << "$ROOT/config" << "$ROOT/a:$ROOT/b" << "$ROOT/config/autostart/ostrim-vault.desktop"
                             << "$ROOT/b/autostart/ostrim-vault.desktop";
        // The system's default folder is not looked at here: it is the real one.
        QTest::addRow("unset") << "" << "" << "$HOME/.config/autostart/ostrim-vault.desktop" << "";
        QTest::addRow("relative") << "config" << "a:b" << "$HOME/.config/autostart/ostrim-vault.desktop" << "";
    }
    void foldersFromTheEnvironment()
    {
        QFETCH(QString, configHome);
        QFETCH(QString, configDirs);
        QFETCH(QString, entry);
        QFETCH(QString, system);
        const auto expand = [this](QString text) {
            return text.replace(QStringLiteral("$ROOT"), environment->root())
                .replace(QStringLiteral("$HOME"), environment->home());
        };
        const QByteArray savedDirs = qgetenv("XDG_CONFIG_DIRS");
        const bool hadDirs = qEnvironmentVariableIsSet("XDG_CONFIG_DIRS");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(expand(configHome)));
        qputenv("XDG_CONFIG_DIRS", QFile::encodeName(expand(configDirs)));
        // Only the second system folder has an entry: the first that has one counts.
        if (!system.isEmpty())
            write(expand(system), plainEntry);

        const XdgAutostart item = XdgAutostart::forUser({QStringLiteral("ostrim-vault"), QStringLiteral("Ostrim Vault"),
                                                         QStringLiteral("/bin/true"), QString()});
        if (hadDirs)
            qputenv("XDG_CONFIG_DIRS", savedDirs);
        else
            qunsetenv("XDG_CONFIG_DIRS");
        QCOMPARE(item.userEntryPath(), expand(entry));
        if (!system.isEmpty())
            QCOMPARE(item.systemEntryPath(), expand(system));
    }
};

QTEST_GUILESS_MAIN(tst_XdgAutostart)
#include "tst_XdgAutostart.moc"
