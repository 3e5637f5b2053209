#pragma once

#include <QWidget>

class PrimaryButton;

// Shown instead of the listing while the vault holds nothing: an invitation
// to drop files, on a dashed outline that lights up while files hover.
class EmptyVaultView : public QWidget
{
    Q_OBJECT

public:
    explicit EmptyVaultView(QWidget *parent = nullptr);

    bool isTargeted() const { return m_targeted; }
    void setTargeted(bool targeted);
    PrimaryButton *addButton() const { return m_add; }

Q_SIGNALS:
    void addFiles();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_targeted = false;
    PrimaryButton *m_add;
    class SymbolView *m_badge;
};
