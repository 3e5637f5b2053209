#pragma once

#include <QDialog>

#include <functional>
#include <optional>

class BusyIndicator;
class Callout;
class PrimaryButton;
class SecondaryButton;
class SheetScaffold;
class StyledLabel;

// A sheet: a window-modal dialog of a fixed size over its parent window (no
// taller than its screen), drawn by a scaffold, opened with open() and
// deleted when it closes.
// Escape, Cancel and the window's close button all go through reject(),
// which is refused while `canDismiss` says no.
class SheetDialog : public QDialog
{
    Q_OBJECT

public:
    SheetDialog(QSize size, QWidget *parent);

    SheetScaffold *scaffold() const { return m_scaffold; }
    SecondaryButton *cancelButton() const { return m_cancel; }
    PrimaryButton *primaryButton() const { return m_primary; }
    BusyIndicator *spinner() const { return m_spinner; }
    StyledLabel *progressText() const { return m_progressText; }
    // The error of the last attempt, at the end of the content.
    Callout *errorCallout() const { return m_error; }

    void reject() override;

protected:
    // The footer: a spinner with an optional text, a spacer, "Cancel" (unless
    // left out) and the primary button, which takes Return.
    void buildFooter(const QString &primary, const QString &progress, bool withCancel = true);
    // The text beside the spinner while working.
    void setProgressText(const QString &text);
    // The error callout, added last to the content.
    void addErrorCallout();
    void showError(const std::optional<QString> &error);
    void setWorking(bool working);
    void setCanDismiss(std::function<bool()> canDismiss) { m_canDismiss = std::move(canDismiss); }

private:
    SheetScaffold *m_scaffold;
    SecondaryButton *m_cancel = nullptr;
    PrimaryButton *m_primary = nullptr;
    BusyIndicator *m_spinner = nullptr;
    StyledLabel *m_progressText = nullptr;
    Callout *m_error = nullptr;
    std::function<bool()> m_canDismiss;
};
