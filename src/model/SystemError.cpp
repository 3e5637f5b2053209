/*
 * Wraps an errno value with its English description, prefixed by an optional context.
 */
#include "SystemError.h"

#include <cstring>

SystemError::SystemError(int code, const QString &context)
    : m_code(code)
    , m_description(context.isEmpty() ? describe(code) : context + QStringLiteral(": ") + describe(code))
    , m_what(m_description.toUtf8())
{
}

QString SystemError::describe(int code)
{
    if (const char *text = strerrordesc_np(code))
        return QString::fromUtf8(text);
    return QStringLiteral("Unknown error %1").arg(code);
}
