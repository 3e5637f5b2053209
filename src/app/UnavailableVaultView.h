#pragma once

#include "vaults/VaultManager.h"

#include <QPointer>
#include <QWidget>

class AppModel;
class Card;
class PrimaryButton;
class SecondaryButton;
class StyledLabel;

// The card of a vault whose image cannot be found: the user points the
// vault at its image again ("Locate…") or looks once more ("Check Again").
// What either starts runs to its end after the view has gone, and reports
// through the application's alert.
class UnavailableVaultView : public QWidget
{
    Q_OBJECT
public:
    UnavailableVaultView(AppModel &model, VaultManager::Vault vault, QWidget *parent = nullptr);

    // Asks for the image and relinks the vault to it; nothing when cancelled.
    void locate();
    void checkAgain();
    // Relinks `vault` to the image at `imagePath`, telling the user of a
    // refusal or failure through the model's alert while the model lives.
    static QCoro::Task<> relink(QPointer<AppModel> model, VaultManager::Vault vault, QString imagePath);

    Card *card() const { return m_card; }
    StyledLabel *explanation() const { return m_explanation; }
    SecondaryButton *locateButton() const { return m_locate; }
    PrimaryButton *checkAgainButton() const { return m_checkAgain; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();

    AppModel &m_model;
    VaultManager::Vault m_vault;
    Card *m_card;
    StyledLabel *m_explanation;
    SecondaryButton *m_locate;
    PrimaryButton *m_checkAgain;
};
