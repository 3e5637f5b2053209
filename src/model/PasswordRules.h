#pragma once

#include <QString>

#include <optional>

class Biometry;

// The rules for new passwords and the Touch ID availability test, shared by the
// views and the vault manager. Stateless; safe to call from any thread.
//
// Throughout, a character is a user-perceived character (an extended grapheme
// cluster): a letter with a combining accent, an emoji with its modifiers and
// a carriage return followed by a line feed each count once.

// The password strength level: 0 too short, 1 weak, 2 fair, 3 good, 4 strong.
int passwordStrength(const QString &password);

// Why a new password cannot be used, or nothing when it can.
std::optional<QString> validatePassword(const QString &password);

// The fewest characters a new password may have.
inline constexpr int minimumPasswordLength = 8;

// Whether this machine can unlock a vault with Touch ID.
bool isTouchIDAvailable(const Biometry &biometry);

// Why Touch ID cannot be used; empty when biometric authentication is possible.
QString touchIDUnavailableReason(const Biometry &biometry);
