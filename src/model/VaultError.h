#pragma once

#include <QException>
#include <QString>

#include <optional>

// The one error type of the system's own operations. It derives from
// QException so that it crosses a QFuture unchanged.
class VaultError : public QException
{
public:
    enum class Code {
        // Cases that carry a text.
        unsupportedImage,
        busy,
        invalidPassword,
        keychain,
        touchIDUnavailable,
        commandFailed,
        // Cases without payload.
        incorrectPassword,
        imageMissing,
        imageAlreadyExists,
        notEncrypted,
        alreadyRegistered,
        stillAttached,
        attachedButNotMounted,
        mountPointInUse,
        insufficientSpace,
        invalidName,
        requiresLocked,
        operationInProgress,
        outsideVault,
        cancelled,
        sandboxUnsupported,
    };

    explicit VaultError(Code code, std::optional<QString> text = std::nullopt);

    static VaultError unsupportedImage(const QString &text) { return VaultError(Code::unsupportedImage, text); }
    static VaultError busy(std::optional<QString> blocker = std::nullopt) { return VaultError(Code::busy, std::move(blocker)); }
    static VaultError invalidPassword(const QString &text) { return VaultError(Code::invalidPassword, text); }
    static VaultError keychain(const QString &text) { return VaultError(Code::keychain, text); }
    static VaultError touchIDUnavailable(const QString &text) { return VaultError(Code::touchIDUnavailable, text); }
    static VaultError commandFailed(const QString &text) { return VaultError(Code::commandFailed, text); }

    Code code() const { return m_code; }
    // The case's text; for `busy` the blocking application, when known.
    const std::optional<QString> &text() const { return m_text; }
    bool carriesText() const;

    // The user message of the error.
    QString errorDescription() const;

    bool operator==(const VaultError &other) const { return m_code == other.m_code && m_text == other.m_text; }

    void raise() const override { throw *this; }
    VaultError *clone() const override { return new VaultError(*this); }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    Code m_code;
    std::optional<QString> m_text;
    QByteArray m_what;
};

// The user-facing description of any error that reaches the views: a
// VaultError's message, else the exception's own text.
QString describeError(const std::exception &error);
