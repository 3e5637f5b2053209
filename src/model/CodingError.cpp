/*
 * Builds the message once, at construction, so what() only returns stored bytes.
 */
#include "CodingError.h"

CodingError::CodingError(Kind kind, QStringList codingPath, QString description)
    : m_kind(kind)
    , m_codingPath(std::move(codingPath))
    , m_description(std::move(description))
{
    // Description "bad" at path vaults, color gives "bad (at vaults.color)".
    m_what = (m_codingPath.isEmpty() ? m_description : m_description + QStringLiteral(" (at ") + pathText() + u')').toUtf8();
}

QString CodingError::pathText() const
{
    return m_codingPath.join(u'.');
}
