/*
 * Opens URLs through QDesktopServices and reveals files by asking the D-Bus file manager to
 * ShowItems, falling back to opening the folder of the first item when the bus is down or the call
 * fails. The bus is chosen on the first reveal and kept in m_bus. Workspace::system returns one
 * shared instance of this class.
 */
#include "platform/DesktopWorkspace.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QStringList>

namespace {
void openFolderOf(const QUrl &url)
{
    // The folder containing the local file, e.g. /home/a/x.img opens /home/a.
    const QString folder = QFileInfo(url.toLocalFile()).absolutePath();
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}
} // namespace

DesktopWorkspace::DesktopWorkspace(QDBusConnection bus)
    : m_bus(std::move(bus))
{
}

void DesktopWorkspace::openURL(const QUrl &url)
{
    QDesktopServices::openUrl(url);
}

void DesktopWorkspace::activateFileViewerSelectingURLs(const QList<QUrl> &urls)
{
    // An empty list shows nothing and opens no folder.
    if (urls.isEmpty())
        return;
    const QUrl first = urls.first();
    // Only a default-constructed instance reaches this; a bus given to the constructor is kept as
    // it is.
    if (!m_bus)
        m_bus = QDBusConnection::sessionBus();
    if (!m_bus->isConnected()) {
        openFolderOf(first);
        return;
    }

    QStringList uris;
    uris.reserve(urls.size());
    // Encoded form, as ShowItems takes URIs: a space in a path becomes %20.
    for (const QUrl &url : urls)
        uris.append(QString::fromUtf8(url.toEncoded()));

    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(fileManagerService),
                                                       QString::fromLatin1(fileManagerPath),
                                                       QString::fromLatin1(fileManagerInterface),
                                                       QStringLiteral("ShowItems"));
    // The second argument, the startup id, is left empty.
    call << uris << QString();
    // Asynchronous, so that a file manager that is slow to start never blocks
    // the main thread; the folder opens only when the call fails.
    auto *watcher = new QDBusPendingCallWatcher(m_bus->asyncCall(call), QCoreApplication::instance());
    // The first URL is captured by value because the list may be gone when the reply comes; the
    // watcher deletes itself on either outcome.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [first](QDBusPendingCallWatcher *self) {
        if (self->isError())
            openFolderOf(first);
        self->deleteLater();
    });
}

// Built on the first call and shared for the life of the process.
Workspace &Workspace::system()
{
    static DesktopWorkspace instance;
    return instance;
}
