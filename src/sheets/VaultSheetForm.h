#pragma once

#include "SheetActions.h"

#include "services/SecretBytes.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class VaultController;
class VaultManager;

// What the sheets that end in one vault operation share: the vault, the
// error of the last attempt, the working flag, and where a failure goes.
// While the sheet is shown a failure shows in it; once it has been
// dismissed (the work goes on) the failure goes to the application alert,
// and the form is no longer touched.
class VaultSheetForm : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool working READ isWorking NOTIFY changed)

public:
    using Vault = std::shared_ptr<VaultController>;

    VaultSheetForm(VaultManager &manager, Vault vault, SheetActions actions, QObject *parent = nullptr);

    const Vault &vault() const { return m_vault; }
    bool isWorking() const { return m_working; }
    // The last attempt's failure; it goes once the user types again.
    std::optional<QString> error() const { return m_error; }
    bool isDismissed() const { return m_dismissed; }
    // The sheet has closed; work under way reports to the application alert.
    void dismiss();

signals:
    void changed();
    // The operation succeeded: the sheet closes.
    void finished();

protected:
    // What the user types for the next attempt: the last one's failure,
    // which no longer describes it, goes.
    template <typename T>
    void assignTyped(T &field, const T &value)
    {
        if (field == value)
            return;
        field = value;
        m_error.reset();
        emit changed();
    }
    // Marks the form working and starts `operation` (given the manager and
    // the vault); its outcome ends the work.
    using Operation = std::function<QCoro::Task<>(VaultManager &, Vault)>;
    void start(Operation operation, const char *context);
    QPointer<VaultManager> manager() const { return m_manager; }

private:
    static QCoro::Task<> run(QPointer<VaultSheetForm> self, QPointer<VaultManager> manager, Vault vault,
                             Operation operation, SheetActions actions);
    void end(std::optional<QString> failure);

    QPointer<VaultManager> m_manager;
    Vault m_vault;
    SheetActions m_actions;
    bool m_working = false;
    bool m_dismissed = false;
    std::optional<QString> m_error;
};
