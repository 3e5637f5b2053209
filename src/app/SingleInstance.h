#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

// One running application per user. The first launch listens on a socket in
// the user's runtime folder (readable by the user only); a later launch
// finds it, hands over its activation token and leaves, and the first one
// brings its window forward.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    enum class Role { primary, secondary, failed };

    // `socketPath`: where the first launch listens.
    explicit SingleInstance(QString socketPath, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Becomes the first launch, or tells the running one (with `token`, the
    // launch's desktop activation token) and answers `secondary`.
    Role claim(const QString &token);
    Role role() const { return m_role; }

    // $XDG_RUNTIME_DIR/ostrim-vault/instance (Qt's runtime folder when unset).
    static QString defaultSocketPath();
    // XDG_ACTIVATION_TOKEN (Wayland), else DESKTOP_STARTUP_ID (X11).
    static QString launchToken();

signals:
    // A later launch asked to be shown; `token` may be empty.
    void activationRequested(const QString &token);

private:
    bool tellRunning(const QString &token);
    void readConnection();

    QString m_path;
    Role m_role = Role::failed;
    QLocalServer *m_server = nullptr;
};
