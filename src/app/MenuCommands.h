#pragma once

#include <QObject>

class AppModel;
class EditCommands;
class QAction;
class QMenu;
class QMenuBar;

// The application's commands as actions with their shortcuts, placed in the
// menu bar. Their enabled states follow the model's signals, so that a
// shortcut obeys them too. Settings and Quit are the application's: the
// commands only ask for them.
class MenuCommands : public QObject
{
    Q_OBJECT
public:
    explicit MenuCommands(AppModel &model, QObject *parent = nullptr);

    QAction *newVault;
    QAction *openExistingVault;
    QAction *newFolder;
    QAction *importFiles;
    QAction *importFolder;
    QAction *exportSelection;
    QAction *settings;
    QAction *quit;
    QAction *find;
    // The selected vault's listing: as a list or a grid, hidden files shown.
    QAction *viewAsList;
    QAction *viewAsGrid;
    QAction *showHiddenFiles;
    QAction *preview;
    QAction *lockVault;
    QAction *lockAllVaults;
    QAction *vaultSettings;
    EditCommands *edit;

    // File, Edit, View and Vault.
    void fill(QMenuBar *bar);
    QList<QAction *> allActions() const;

    // Reads the model's state again.
    void update();

signals:
    void settingsRequested();
    void quitRequested();

private:
    QAction *make(const char *label, const QKeySequence &shortcut);

    AppModel &m_model;
};
