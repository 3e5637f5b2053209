#pragma once

#include <QObject>
#include <QPointer>

class AppModel;
#include <QMessageBox>
#include <QWidget>

// The application's one alert: shown while the model holds an alert message,
// with that text verbatim. A newer text replaces the one shown; closing the
// alert in any way clears the message.
class AppAlert : public QObject
{
    Q_OBJECT
public:
    AppAlert(AppModel &model, QWidget *window);

    // The alert while it is shown.
    QMessageBox *box() const { return m_box; }

private:
    void follow();

    AppModel &m_model;
    QPointer<QWidget> m_window;
    QPointer<QMessageBox> m_box;
};
