/*
 * Calls one callback each time the Qt application becomes active after being in any other state,
 * by watching QGuiApplication::applicationStateChanged.
 */
#include "GuiApplicationActivation.h"

#include <QGuiApplication>

GuiApplicationActivation::GuiApplicationActivation(QObject *parent)
    : QObject(parent)
{
}

void GuiApplicationActivation::start(Callback callback)
{
    // Only the first start counts; later calls are ignored and the first callback is kept.
    if (m_started)
        return;
    m_started = true;
    m_callback = std::move(callback);
    auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!application)
        return;
    m_state = QGuiApplication::applicationState();
    connect(application, &QGuiApplication::applicationStateChanged, this, &GuiApplicationActivation::stateChanged);
}

void GuiApplicationActivation::stateChanged(Qt::ApplicationState state)
{
    // Example: Inactive to Active fires the callback, Hidden to Active fires it, and a repeated
    // Active does not.
    const bool activated = m_state != Qt::ApplicationActive && state == Qt::ApplicationActive;
    m_state = state;
    if (activated && m_callback)
        m_callback();
}
