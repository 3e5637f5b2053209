#pragma once

#include <QException>
#include <QString>
#include <QStringList>

// A value that could not be read from or written as JSON. It names where the
// fault lies (the member names and array indexes leading to it) and what it is.
class CodingError : public QException
{
public:
    enum class Kind {
        // Reading: a value of another JSON type than the one required.
        typeMismatch,
        // Reading: a required member that is null.
        valueNotFound,
        // Reading: a required member that is missing.
        keyNotFound,
        // Reading: text that is no JSON, or a value of the right type that
        // does not hold a valid value (a UUID, Base64, a date, a raw value).
        dataCorrupted,
        // Writing: a value that has no JSON form.
        invalidValue,
    };

    CodingError(Kind kind, QStringList codingPath, QString description);

    Kind kind() const { return m_kind; }
    const QStringList &codingPath() const { return m_codingPath; }
    const QString &description() const { return m_description; }
    // The coding path as one text, such as "vaults.Index 0.color".
    QString pathText() const;

    void raise() const override { throw *this; }
    CodingError *clone() const override { return new CodingError(*this); }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    Kind m_kind;
    QStringList m_codingPath;
    QString m_description;
    QByteArray m_what;
};
