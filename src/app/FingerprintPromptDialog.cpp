/*
 * Implements FingerprintPrompt with at most one dialog at a time. open() closes any earlier
 * dialog, then builds a new one that deletes itself on close, keeping guarded pointers to it and
 * to its retry label so that retry() and close() do nothing once it is gone. The dismissed
 * callback runs only when the user closes the dialog. close() clears both the callback and
 * m_dialog before closing, so the finished handler sees the mismatch and stays silent.
 */
#include "FingerprintPromptDialog.h"

#include "design/Palette.h"
#include "design/StyledLabel.h"
#include "design/SymbolView.h"
#include "design/TextStyle.h"
#include "model/Localized.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

FingerprintPromptDialog::FingerprintPromptDialog(QWidget *window)
    : m_window(window)
{
}

FingerprintPromptDialog::~FingerprintPromptDialog()
{
    // The guarded pointer is null when the dialog has already deleted itself on close.
    if (m_dialog)
        delete m_dialog;
}

void FingerprintPromptDialog::open(const QString &reason, std::function<void()> dismissed)
{
    // Clears the previous callback before the new one is stored, so closing the earlier dialog
    // never runs either callback.
    close();
    m_dismissed = std::move(dismissed);
    auto *dialog = new QDialog(m_window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(localized("Fingerprint"));
    // With no window to attach to, the dialog blocks the whole application instead.
    dialog->setWindowModality(m_window ? Qt::WindowModal : Qt::ApplicationModal);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(10);
    auto *title = new QLabel(localized("Touch the fingerprint reader"), dialog);
    title->setFont(TextStyles::font(TextStyle::headline));
    auto *reasonLabel = new QLabel(reason, dialog);
    // Plain text keeps a reason containing markup from being rendered as rich text.
    reasonLabel->setTextFormat(Qt::PlainText);
    reasonLabel->setWordWrap(true);
    auto *retry = new QLabel(dialog);
    retry->setObjectName(QStringLiteral("retry"));
    retry->setTextFormat(Qt::PlainText);
    retry->setWordWrap(true);
    // Shown only by retry().
    retry->hide();
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, dialog);
    buttons->button(QDialogButtonBox::Cancel)->setText(localized("Cancel"));
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(title);
    layout->addWidget(reasonLabel);
    layout->addWidget(retry);
    layout->addWidget(buttons);
    dialog->setMinimumWidth(340);
    // Closed by the user (Cancel, Escape, the window's close button): the
    // check ends. Closed by close() below: it ended already.
    QObject::connect(dialog, &QDialog::finished, dialog, [this, dialog] {
        // m_dialog points elsewhere after close() or after a newer open(); either way the check
        // did not end here.
        if (m_dialog != dialog)
            return;
        m_dialog = nullptr;
        // The callback is taken out before it runs, so it runs at most once, and a callback that
        // opens a new prompt keeps that prompt's own callback.
        if (auto dismissed = std::exchange(m_dismissed, nullptr))
            dismissed();
    });
    m_dialog = dialog;
    m_retry = retry;
    // Shows the dialog modally without blocking; its answer arrives through finished.
    dialog->open();
}

void FingerprintPromptDialog::retry(const QString &message)
{
    // Null before any open() and after the dialog is gone.
    if (!m_retry)
        return;
    m_retry->setText(message);
    m_retry->show();
}

void FingerprintPromptDialog::close()
{
    m_dismissed = nullptr;
    if (QDialog *dialog = m_dialog) {
        // Cleared before closing so the finished handler sees the mismatch and does not report a
        // dismissal.
        m_dialog = nullptr;
        dialog->close();
    }
}
