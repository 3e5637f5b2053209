/*
 * Mirrors the model's optional alert message in a single message box. follow() runs once at
 * construction and again on each alertMessageChanged: it closes the box when the message is gone,
 * puts the new text in the box already open, or builds a new box. However the box finishes, the
 * model's message is cleared, and that runs follow() once more with nothing to show.
 */
#include "AppAlert.h"

#include "AppModel.h"

#include "design/AlertStyle.h"
#include "model/Localized.h"

#include <QMessageBox>
#include <QPushButton>

AppAlert::AppAlert(AppModel &model, QWidget *window)
    : QObject(window)
    , m_model(model)
    , m_window(window)
{
    connect(&m_model, &AppModel::alertMessageChanged, this, &AppAlert::follow);
    follow();
}

void AppAlert::follow()
{
    const std::optional<QString> message = m_model.alertMessage();
    if (!message) {
        if (m_box)
            m_box->close();
        return;
    }
    if (m_box) {
        m_box->setText(*message);
        return;
    }
    // An alert over a closed window would stand alone: the window comes back.
    if (m_window && !m_window->isVisible())
        m_window->show();
    auto *box = new QMessageBox(m_window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(localized("Ostrim Vault"));
    box->setIcon(QMessageBox::Warning);
    // Error texts come from data and are shown as they are.
    box->setTextFormat(Qt::PlainText);
    box->setText(*message);
    QPushButton *ok = box->addButton(localized("OK"), QMessageBox::RejectRole);
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
    box->setWindowModality(m_window ? Qt::WindowModal : Qt::ApplicationModal);
    styleAlert(box);
    connect(box, &QDialog::finished, this, [this, box] {
        // Cleared before the message, so the follow() that clearing sets off finds no box to
        // close.
        if (m_box == box)
            m_box = nullptr;
        m_model.setAlertMessage(std::nullopt);
    });
    m_box = box;
    box->open();
}
