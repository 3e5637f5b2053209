/*
 * Fills the production Parts from the system's shared services. The constructor wires them into a
 * VaultManager, an AutoLockManager and the AppModel that owns both. The model and the automatic
 * locking share the vault manager. The delegate keeps only the panels, the login item, the clock
 * and the biometry pointer, which the windows use.
 */
#include "AppDelegate.h"

#include "Panels.h"

#include "browser/FileService.h"
#include "platform/Biometry.h"
#include "platform/Bookmarks.h"
#include "platform/GuiApplicationActivity.h"
#include "platform/Keychain.h"
#include "platform/Workspace.h"
#include "platform/XdgAutostart.h"
#include "services/DiskImageService.h"
#include "services/DiskMonitor.h"
#include "services/KeychainService.h"
#include "vaults/AutoLockManager.h"

#include <QCoreApplication>

AppDelegate::Parts AppDelegate::systemParts()
{
    Parts parts;
    parts.repository = VaultRepository(VaultRepository::defaultDirectory());
    // The one service of the process; its first use makes the process ignore SIGPIPE.
    DiskImageService &disk = DiskImageService::shared();
    // An aliasing shared_ptr with an empty owner: it points at the shared service without owning
    // it, so releasing it never deletes that service.
    parts.disk = std::shared_ptr<DiskImages>(std::shared_ptr<DiskImages>(), &disk);
    parts.biometry = &Biometry::system();
    parts.environment.keychain = KeychainService(Keychain::system(), Biometry::system());
    parts.environment.biometry = &Biometry::system();
    // One watcher of the application's state for the vaults and the automatic locking.
    auto activity = std::make_shared<GuiApplicationActivity>();
    parts.environment.activation = activity;
    parts.environment.bookmarks = &Bookmarks::system();
    parts.environment.clock = &Clock::system();
    parts.environment.browser.workspace = &Workspace::system();
    parts.environment.browser.clock = &Clock::system();
    parts.environment.browser.files = FileService::systemEnvironment();
    SystemEventMonitor::Sources sources = SystemEventMonitor::Sources::system();
    sources.application = std::move(activity);
    parts.events = std::make_unique<SystemEventMonitor>(std::move(sources));
    parts.idleSeconds = AutoLockManager::defaultIdleSeconds();
    parts.clock = &Clock::system();
    parts.panels = std::make_shared<DialogPanels>();
    // The model gets a raw pointer, while the shared_ptr that moves into the delegate keeps the
    // panels alive.
    parts.model.panels = parts.panels.get();
    // The desktop file's name, as the installed entry and the window use it.
    parts.loginItem = std::make_shared<XdgAutostart>(XdgAutostart::forUser(
        {QStringLiteral("ostrim-vault"), QStringLiteral("Ostrim Vault"), QCoreApplication::applicationFilePath(),
         QStringLiteral("ostrim-vault")}));
    parts.model.makeDiskMonitor = [](DiskMonitor::Handler handler) {
        return std::make_unique<DiskMonitor>(std::move(handler));
    };
    return parts;
}

AppDelegate::AppDelegate(Parts parts, QObject *parent)
    : QObject(parent)
    , m_panels(std::move(parts.panels))
    , m_loginItem(std::move(parts.loginItem))
    , m_clock(parts.clock ? parts.clock : &Clock::system())
    , m_biometry(parts.biometry)
{
    auto vaults = std::make_shared<VaultManager>(std::move(parts.repository), std::move(parts.disk),
                                                 std::move(parts.environment));
    auto autoLock = std::make_unique<AutoLockManager>(vaults, std::move(parts.events), std::move(parts.idleSeconds),
                                                      m_clock);
    // vaults moves into the model only here, after it was passed by name to the automatic locking.
    m_model = std::make_unique<AppModel>(std::move(vaults), std::move(autoLock), std::move(parts.model));
}

AppDelegate::~AppDelegate() = default;
