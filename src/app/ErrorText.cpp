/*
 * Turns a failure into the text an alert shows, choosing the description by the error's type and
 * falling back to the generic message whenever the chosen text is blank.
 */
#include "ErrorText.h"

#include "model/Localized.h"
#include "model/SystemError.h"
#include "model/VaultError.h"

#include <QException>

namespace {
QString orGeneric(const QString &text)
{
    // Whitespace counts as empty: " \n" gives the generic message.
    return text.trimmed().isEmpty() ? ErrorText::generic() : text;
}
} // namespace

QString ErrorText::generic()
{
    return localized("The operation couldn’t be completed.");
}

QString ErrorText::of(const std::exception &failure)
{
    // VaultError is tested before SystemError, so an error that is both shows the vault's message.
    if (const auto *vaultError = dynamic_cast<const VaultError *>(&failure))
        return orGeneric(vaultError->errorDescription());
    if (const auto *systemError = dynamic_cast<const SystemError *>(&failure))
        return orGeneric(systemError->description());
    return orGeneric(QString::fromUtf8(failure.what()));
}

QString ErrorText::of(std::exception_ptr failure)
{
    if (!failure)
        return generic();
    try {
        // An exception_ptr can be inspected only by rethrowing it and catching it by type.
        std::rethrow_exception(failure);
    } catch (const QUnhandledException &unhandled) {
        // What a QFuture carries for an exception that is not a QException.
        if (unhandled.exception())
            return of(unhandled.exception());
        return generic();
    } catch (const std::exception &error) {
        return of(error);
    } catch (...) {
        // An exception not derived from std::exception, such as a thrown int, has no text to show.
        return generic();
    }
}
