#pragma once

#include "AppModel.h"

#include "platform/Clock.h"

#include <QObject>
#include <QPointer>

#include <chrono>

#include <QMessageBox>
#include <QWidget>
class ShutdownInhibitor;

// Decides whether the application may end, and locks the vaults first when
// the settings ask for it. Every way of quitting comes here: the Quit
// command, the tray's Quit, the end of the session, the system's signals and
// a coming shutdown. When the decision is to quit, `quitDecided` is emitted
// (the application then exits); a cancelled quit leaves everything running.
//
// A quit never cuts off work that would leave a vault half done: it first
// waits for creations, unlocks, locks and operations in progress (password
// changes, capacity, fingerprint) to end, then locks (with lock on exit),
// looks again, and only then quits or asks. The user is asked only when a
// vault stayed unlocked or busy; a request from the system never asks.
//
// While a vault is unlocked and the settings lock on exit, a coming shutdown
// is held back until the vaults are locked.
class QuitController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isDeciding READ isDeciding NOTIFY isDecidingChanged)

public:
    enum class Source {
        // The user asked: a vault that stays unlocked is worth a question.
        user,
        // The session ends or the system stops us: nobody can answer.
        system,
    };

    static constexpr std::chrono::seconds defaultSettleLimit{30};
    static constexpr std::chrono::milliseconds pollInterval{100};

    QuitController(AppModel &model, Clock &clock, QObject *parent = nullptr);
    ~QuitController() override;

    // How long a quit waits for busy vaults before it asks (or, for the
    // system, gives up waiting).
    void setSettleLimit(std::chrono::milliseconds limit) { m_settleLimit = limit; }
    // The window the question is modal to.
    void setAlertParent(QWidget *parent) { m_alertParent = parent; }
    // Held while a vault is unlocked and lock on exit is on; its shutdown
    // announcement quits as the system would.
    void setShutdownInhibitor(ShutdownInhibitor *inhibitor);

    // Starts the decision unless one is under way. A request of the system
    // while the user is being asked answers the question with quit.
    void requestQuit(Source source);
    bool isDeciding() const { return m_deciding; }
    // The question while it is shown.
    QMessageBox *alert() const { return m_alert; }

    // Creating, unlocking, locking, with an operation in progress or its
    // image being moved or backed up; with lock on exit off, unlocking and
    // locking do not count.
    static bool isUnsettled(const VaultManager &vaults, const VaultManager::Vault &vault, bool lockOnExit);
    // The question's informative text.
    static QString alertText(const QList<VaultManager::Vault> &inUse, const QList<VaultManager::Vault> &busy);

signals:
    void quitDecided();
    void quitCancelled();
    void isDecidingChanged();

private:
    QCoro::Task<> decide(Source source);
    QCoro::Task<bool> ask(QList<VaultManager::Vault> inUse, QList<VaultManager::Vault> busy);
    void setDeciding(bool deciding);
    void updateInhibitor();

    AppModel &m_model;
    Clock &m_clock;
    std::chrono::milliseconds m_settleLimit = defaultSettleLimit;
    QPointer<QWidget> m_alertParent;
    ShutdownInhibitor *m_inhibitor = nullptr;
    bool m_deciding = false;
    bool m_systemAsked = false;
    QPointer<QMessageBox> m_alert;
};
