/*
 * Holds the typed size and the password for growing a vault, and starts the resize through the
 * vault manager once both are valid. The size starts as twice the capacity in the vault's record.
 */
#include "IncreaseCapacityForm.h"

#include "Gigabytes.h"

#include "vaults/VaultManager.h"

#include <cmath>

IncreaseCapacityForm::IncreaseCapacityForm(VaultManager &manager, Vault vault, SheetActions actions, QObject *parent)
    : VaultSheetForm(manager, std::move(vault), std::move(actions), parent)
    , m_gigabytes(Gigabytes::proposal(currentBytes()))
{
}

void IncreaseCapacityForm::setGigabytes(double gigabytes)
{
    // Two NaNs never compare equal, so a repeated empty entry is treated as no change here.
    if (std::isnan(m_gigabytes) && std::isnan(gigabytes))
        return;
    assignTyped(m_gigabytes, gigabytes);
}

qint64 IncreaseCapacityForm::currentBytes() const
{
    return vault()->record().capacityBytes;
}

std::optional<qint64> IncreaseCapacityForm::newBytes() const
{
    return Gigabytes::toBytes(m_gigabytes);
}

bool IncreaseCapacityForm::canSubmit() const
{
    const auto bytes = newBytes();
    // The new size must be strictly larger: typing 10 GB for a 10 GB vault leaves the button
    // disabled.
    return !m_password.isEmpty() && bytes && *bytes > currentBytes() && !isWorking();
}

void IncreaseCapacityForm::submit()
{
    if (!canSubmit())
        return;
    // The password is copied into a secret, and the form's copy is cleared before the work starts.
    const SecretPtr secret = SecretBytes::make(m_password);
    // Dereferencing is valid because canSubmit() has just checked that a byte count exists.
    const qint64 bytes = *newBytes();
    m_password.clear();
    // The manager wipes it on every path.
    start([secret, bytes](VaultManager &manager, Vault vault) {
        return manager.increaseCapacity(std::move(vault), bytes, secret);
    }, "increasing a vault's capacity");
}
