#pragma once

#include "SheetDialog.h"

#include "IncreaseCapacityForm.h"

class GigabyteField;
class PasswordField;
class SheetHeader;

// The "Increase Capacity" sheet, 440 by 420, over an IncreaseCapacityForm it
// owns. It cannot be left while the image is resized.
class IncreaseCapacitySheet : public SheetDialog
{
    Q_OBJECT

public:
    IncreaseCapacitySheet(VaultManager &manager, IncreaseCapacityForm::Vault vault, SheetActions actions,
                          QWidget *parent = nullptr);

    IncreaseCapacityForm *form() const { return m_form; }
    GigabyteField *sizeField() const { return m_size; }
    PasswordField *passwordField() const { return m_password; }
    SheetHeader *header() const { return m_header; }

    void done(int result) override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();

    IncreaseCapacityForm *m_form;
    SheetHeader *m_header;
    GigabyteField *m_size;
    PasswordField *m_password;
};
