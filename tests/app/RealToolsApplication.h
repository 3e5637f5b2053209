#pragma once

// The whole application in this process, as main() builds it, but on the
// stand-in disk image tools of this build tree (a state folder of the test's
// own, the fastest key derivation), with its own HOME and XDG folders, an
// in-memory keyring, a fingerprint reader that is not there, no system
// events and a desktop that records what it is asked to open. Whatever it
// left attached is ejected when it goes.

#include "AppFixture.h"

#include "support/RecordingWorkspace.h"
#include "support/TestEnvironment.h"
#include "tools/ToolHarness.h"

#include "app/Application.h"
#include "browser/FileService.h"
#include "platform/InMemoryKeychain.h"
#include "platform/ScriptedBiometry.h"
#include "services/DiskImageService.h"
#include "services/KeychainService.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QtTest>

#include <memory>

struct RealToolsApplication {
    // Why the road cannot run here, or an empty text when it can.
    static QString unavailableReason()
    {
        const QString reason = ToolHarness::unavailableReason();
        if (!reason.isEmpty())
            return reason;
        for (const QString &tool : {QStringLiteral("diskutil"), QStringLiteral("hdiutil")}) {
            if (!QFileInfo::exists(ToolHarness::toolPath(tool)))
                return QStringLiteral("the stand-in disk image tools are not built");
        }
        return {};
    }

    TestEnvironment environment;
    ToolHarness tools;
    InMemoryKeychain keychain;
    ScriptedBiometry biometry;
    RecordingWorkspace workspace;
    ScriptedPanels panels;
    std::unique_ptr<Application> app;

    RealToolsApplication()
    {
        AppDelegate::Parts parts;
        parts.repository = VaultRepository(environment.dataHome() + QStringLiteral("/Vault"));
        parts.disk = std::make_shared<DiskImageService>(tools.runner(), false);
        parts.environment.keychain = KeychainService(keychain, biometry);
        parts.environment.biometry = &biometry;
        parts.environment.browser.workspace = &workspace;
        parts.environment.browser.files = FileService::systemEnvironment();
        parts.events = std::make_unique<SystemEventMonitor>(SystemEventMonitor::Sources{});
        parts.idleSeconds = std::make_shared<FakeIdleTimeSource>(0);
        parts.clock = &Clock::system();
        parts.model.panels = &panels;
        parts.model.makeDiskMonitor = [](DiskMonitor::Handler handler) {
            return std::make_unique<DiskMonitor>(std::move(handler), nullptr);
        };
        parts.biometry = &biometry;
        app = std::make_unique<Application>(std::move(parts), Application::Integration{});
    }

    ~RealToolsApplication()
    {
        // Windows and vaults go first, then the tools eject what is left.
        for (QWidget *window : QApplication::topLevelWidgets())
            if (window->isVisible())
                window->close();
        app.reset();
        VaultFixture::settle();
    }
};

// Finding what the user sees.
namespace Screen {

// The first shown widget of type T below `root` (or `root` itself).
template<class T>
T *shown(QWidget *root)
{
    if (!root)
        return nullptr;
    if (auto *self = qobject_cast<T *>(root); self && self->isVisible())
        return self;
    for (T *candidate : root->findChildren<T *>())
        if (candidate->isVisible())
            return candidate;
    return nullptr;
}

// The first shown top-level window of type T.
template<class T>
T *shownWindow()
{
    for (QWidget *window : QApplication::topLevelWidgets())
        if (T *found = qobject_cast<T *>(window); found && found->isVisible())
            return found;
    return nullptr;
}

// A shown button below `root` labelled `text` (by its text or its accessible name).
inline QAbstractButton *button(QWidget *root, const QString &text)
{
    if (!root)
        return nullptr;
    for (QAbstractButton *candidate : root->findChildren<QAbstractButton *>())
        if (candidate->isVisible() && (candidate->text() == text || candidate->accessibleName() == text))
            return candidate;
    return nullptr;
}

// A shown label below `root` reading `text`.
inline QLabel *label(QWidget *root, const QString &text)
{
    if (!root)
        return nullptr;
    for (QLabel *candidate : root->findChildren<QLabel *>())
        if (candidate->isVisible() && candidate->text() == text)
            return candidate;
    return nullptr;
}

// A shown field below `root` with this accessible name.
inline QLineEdit *field(QWidget *root, const QString &accessibleName)
{
    if (!root)
        return nullptr;
    for (QLineEdit *candidate : root->findChildren<QLineEdit *>())
        if (candidate->isVisible() && candidate->accessibleName() == accessibleName)
            return candidate;
    return nullptr;
}

// Clicks into a field and types, as the user would.
inline void type(QLineEdit *field, const QString &text)
{
    QTest::mouseClick(field, Qt::LeftButton, Qt::NoModifier, field->rect().center());
    field->setFocus(Qt::MouseFocusReason);
    QTest::keyClicks(field, text);
}

// Drops `urls` (text/uri-list, copy or move offered, as a file manager
// does) at the middle of `target`: the widget under that point gets the
// drag first and it travels up to the one that takes drops, as in a real drop.
inline bool drop(QWidget *target, const QList<QUrl> &urls)
{
    QWidget *window = target->window();
    const QPoint inWindow = target->mapTo(window, target->rect().center());
    QWidget *under = window->childAt(inWindow);
    if (!under)
        under = target;
    const QPoint point = under->mapFrom(window, inWindow);
    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(point, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(under, &enter);
    if (!enter.isAccepted())
        return false;
    QDropEvent dropped(point, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(under, &dropped);
    return dropped.isAccepted() && dropped.dropAction() == Qt::CopyAction;
}

} // namespace Screen
