#pragma once

#include "browser/ConflictResolution.h"

#include <QDialog>
#include <QPointer>
#include <QUuid>

class FileBrowserManager;
class QCheckBox;
class QAbstractButton;

// The question a transfer asks when a name is taken at its destination: a
// window-modal sheet whose buttons answer it through the browser. Closed any
// other way (Escape, the window's close button) it answers Cancel for the
// whole transfer, so a transfer never waits on a sheet that is gone. Each
// prompt gets a sheet of its own, with "Apply to all" clear.
class ConflictSheet : public QDialog
{
    Q_OBJECT

public:
    static constexpr int sheetWidth = 480;

    ConflictSheet(FileBrowserManager *browser, QUuid promptId, const QString &name, QWidget *parent = nullptr);

    QUuid promptId() const { return m_promptId; }
    QCheckBox *applyToAll() const { return m_applyToAll; }
    QAbstractButton *button(ConflictResolution resolution) const;
    // The title, on one line: a name too long for it is cut at its end.
    static QString title(const QString &name, const QFont &font, int width);

    void resolve(ConflictResolution resolution);
    void cancel();
    // Closes without answering: the browser withdrew the question.
    void withdraw();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void answer(ConflictResolution resolution, bool applyToAll);

    QPointer<FileBrowserManager> m_browser;
    const QUuid m_promptId;
    QCheckBox *m_applyToAll;
    QHash<ConflictResolution, QAbstractButton *> m_buttons;
    bool m_answered = false;
};
