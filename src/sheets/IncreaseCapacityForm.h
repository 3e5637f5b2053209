#pragma once

#include "VaultSheetForm.h"

// The "Increase Capacity" sheet without widgets: a new size, strictly larger
// than the vault's, and the vault's password. It offers twice the current
// size, worked out once when the form is made.
class IncreaseCapacityForm : public VaultSheetForm
{
    Q_OBJECT

public:
    IncreaseCapacityForm(VaultManager &manager, Vault vault, SheetActions actions, QObject *parent = nullptr);

    double gigabytes() const { return m_gigabytes; }
    void setGigabytes(double gigabytes);
    QString password() const { return m_password; }
    void setPassword(const QString &text) { assignTyped(m_password, text); }

    // The vault's size now, from its record.
    qint64 currentBytes() const;
    // The typed size in bytes; none when it has no byte count.
    std::optional<qint64> newBytes() const;
    bool canSubmit() const;
    // The resize cannot be walked away from.
    bool canDismiss() const { return !isWorking(); }
    // Starts the resize when canSubmit(); returns at once.
    void submit();

private:
    double m_gigabytes;
    QString m_password;
};
