/*
 * Tests DesktopWorkspace against a private dbus-daemon started once per run, so a test either
 * registers a fake file manager on that bus or leaves the bus without one. initTestCase writes a
 * bus config and reads the daemon's address from its first line of output. connect opens a
 * uniquely named connection on each call, and cleanup disconnects every name recorded. init routes
 * file URLs opened through QDesktopServices to UrlRecorder, so opened files and folders are
 * recorded rather than launched. The tests check that a reveal reaches the fake's ShowItems, falls
 * back to opening a folder when no file manager or no bus is there, and does nothing for an empty
 * list.
 */
#include "platform/DesktopWorkspace.h"

#include <QDBusConnection>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {
// A file manager on the private bus that records what it was asked to show.
class FakeFileManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // Each ShowItems call appends one list, so shown.size() counts calls, and startupIds stays
    // index-aligned with it.
    QList<QStringList> shown;
    QStringList startupIds;
public slots:
    // Exported through ExportAllSlots, so this slot's name and argument types form the D-Bus
    // method the workspace calls.
    void ShowItems(const QStringList &uris, const QString &startupId)
    {
        shown.append(uris);
        startupIds.append(startupId);
    }
};

// Stands in for the desktop's URL opener (QDesktopServices hands file URLs here).
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // The slot must be named "open" because init registers it under that name with setUrlHandler.
    void open(const QUrl &url) { urls.append(url); }
};
} // namespace

class tst_DesktopWorkspace : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void openURLHandsTheFileToTheDesktop();
    void revealAsksTheFileManager();
    void revealOpensTheFolderWithoutFileManager();
    void revealOpensTheFolderWithoutBus();
    void revealOfNothingDoesNothing();

private:
    QDBusConnection connect(const QString &name);

    // Holds bus.conf and the daemon's listening socket for the whole run.
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    UrlRecorder m_opener;
    // Never reset, so connection names also differ across tests.
    int m_connections = 0;
    QStringList m_names;
};

void tst_DesktopWorkspace::initTestCase()
{
    // A private bus without service activation, so no real file manager starts.
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // %1 becomes the temporary directory, so the daemon listens on a socket inside it; the policy
    // lets any connection own any name, which the fake file manager needs in order to register its
    // service.
    file.write(QStringLiteral(
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:dir=%1</listen><auth>EXTERNAL</auth>"
                   "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                   "</busconfig>\n")
                   .arg(m_dir.path())
                   .toUtf8());
    file.close();
    // --nofork keeps the daemon as the child process that kill can stop, and --print-address=1
    // writes its address to stdout, where it is read below.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    // A skip in initTestCase skips every test in the class.
    if (!m_daemon.waitForStarted())
        QSKIP("dbus-daemon is not installed");
    // The address line can arrive after the process has started, so this waits until a whole line
    // can be read.
    QTRY_VERIFY(m_daemon.canReadLine());
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    QVERIFY(!m_address.isEmpty());
}

void tst_DesktopWorkspace::cleanupTestCase()
{
    m_daemon.kill();
    m_daemon.waitForFinished();
}

void tst_DesktopWorkspace::init()
{
    m_opener.urls.clear();
    // From here on, every file URL opened through QDesktopServices calls m_opener.open.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_opener, "open");
}

void tst_DesktopWorkspace::cleanup()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    // Private connections must be closed before their last reference goes.
    for (const QString &name : std::as_const(m_names))
        QDBusConnection::disconnectFromBus(name);
    m_names.clear();
}

QDBusConnection tst_DesktopWorkspace::connect(const QString &name)
{
    // The first call with "client" yields "client1", and a following call with "filemanager"
    // yields "filemanager2"; cleanup disconnects each recorded name.
    m_names.append(name + QString::number(++m_connections));
    return QDBusConnection::connectToBus(m_address, m_names.last());
}

void tst_DesktopWorkspace::openURLHandsTheFileToTheDesktop()
{
    DesktopWorkspace workspace(connect(QStringLiteral("client")));
    const QUrl url = QUrl::fromLocalFile(QStringLiteral("/vault/Report 2.pdf"));
    workspace.openURL(url);
    QCOMPARE(m_opener.urls, QList<QUrl>{url});
}

void tst_DesktopWorkspace::revealAsksTheFileManager()
{
    QDBusConnection service = connect(QStringLiteral("filemanager"));
    QVERIFY(service.isConnected());
    FakeFileManager manager;
    // Uses the path and service name that DesktopWorkspace exposes, so the fake sits exactly where
    // the workspace looks.
    QVERIFY(service.registerObject(QString::fromLatin1(DesktopWorkspace::fileManagerPath), &manager,
                                   QDBusConnection::ExportAllSlots));
    QVERIFY(service.registerService(QString::fromLatin1(DesktopWorkspace::fileManagerService)));

    DesktopWorkspace workspace(connect(QStringLiteral("client")));
    const QList<QUrl> urls = {QUrl::fromLocalFile(QStringLiteral("/vault/a b.txt")),
                              QUrl::fromLocalFile(QStringLiteral("/vault/sub/ä.txt"))};
    workspace.activateFileViewerSelectingURLs(urls);
    // QTRY keeps the event loop running, which is when the fake's slot receives the incoming call.
    QTRY_COMPARE(manager.shown.size(), 1);
    // The URIs arrive percent-encoded: the space becomes %20 and ä becomes its UTF-8 bytes %C3%A4.
    QCOMPARE(manager.shown.first(),
             (QStringList{QStringLiteral("file:///vault/a%20b.txt"), QStringLiteral("file:///vault/sub/%C3%A4.txt")}));
    QCOMPARE(manager.startupIds.first(), QString());

    // Removes the file manager again so that later tests find none on the bus.
    service.unregisterService(QString::fromLatin1(DesktopWorkspace::fileManagerService));
    service.unregisterObject(QString::fromLatin1(DesktopWorkspace::fileManagerPath));
}

void tst_DesktopWorkspace::revealOpensTheFolderWithoutFileManager()
{
    DesktopWorkspace workspace(connect(QStringLiteral("client")));
    workspace.activateFileViewerSelectingURLs({QUrl::fromLocalFile(QStringLiteral("/vault/sub/a.txt")),
                                               QUrl::fromLocalFile(QStringLiteral("/vault/b.txt"))});
    // Only the folder of the first URL, /vault/sub, is opened; /vault from the second URL is not.
    QTRY_COMPARE(m_opener.urls, QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/vault/sub"))});
}

void tst_DesktopWorkspace::revealOpensTheFolderWithoutBus()
{
    // Recorded so that cleanup also disconnects this connection, which never reached a bus.
    m_names.append(QStringLiteral("nobus"));
    DesktopWorkspace workspace(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), m_names.last()));
    workspace.activateFileViewerSelectingURLs({QUrl::fromLocalFile(QStringLiteral("/vault/a.txt"))});
    // A plain QCOMPARE, with no QTRY: without a bus, the folder is already opened by the time the
    // call returns.
    QCOMPARE(m_opener.urls, QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/vault"))});
}

void tst_DesktopWorkspace::revealOfNothingDoesNothing()
{
    DesktopWorkspace workspace(connect(QStringLiteral("client")));
    workspace.activateFileViewerSelectingURLs({});
    QVERIFY(m_opener.urls.isEmpty());
}

QTEST_GUILESS_MAIN(tst_DesktopWorkspace)
#include "tst_DesktopWorkspace.moc"
