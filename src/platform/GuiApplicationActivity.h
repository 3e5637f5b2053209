#pragma once

#include "ApplicationActivity.h"

#include <QObject>

#include <vector>

// The application's state as Qt tracks it from window focus: leaving
// Qt::ApplicationActive for any other state, and entering it from any other.
// In a process without a QGuiApplication nothing is delivered.
class GuiApplicationActivity final : public QObject, public ApplicationActivity
{
    Q_OBJECT
public:
    explicit GuiApplicationActivity(QObject *parent = nullptr);

    void onLeft(Callback callback) override;
    void onBecameActive(Callback callback) override;
    void start() override;

private:
    void stateChanged(Qt::ApplicationState state);

    std::vector<Callback> m_onLeft;
    std::vector<Callback> m_onBecameActive;
    Qt::ApplicationState m_state = Qt::ApplicationInactive;
};
