#pragma once

#include <QString>

#include <functional>

// The small window that asks for a finger while the reader waits. The
// application shell supplies it; the biometry layer drives it.
class FingerprintPrompt
{
public:
    virtual ~FingerprintPrompt() = default;

    // Shows `reason`. When the user closes the window, call `dismissed` once:
    // that cancels the check.
    virtual void open(const QString &reason, std::function<void()> dismissed) = 0;

    // The last touch could not be read; `message` asks for another.
    virtual void retry(const QString &message) = 0;

    // The check is over; the window goes without calling `dismissed`.
    virtual void close() = 0;
};
