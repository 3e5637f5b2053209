/*
 * Logs exceptions that handlers swallow: always a warning with the demangled type name, and the
 * exception's text only when debug output is on.
 */
#include "ErrorLog.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace {
QByteArray readableName(const std::type_info &type)
{
    int status = 0;
    // __cxa_demangle allocates with malloc, hence std::free as deleter; on failure status is
    // nonzero and the raw mangled name is logged.
    const std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? QByteArray(name.get()) : QByteArray(type.name());
}
} // namespace

void logDroppedError(const QLoggingCategory &category, const char *context) noexcept
{
    try {
        // Null outside a catch block, where the call then logs nothing.
        const std::type_info *type = abi::__cxa_current_exception_type();
        if (!type)
            return;
        qCWarning(category, "%s: dropped an error (%s)", context, readableName(*type).constData());
        if (!category.isDebugEnabled())
            return;
        try {
            // Rethrown only to reach what(); an exception not derived from std::exception gets
            // just the warning.
            throw;
        } catch (const std::exception &error) {
            qCDebug(category, "%s: %s", context, error.what());
        } catch (...) {
        }
    } catch (...) {
        // Logging must not let anything out of a handler.
    }
}
