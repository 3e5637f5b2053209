#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

class FingerprintPrompt;

// The fingerprint layer. Linux: fprintd (net.reactivated.Fprint) on the system
// bus; a machine without it has no biometry, like a Mac without Touch ID.
class Biometry
{
public:
    enum class Kind { none, touchID };
    // Why biometry cannot be used right now.
    enum class Failure { lockedOut, notEnrolled, notAvailable, other };

    struct Status {
        bool canEvaluate = false;
        Kind kind = Kind::none;
        std::optional<Failure> failure;
        bool operator==(const Status &) const = default;
    };

    // How one fingerprint check ended.
    enum class Verification { match, noMatch, cancelled, failed };
    struct VerificationResult {
        Verification outcome = Verification::failed;
        // For `failed`: why, as the user may read it.
        QString message;
        bool operator==(const VerificationResult &) const = default;
    };

    virtual ~Biometry() = default;

    // Whether biometric authentication of the device owner can run now.
    virtual Status status() const = 0;

    // Asks for one finger and checks it against the enrolled ones, with
    // `reason` shown in the prompt. A biometry that cannot check fingers
    // reports `failed`. Runs on the main thread.
    virtual QCoro::Task<VerificationResult> verify(QString reason);

    // The window that shows the reason while the reader waits; the
    // application shell sets it once at start-up. Without one the check runs
    // without a window and can only end by a touch or by timing out.
    void setPrompt(std::shared_ptr<FingerprintPrompt> prompt) { m_prompt = std::move(prompt); }
    const std::shared_ptr<FingerprintPrompt> &prompt() const { return m_prompt; }

    // The process-wide instance that talks to the real system.
    static Biometry &system();

private:
    std::shared_ptr<FingerprintPrompt> m_prompt;
};
