#pragma once

#include <QWidget>

class PrimaryButton;
class SymbolView;
class Transition;

// Shown instead of the listing while the vault holds nothing: an invitation
// to drop files, on a dashed outline that lights up while files hover
// (its colours and width eased over 0.15 s).
class EmptyVaultView : public QWidget
{
    Q_OBJECT

public:
    explicit EmptyVaultView(QWidget *parent = nullptr);

    bool isTargeted() const;
    void setTargeted(bool targeted);
    // 0 not targeted ... 1 targeted, moving while the look changes.
    qreal targetProgress() const;
    static constexpr int animationMilliseconds = 150;
    PrimaryButton *addButton() const { return m_add; }
    SymbolView *badge() const { return m_badge; }

Q_SIGNALS:
    void addFiles();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Transition *m_transition;
    PrimaryButton *m_add;
    SymbolView *m_badge;
};
