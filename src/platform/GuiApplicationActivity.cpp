#include "GuiApplicationActivity.h"

#include <QGuiApplication>

GuiApplicationActivity::GuiApplicationActivity(QObject *parent)
    : QObject(parent)
{
}

void GuiApplicationActivity::start(Callback callback)
{
    if (m_started)
        return;
    m_started = true;
    m_callback = std::move(callback);
    auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!application)
        return;
    m_state = QGuiApplication::applicationState();
    connect(application, &QGuiApplication::applicationStateChanged, this, &GuiApplicationActivity::stateChanged);
}

void GuiApplicationActivity::stateChanged(Qt::ApplicationState state)
{
    const bool resigned = m_state == Qt::ApplicationActive && state != Qt::ApplicationActive;
    m_state = state;
    if (resigned && m_callback)
        m_callback();
}
