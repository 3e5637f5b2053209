#pragma once

#include "ApplicationActivity.h"

#include <QObject>

// The application's state as Qt tracks it from window focus: leaving
// Qt::ApplicationActive for any other state. In a process without a
// QGuiApplication nothing is delivered.
class GuiApplicationActivity final : public QObject, public ApplicationActivity
{
    Q_OBJECT
public:
    explicit GuiApplicationActivity(QObject *parent = nullptr);

    void start(Callback callback) override;

private:
    void stateChanged(Qt::ApplicationState state);

    Callback m_callback;
    bool m_started = false;
    Qt::ApplicationState m_state = Qt::ApplicationInactive;
};
