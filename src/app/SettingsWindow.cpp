#include "SettingsWindow.h"

#include "AppModel.h"

#include "design/QuietPlaceholder.h"
#include "model/Localized.h"

#include <QStackedWidget>
#include <QVBoxLayout>

SettingsWindow::SettingsWindow(AppModel &model, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_model(model)
{
    setObjectName(QStringLiteral("settings"));
    setWindowTitle(localized("Settings"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_pages = new QStackedWidget(this);
    m_pages->addWidget(new QuietPlaceholder(QStringLiteral("gearshape"), localized("General"), QString()));
    layout->addWidget(m_pages);
    resize(620, 480);
}

void SettingsWindow::setPage(Page page, QWidget *content)
{
    QWidget *old = m_pages->widget(int(page));
    m_pages->insertWidget(int(page), content);
    if (old) {
        m_pages->removeWidget(old);
        old->deleteLater();
    }
}

void SettingsWindow::showPage(Page page)
{
    m_pages->setCurrentIndex(int(page));
}

void SettingsWindow::bringForward()
{
    if (!isVisible())
        showPage(Page::general);
    show();
    raise();
    activateWindow();
}
