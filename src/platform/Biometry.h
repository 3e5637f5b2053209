#pragma once

#include <optional>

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

    virtual ~Biometry() = default;

    // Whether biometric authentication of the device owner can run now.
    virtual Status status() const = 0;

    // The process-wide instance that talks to the real system.
    static Biometry &system();
};
