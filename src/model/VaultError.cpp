/*
 * Builds the user-facing message of a VaultError from its code and, for the codes up to
 * commandFailed, a text it carries. The constructor stores that text and renders the description
 * once. describeError uses that description for a VaultError and what() for any other exception.
 */
#include "VaultError.h"

#include "Localized.h"
#include "UserText.h"

namespace {
// A text case whose text is empty would show the user a blank message.
QString orGeneric(const QString &text, const char *generic)
{
    // Whitespace-only text counts as empty, so a message of blanks also gets the generic sentence.
    return text.trimmed().isEmpty() ? localized(generic) : text;
}
} // namespace

VaultError::VaultError(Code code, std::optional<QString> text)
    : m_code(code)
{
    // busy keeps an absent text absent so it can choose its generic sentence. The other text codes
    // store an empty string instead, which errorDescription dereferences without a check.
    if (carriesText())
        m_text = code == Code::busy ? std::move(text) : std::optional<QString>(text.value_or(QString()));
    // Rendered once here, so what() points into bytes that live as long as the error.
    m_what = errorDescription().toUtf8();
}

bool VaultError::carriesText() const
{
    // Relies on the enumerator order: every code declared up to commandFailed carries text.
    return m_code <= Code::commandFailed;
}

QString VaultError::errorDescription() const
{
    switch (m_code) {
    case Code::unsupportedImage:
        return localized("This disk image isn’t supported. %1").arg(*m_text);
    case Code::busy:
        // The name is wrapped in isolates so a right-to-left name cannot reorder the sentence.
        if (m_text)
            return localized("The vault can’t be locked because “%1” is using files in it. Quit or close the files in that app, then try again.")
                .arg(isolatedUserText(*m_text));
        return localized("The vault can’t be locked because files in it are in use. Close them, then try again.");
    case Code::invalidPassword:
        // The carried text is the whole message, shown without any wrapper.
        return *m_text;
    case Code::keychain:
        return localized("Keyring error: %1").arg(*m_text);
    case Code::touchIDUnavailable:
        return orGeneric(*m_text, "Fingerprint unlock isn’t available on this computer.");
    case Code::commandFailed:
        return orGeneric(*m_text, "The operation couldn’t be completed.");
    case Code::incorrectPassword:
        return localized("The password is incorrect.");
    case Code::imageMissing:
        return localized("The encrypted disk image can’t be found. It may have been moved, deleted, or stored on a disconnected drive.");
    case Code::imageAlreadyExists:
        return localized("A file with that name already exists in this location. Choose a different name or location.");
    case Code::notEncrypted:
        return localized("This disk image isn’t encrypted. Ostrim Vault only manages encrypted images.");
    case Code::alreadyRegistered:
        return localized("This vault is already in your list.");
    case Code::stillAttached:
        return localized("The disk image is still attached. The vault was not locked.");
    case Code::attachedButNotMounted:
        return localized("The disk image is attached but its volume isn’t mounted. Lock the vault and unlock it again.");
    case Code::mountPointInUse:
        return localized("The vault’s mount location is in use by something else.");
    case Code::insufficientSpace:
        return localized("There isn’t enough space to complete this operation.");
    case Code::invalidName:
        return localized("Enter a name for the vault.");
    case Code::requiresLocked:
        return localized("Lock the vault before doing this.");
    case Code::operationInProgress:
        return localized("Another operation is in progress for this vault.");
    case Code::outsideVault:
        return localized("That location is outside the vault.");
    case Code::cancelled:
        return localized("The operation was cancelled.");
    case Code::sandboxUnsupported:
        return localized("Encrypted disk images can’t be mounted inside a Flatpak sandbox, which doesn’t allow FUSE mounts. See the README for details.");
    }
    // Reached only for a value outside the enumerators.
    return {};
}

QString describeError(const std::exception &error)
{
    // A VaultError gives its localized description; any other exception falls back to its what()
    // text, read as UTF-8.
    if (auto vaultError = dynamic_cast<const VaultError *>(&error))
        return vaultError->errorDescription();
    return QString::fromUtf8(error.what());
}
