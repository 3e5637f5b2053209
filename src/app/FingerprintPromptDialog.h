#pragma once

#include "platform/FingerprintPrompt.h"

#include <QPointer>

#include <QDialog>
#include <QLabel>
#include <QWidget>

// The window that asks for a finger while the reader waits: the reason, a
// line for "try again", and Cancel, which ends the check. Window-modal over
// the main window.
class FingerprintPromptDialog final : public FingerprintPrompt
{
public:
    explicit FingerprintPromptDialog(QWidget *window);
    ~FingerprintPromptDialog() override;

    void open(const QString &reason, std::function<void()> dismissed) override;
    void retry(const QString &message) override;
    void close() override;

    // The window while it is shown.
    QDialog *dialog() const { return m_dialog; }

private:
    QPointer<QWidget> m_window;
    QPointer<QDialog> m_dialog;
    QPointer<QLabel> m_retry;
    std::function<void()> m_dismissed;
};
