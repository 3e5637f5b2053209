#pragma once

#include <QCoro/QCoroTask>
#include <QObject>

#include <optional>

// The desktop's preferred colour scheme, as the freedesktop settings portal
// gives it: 0 no preference, 1 dark, 2 light.
class ColorSchemeSource : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // The current value; nothing when no portal answers.
    virtual QCoro::Task<std::optional<uint>> read() = 0;

signals:
    // The desktop changed its preference.
    void changed(uint value);
};
