/*
 * Holds the state of a new vault and carries out its creation. Each setter goes through assign(),
 * which emits changed only when a value really differs, and the sheet redraws from the form on
 * that signal. Choosing a location starts an asynchronous cloud check whose answer is dropped if
 * the folder has changed in the meantime. create() turns the password into a secret, clears the
 * typed text, marks the form as creating and hands off to the detached coroutine perform(). That
 * coroutine makes the folder and the vault, selects it, emits finished, shows any fingerprint
 * error and unlocks, then clears the creating flag.
 */
#include "CreateVaultForm.h"

#include "FailureText.h"
#include "FolderCreation.h"
#include "Gigabytes.h"
#include "SheetsLogging.h"

#include "design/CloudLocation.h"
#include "model/Localized.h"
#include "model/PasswordRules.h"
#include "vaults/VaultManager.h"

#include <QDir>

#include <cmath>

namespace {
// Spaces and tabs only: a name of line breaks is left to vault creation.
bool isBlank(const QString &name)
{
    // A name with no characters passes the whole loop and counts as blank, so an empty name also
    // blocks creating; "  a" returns false at the 'a'.
    for (const QChar c : name)
        if (c != QLatin1Char('\t') && c.category() != QChar::Separator_Space)
            return false;
    return true;
}
} // namespace

CreateVaultForm::CreateVaultForm(VaultManager &manager, Environment environment, QObject *parent)
    : QObject(parent)
    , m_manager(&manager)
    , m_environment(std::move(environment))
{
    // If the environment provides no cloud check, the check from CloudLocation is used.
    if (!m_environment.isCloudLocation)
        m_environment.isCloudLocation = [](QString folder) { return CloudLocation::isCloudLocation(std::move(folder)); };
    // With no default set in settings, a home folder of /home/user gives /home/user/Vaults.
    m_location = manager.settings().defaultLocationPath.value_or(QDir::homePath() + QStringLiteral("/Vaults"));
    // A change in fingerprint availability reaches the sheet as an ordinary changed signal, and
    // the sheet then rebuilds its fingerprint row.
    connect(&manager, &VaultManager::touchIDAvailableChanged, this, &CreateVaultForm::changed);
    manager.refreshTouchIDAvailability();
    // The starting location is checked as well; m_cloudLocation stays false until that answer
    // comes in.
    startDetached(checkLocation(m_location), sheetsLog(), "checking a vault location");
}

// Every setter goes through here, so setting a value equal to the current one emits nothing and
// causes no redraw.
template <typename T>
void CreateVaultForm::assign(T &field, const T &value)
{
    if (field == value)
        return;
    field = value;
    emit changed();
}

void CreateVaultForm::setName(const QString &name) { assign(m_name, name); }
void CreateVaultForm::setSymbol(const QString &symbol) { assign(m_symbol, symbol); }
void CreateVaultForm::setColor(VaultColor color) { assign(m_color, color); }
void CreateVaultForm::setPassword(const QString &password) { assign(m_password, password); }
void CreateVaultForm::setConfirmation(const QString &confirmation) { assign(m_confirmation, confirmation); }
void CreateVaultForm::setPreset(CapacityPreset preset) { assign(m_preset, preset); }
void CreateVaultForm::setEnableFingerprint(bool enable) { assign(m_enableFingerprint, enable); }

// Reports false once the manager is gone, because the QPointer is then null.
bool CreateVaultForm::isFingerprintAvailable() const
{
    return m_manager && m_manager->touchIDAvailable();
}

void CreateVaultForm::setCustomGigabytes(double gigabytes)
{
    // NaN never equals itself: compare the bits' meaning, not the values.
    if (m_customGigabytes == gigabytes || (std::isnan(m_customGigabytes) && std::isnan(gigabytes)))
        return;
    m_customGigabytes = gigabytes;
    emit changed();
}

// changed is emitted before the check starts, so for a moment isCloudLocation() still holds the
// answer for the previous folder.
void CreateVaultForm::setLocation(const QString &folder)
{
    if (m_location == folder)
        return;
    m_location = folder;
    emit changed();
    startDetached(checkLocation(folder), sheetsLog(), "checking a vault location");
}

QCoro::Task<> CreateVaultForm::checkLocation(QString folder)
{
    // The form can be destroyed while the await is pending; the guard turns self to null instead
    // of leaving a dangling this.
    const QPointer<CreateVaultForm> self(this);
    const bool cloud = co_await m_environment.isCloudLocation(folder);
    // An answer for a folder no longer chosen is dropped.
    if (self && self->m_location == folder)
        self->assign(self->m_cloudLocation, cloud);
}

// A preset with its own byte count wins; a preset without one falls through to the typed
// gigabytes.
std::optional<qint64> CreateVaultForm::capacityBytes() const
{
    if (const auto bytes = CapacityPresets::bytes(m_preset))
        return bytes;
    return Gigabytes::toBytes(m_customGigabytes);
}

// A size with no byte count at all also counts as too small, so creating stays blocked until a
// usable size is typed.
bool CreateVaultForm::isCapacityTooSmall() const
{
    const auto bytes = capacityBytes();
    return !bytes || *bytes < Gigabytes::minimumCapacityBytes;
}

// Only one message is given, in this order: none while the password is empty, then the password
// rule's problem, then a mismatch. A mismatch is reported only once the confirmation has text.
std::optional<QString> CreateVaultForm::passwordMessage() const
{
    if (m_password.isEmpty())
        return std::nullopt;
    if (auto problem = validatePassword(m_password))
        return problem;
    if (!m_confirmation.isEmpty() && m_confirmation != m_password)
        return localized("The passwords don’t match.");
    return std::nullopt;
}

bool CreateVaultForm::canCreate() const
{
    // An empty confirmation gives no message, but it still fails the equality check here, so
    // creating stays blocked.
    return !isBlank(m_name) && !validatePassword(m_password) && m_password == m_confirmation && !isCapacityTooSmall()
        && !m_isCreating;
}

CreateVaultRequest CreateVaultForm::request() const
{
    CreateVaultRequest request;
    request.name = m_name;
    request.symbol = m_symbol;
    request.color = m_color;
    request.directory = m_location;
    request.capacityBytes = capacityBytes().value_or(0);
    request.enableTouchID = m_enableFingerprint && isFingerprintAvailable();
    return request;
}

// The typed text is cleared before the work starts, so from here on only the secret holds the
// password. request() does not read it.
void CreateVaultForm::create()
{
    if (!canCreate() || !m_manager)
        return;
    const SecretPtr secret = SecretBytes::make(m_password);
    m_password.clear();
    m_confirmation.clear();
    m_isCreating = true;
    m_errorMessage.reset();
    emit changed();
    // The form is passed as a QPointer, so the coroutine keeps running even if the sheet and the
    // form are gone before it ends.
    startDetached(perform(QPointer<CreateVaultForm>(this), m_manager, request(), secret, m_environment.actions),
                  sheetsLog(), "creating a vault");
}

void CreateVaultForm::endCreating(std::optional<QString> error)
{
    m_isCreating = false;
    m_errorMessage = std::move(error);
    emit changed();
}

QCoro::Task<> CreateVaultForm::perform(QPointer<CreateVaultForm> self, QPointer<VaultManager> manager,
                                       CreateVaultRequest request, SecretPtr secret, SheetActions actions)
{
    // Consumed by the unlock on success; wiped here on every other way out.
    const SecretWipeGuard wipe(secret);

    // 1. The folder, then the vault.
    std::optional<VaultManager::Creation> creation;
    // Errors from making the folder and from creating the vault are both kept and handled after
    // the try block, so they take the same path.
    std::exception_ptr failure;
    try {
        co_await makeFolderWithParents(request.directory);
        // If the manager disappears while the folder is being made, the coroutine stops and the
        // guard wipes the secret.
        if (!manager)
            co_return;
        creation = co_await manager->create(request, secret);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        secret->wipe();
        if (self)
            self->endCreating(failureText(failure));
        co_return;
    }
    // If the form or the manager is gone by now, the vault that was created is neither selected
    // nor unlocked.
    if (!manager || !self)
        co_return;

    // 2. Select it and close the sheet before it unlocks.
    if (actions.select)
        actions.select(creation->vault->id());
    // The sheet closes on this signal, but m_isCreating stays true until the unlock below ends in
    // endCreating().
    emit self->finished();

    // 3. The unlock that follows clears the vault's lastError, so a password
    // that could not be kept for fingerprint unlock is told here.
    if (creation->touchIDError)
        actions.showAlert(creation->touchIDError->errorDescription());

    co_await manager->unlock(creation->vault, secret);
    if (self)
        self->endCreating(std::nullopt);
}
