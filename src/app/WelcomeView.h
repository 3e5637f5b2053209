#pragma once

#include <QWidget>

class PrimaryButton;
class QLabel;
class SecondaryButton;

// The first-run screen, shown while no vault is registered: the hero text,
// the two ways to a first vault, three facts about how vaults are kept, the
// four steps of using one, and, inside a Flatpak sandbox, the warning that
// vaults cannot be mounted there. Return starts a new vault.
class WelcomeView : public QWidget
{
    Q_OBJECT
public:
    WelcomeView(bool sandboxed, QWidget *parent = nullptr);

    PrimaryButton *createButton() const { return m_create; }
    SecondaryButton *openButton() const { return m_open; }
    // The sandbox warning; none outside a sandbox.
    QWidget *sandboxWarning() const { return m_sandboxWarning; }
    QWidget *column() const { return m_column; }

signals:
    void createRequested();
    void openRequested();

private:
    void updateTitle();

    QLabel *m_title;
    PrimaryButton *m_create;
    SecondaryButton *m_open;
    QWidget *m_sandboxWarning = nullptr;
    QWidget *m_column;
};
