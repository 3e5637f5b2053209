/*
 * Keeps two lists of listeners, one for leaving the active state and one for entering it. A list
 * runs whenever QGuiApplication's state crosses the active boundary. Listeners can be added before
 * or after start(), which hooks up the state signal.
 */
#include "GuiApplicationActivity.h"

#include <QGuiApplication>

GuiApplicationActivity::GuiApplicationActivity(QObject *parent)
    : QObject(parent)
{
}

void GuiApplicationActivity::onLeft(Callback callback)
{
    // Empty callbacks are dropped, so every stored listener can be called without a check.
    if (callback)
        m_onLeft.push_back(std::move(callback));
}

void GuiApplicationActivity::onBecameActive(Callback callback)
{
    if (callback)
        m_onBecameActive.push_back(std::move(callback));
}

void GuiApplicationActivity::start()
{
    auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!application)
        return;
    // The current state is read again on each start, so the first change is compared against the
    // state at the latest start.
    m_state = QGuiApplication::applicationState();
    // One connection however many users start it: each change is delivered once.
    connect(application, &QGuiApplication::applicationStateChanged, this, &GuiApplicationActivity::stateChanged,
            Qt::UniqueConnection);
}

void GuiApplicationActivity::stateChanged(Qt::ApplicationState state)
{
    const bool wasActive = m_state == Qt::ApplicationActive;
    const bool isActive = state == Qt::ApplicationActive;
    m_state = state;
    // A change between two non-active states, such as Inactive to Hidden, runs no listeners.
    if (wasActive == isActive)
        return;
    // A listener may add another; copy so the loop stays valid.
    const std::vector<Callback> listeners = isActive ? m_onBecameActive : m_onLeft;
    for (const Callback &listener : listeners)
        listener();
}
