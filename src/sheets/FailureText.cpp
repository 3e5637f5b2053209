/*
 * Turns a captured exception into a user-facing message by rethrowing it and catching it by type;
 * anything not derived from std::exception gets the generic text.
 */
#include "FailureText.h"

#include "model/Localized.h"
#include "model/VaultError.h"

QString failureText(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return describeError(error);
    } catch (...) {
        return localized("An unknown error occurred.");
    }
}
