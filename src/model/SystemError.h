#pragma once

#include <QException>
#include <QString>

// An operating-system failure that fits no VaultError case. It keeps errno and
// the system's English description (never a translated one).
class SystemError : public QException
{
public:
    explicit SystemError(int code, const QString &context = {});

    // The English text of an errno value.
    static QString describe(int code);

    int code() const { return m_code; }
    QString description() const { return m_description; }

    void raise() const override { throw *this; }
    SystemError *clone() const override { return new SystemError(*this); }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    int m_code;
    QString m_description;
    QByteArray m_what;
};
