#pragma once

#include "design/SectionCard.h"

#include "model/VaultColor.h"

class QLineEdit;
class VaultAppearancePicker;

// The card of a vault's name and its symbol and colour, as the new vault
// and the vault settings sheets show it. The sheet connects the fields to
// its form and shows the form's values again through showValues.
class NameAndAppearanceCard : public SectionCard
{
    Q_OBJECT

public:
    NameAndAppearanceCard(const QString &title, const QString &name, const QString &symbol, VaultColor color,
                          QWidget *parent = nullptr);

    QLineEdit *nameField() const { return m_name; }
    VaultAppearancePicker *appearancePicker() const { return m_appearance; }

    // The name is set only when it differs, so that the cursor stays where
    // the user is typing.
    void showValues(const QString &name, const QString &symbol, VaultColor color);

private:
    QLineEdit *m_name;
    VaultAppearancePicker *m_appearance;
};
