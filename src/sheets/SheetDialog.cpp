/*
 * Gives each sheet a window-modal dialog that deletes itself when closed, built around a
 * SheetScaffold. It adds a footer with a spinner, progress text, an optional Cancel and the
 * primary button, plus an error callout. Call buildFooter before setWorking or setProgressText,
 * and addErrorCallout before showError, because those methods use the widgets these calls create.
 */
#include "SheetDialog.h"

#include "design/BusyIndicator.h"
#include "design/Callout.h"
#include "design/Palette.h"
#include "design/PrimaryButton.h"
#include "design/SecondaryButton.h"
#include "design/SheetScaffold.h"
#include "design/StyledLabel.h"
#include "design/TextStyle.h"
#include "design/WindowPlacement.h"
#include "model/Localized.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

SheetDialog::SheetDialog(QSize size, QWidget *parent)
    : QDialog(parent)
    , m_scaffold(new SheetScaffold)
{
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    // No taller than the screen it opens on has room for: its content scrolls.
    setFixedSize(size.width(), std::min(size.height(), roomHeight(*this)));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_scaffold);
}

void SheetDialog::reject()
{
    // With no canDismiss set, every reject closes the sheet.
    if (m_canDismiss && !m_canDismiss())
        return;
    QDialog::reject();
}

void SheetDialog::buildFooter(const QString &primary, const QString &progress, bool withCancel)
{
    QHBoxLayout *footer = m_scaffold->footerLayout();
    m_spinner = new BusyIndicator(16);
    m_spinner->setVisible(false);
    footer->addWidget(m_spinner);
    m_progressText = new StyledLabel(progress, TextStyles::font(TextStyle::callout), Palette::inkSecondary);
    m_progressText->setVisible(false);
    footer->addWidget(m_progressText);
    footer->addStretch(1);
    if (withCancel) {
        m_cancel = new SecondaryButton(localized("Cancel"));
        // Cancel is not an auto-default button, so Return goes to the primary button even when
        // Cancel has focus.
        m_cancel->setAutoDefault(false);
        connect(m_cancel, &QPushButton::clicked, this, &SheetDialog::reject);
        footer->addWidget(m_cancel);
    }
    m_primary = new PrimaryButton(primary);
    m_primary->setDefault(true);
    footer->addWidget(m_primary);
}

void SheetDialog::addErrorCallout()
{
    m_error = new Callout(QStringLiteral("exclamationmark.circle.fill"), QString(), Palette::alert, Palette::alertSoft);
    m_error->setVisible(false);
    m_scaffold->addContent(m_error);
}

void SheetDialog::showError(const std::optional<QString> &error)
{
    // A new message is brought into view, also one that replaces another.
    const bool fresh = error && (m_error->isHidden() || m_error->label()->sourceText() != *error);
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
    if (fresh)
        m_scaffold->reveal(m_error);
}

void SheetDialog::setWorking(bool working)
{
    m_spinner->setVisible(working);
    // The progress text shows only while working, and only if it has text.
    m_progressText->setVisible(working && !m_progressText->sourceText().isEmpty());
}

void SheetDialog::setProgressText(const QString &text)
{
    m_progressText->setText(text);
}
