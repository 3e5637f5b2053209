#pragma once

#include "ApplicationActivation.h"

#include <QObject>

// The application's state as Qt tracks it from window focus: entering
// Qt::ApplicationActive from any other state. In a process without a
// QGuiApplication nothing is delivered.
class GuiApplicationActivation final : public QObject, public ApplicationActivation
{
    Q_OBJECT
public:
    explicit GuiApplicationActivation(QObject *parent = nullptr);

    void start(Callback callback) override;

private:
    void stateChanged(Qt::ApplicationState state);

    Callback m_callback;
    bool m_started = false;
    Qt::ApplicationState m_state = Qt::ApplicationInactive;
};
