#pragma once

#include "SheetActions.h"
#include "StorageFigures.h"

#include "model/AutoLockPreference.h"
#include "model/VaultColor.h"
#include "model/VaultState.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class FolderChooser;
class VaultController;
class VaultManager;
class Workspace;

// The state and rules of a vault's settings sheet, without widgets: the
// appearance written to the record at once, the automatic locking, the
// fingerprint switch, which controls each vault state allows, the storage
// figures, and the work on the image (move, back up, remove, delete, turning
// fingerprint unlock off), one piece at a time. A failed piece of work goes
// to the application alert, also when the sheet has closed meanwhile.
class VaultSettingsForm : public QObject
{
    Q_OBJECT

public:
    using Vault = std::shared_ptr<VaultController>;

    enum class SubSheet { changePassword, enableFingerprint, increaseCapacity };

    struct Environment {
        SheetActions actions;
        // Asks for the folder of a move or a backup.
        FolderChooser *chooser = nullptr;
        // None: the desktop's.
        Workspace *workspace = nullptr;
    };

    // Which controls the vault's state allows (all off while work runs).
    struct Controls {
        bool appearance = true;
        bool autoLock = true;
        bool fingerprint = true;
        bool changePassword = false;
        bool increaseCapacity = false;
        bool move = false;
        bool backUp = false;
        bool showInFileManager = false;
        bool remove = false;
        bool deleteVault = false;
        bool done = true;
        bool operator==(const Controls &) const = default;
    };

    // Copies the record's name, symbol and colour.
    VaultSettingsForm(VaultManager &manager, Vault vault, Environment environment, QObject *parent = nullptr);

    const Vault &vault() const { return m_vault; }
    // What the sheets opened from this one report through.
    const SheetActions &actions() const { return m_environment.actions; }

    // Appearance. The name is kept as typed and committed on Return, when
    // its field loses the focus and on Done; a symbol or colour at once.
    QString name() const { return m_name; }
    void setName(const QString &name);
    QString symbol() const { return m_symbol; }
    void setSymbol(const QString &symbol);
    VaultColor color() const { return m_color; }
    void setColor(VaultColor color);
    // The trimmed name (unless empty), the symbol and the colour into the
    // record, which the manager saves.
    void commit();

    // Automatic locking: the record's choice, and the title of the entry that
    // follows the application's idle time.
    AutoLockPreference autoLock() const;
    void setAutoLock(AutoLockPreference preference);
    QString defaultAutoLockTitle() const;

    // The fingerprint row has its switch while a reader is available (read
    // once when the form is made) or while the vault has it on anyway.
    bool hasFingerprintSwitch() const;
    bool isFingerprintOn() const;
    // On opens the fingerprint sheet and changes nothing yet; off turns it off.
    void setFingerprintOn(bool on);

    std::optional<SubSheet> activeSheet() const { return m_activeSheet; }
    void openSubSheet(SubSheet sheet);
    void subSheetClosed();

    Controls controls() const;
    // The storage card's footer, by the vault's state.
    QString storageFooter() const;
    StorageFigures storageFigures() const;

    // The progress text of the work under way, and the success text of the
    // last work that finished.
    std::optional<QString> working() const { return m_working; }
    std::optional<QString> message() const { return m_message; }

    void showInFileManager();
    // Ask for a folder, then work; nothing when none is chosen.
    void move();
    void backUp();
    // After the user confirmed; success closes the sheet. The manager decides
    // whether the vault's state allows it.
    void remove();
    void deleteVault();

    // What a piece of work ends with: a success text, and whether the sheet
    // closes.
    struct Outcome {
        std::optional<QString> message;
        bool closes = false;
    };
    using Operation = std::function<QCoro::Task<Outcome>(VaultManager &, Vault)>;
    // Shows `progress`, clears the last message and runs `operation`.
    void runWork(const QString &progress, Operation operation, const char *context);

signals:
    void changed();
    // Removed or deleted: the sheet closes.
    void finished();

private:
    static QCoro::Task<> work(QPointer<VaultSettingsForm> self, QPointer<VaultManager> manager, Vault vault,
                              Operation operation, SheetActions actions);
    QCoro::Task<> chooseThenWork(QString prompt, bool backUp);
    void transferImage(const QString &folder, bool backUp);
    void endWork(const std::optional<Outcome> &outcome);
    template <typename T>
    void assign(T &field, const T &value)
    {
        if (field == value)
            return;
        field = value;
        emit changed();
    }

    QPointer<VaultManager> m_manager;
    Vault m_vault;
    Environment m_environment;
    QString m_name;
    QString m_symbol = QStringLiteral("lock.shield");
    VaultColor m_color = VaultColor::blue;
    std::optional<SubSheet> m_activeSheet;
    std::optional<QString> m_working;
    std::optional<QString> m_message;
};
