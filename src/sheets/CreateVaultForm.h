#pragma once

#include "CapacityPreset.h"
#include "SheetActions.h"

#include "model/VaultColor.h"
#include "vaults/CreateVaultRequest.h"
#include "services/SecretBytes.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class VaultManager;

// The state and rules of the "New Vault" sheet, without widgets. Creating
// runs: the folder (with its parents), the vault, its selection, the
// sheet's dismissal (`finished`), then the unlock with the same password.
class CreateVaultForm : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
    Q_PROPERTY(QString confirmation READ confirmation WRITE setConfirmation NOTIFY changed)
    Q_PROPERTY(bool isCreating READ isCreating NOTIFY changed)
    Q_PROPERTY(bool canCreate READ canCreate NOTIFY changed)

public:
    struct Environment {
        SheetActions actions;
        // Whether a folder is on a network or cloud file system; none: the mount table.
        std::function<QCoro::Task<bool>(QString folder)> isCloudLocation;
    };

    CreateVaultForm(VaultManager &manager, Environment environment, QObject *parent = nullptr);

    QString name() const { return m_name; }
    void setName(const QString &name);
    QString symbol() const { return m_symbol; }
    void setSymbol(const QString &symbol);
    VaultColor color() const { return m_color; }
    void setColor(VaultColor color);
    QString password() const { return m_password; }
    void setPassword(const QString &password);
    QString confirmation() const { return m_confirmation; }
    void setConfirmation(const QString &confirmation);
    CapacityPreset preset() const { return m_preset; }
    void setPreset(CapacityPreset preset);
    double customGigabytes() const { return m_customGigabytes; }
    void setCustomGigabytes(double gigabytes);
    // The folder that will hold the image: the settings' default, else ~/Vaults.
    QString location() const { return m_location; }
    void setLocation(const QString &folder);
    bool enableFingerprint() const { return m_enableFingerprint; }
    void setEnableFingerprint(bool enable);

    // The vault manager's reading, which the form asks for once when it is
    // made (off the main thread) and follows while it is open.
    bool isFingerprintAvailable() const;
    bool isCloudLocation() const { return m_cloudLocation; }

    bool isCreating() const { return m_isCreating; }
    std::optional<QString> errorMessage() const { return m_errorMessage; }

    // The size asked for; none when the typed size has no byte count.
    std::optional<qint64> capacityBytes() const;
    // Below 0.1 GB: "At least 0.1 GB".
    bool isCapacityTooSmall() const;
    std::optional<QString> passwordMessage() const;
    bool canCreate() const;
    // While creating the sheet stays open.
    bool canDismiss() const { return !m_isCreating; }

    // What a creation would ask for now. Fingerprint unlock only with a reader.
    CreateVaultRequest request() const;

    // Starts creating when canCreate(); returns at once.
    void create();

signals:
    void changed();
    // The vault is made and selected: the sheet closes now, before the unlock.
    void finished();

private:
    static QCoro::Task<> perform(QPointer<CreateVaultForm> self, QPointer<VaultManager> manager,
                                 CreateVaultRequest request, SecretPtr secret, SheetActions actions);
    QCoro::Task<> checkLocation(QString folder);
    template <typename T>
    void assign(T &field, const T &value);
    void endCreating(std::optional<QString> error);

    QPointer<VaultManager> m_manager;
    Environment m_environment;
    QString m_name;
    QString m_symbol = QStringLiteral("lock.shield");
    VaultColor m_color = VaultColor::blue;
    QString m_password;
    QString m_confirmation;
    CapacityPreset m_preset = CapacityPreset::gb10;
    double m_customGigabytes = 20.0;
    QString m_location;
    bool m_enableFingerprint = false;
    bool m_cloudLocation = false;
    bool m_isCreating = false;
    std::optional<QString> m_errorMessage;
};
