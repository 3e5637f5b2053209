#pragma once

#include "vaults/VaultManager.h"

#include <QWidget>

class AmbientBackdrop;
class AppModel;
class LockedVaultIcon;
class StyledLabel;
class BusyIndicator;
class Callout;
class PrimaryButton;
class QCheckBox;
class Fader;
class SecondaryButton;
class ThemedSecureField;

// The screen of a vault that is not open: its icon, name and facts, the
// password field, the fingerprint control and the last failure. The typed
// password lives only in the field; at submit it becomes a secret buffer
// and the field is emptied before the manager is asked.
class UnlockView : public QWidget
{
    Q_OBJECT
public:
    UnlockView(AppModel &model, VaultManager::Vault vault, QWidget *parent = nullptr);
    ~UnlockView() override;

    // Starts an unlock with the typed password; nothing while the field is
    // empty or the vault is unlocking.
    void submit();

    ThemedSecureField *passwordField() const { return m_field; }
    PrimaryButton *unlockButton() const { return m_unlock; }
    SecondaryButton *fingerprintButton() const { return m_fingerprint; }
    QCheckBox *rememberBox() const { return m_remember; }
    Callout *errorCallout() const { return m_error; }
    // The callout with "Lock Vault" below it, faded in and out.
    QWidget *errorSection() const { return m_errorSection; }
    SecondaryButton *lockButton() const { return m_lock; }
    LockedVaultIcon *icon() const { return m_icon; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QCoro::Task<> unlockTask(SecretPtr password, SecretPtr fingerprintCopy);
    void refresh();
    // The record's name, symbol, colour, capacity and file name.
    void showRecord();
    void colorRememberBox();

    AppModel &m_model;
    VaultManager::Vault m_vault;
    AmbientBackdrop *m_backdrop;
    LockedVaultIcon *m_icon;
    StyledLabel *m_name;
    StyledLabel *m_capacity;
    StyledLabel *m_imageName;
    ThemedSecureField *m_field;
    PrimaryButton *m_unlock;
    BusyIndicator *m_spinner;
    SecondaryButton *m_fingerprint;
    QCheckBox *m_remember;
    QWidget *m_errorSection;
    Callout *m_error;
    SecondaryButton *m_lock;
    Fader *m_errorFade;
};
