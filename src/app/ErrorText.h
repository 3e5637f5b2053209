#pragma once

#include <QString>

#include <exception>

// The text an alert shows for a failure. Never empty: a VaultError gives its
// user message, a system error its English description, any other exception
// its own text, and a failure that has none the generic message.
namespace ErrorText {
QString of(std::exception_ptr failure);
QString of(const std::exception &failure);
// The message shown when a failure says nothing of itself.
QString generic();
} // namespace ErrorText
