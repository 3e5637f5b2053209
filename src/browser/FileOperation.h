#pragma once

#include "OperationProgress.h"
#include "OperationTask.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

// One long file operation of a browser, as the transfer bar shows it. Lives on
// the main thread; only its progress object is touched from the file
// service's workers.
class FileOperation : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QUuid id READ id CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool hasTask READ hasTask NOTIFY taskChanged)

public:
    FileOperation(QUuid id, QString title, std::shared_ptr<OperationProgress> progress, QObject *parent = nullptr);

    QUuid id() const { return m_id; }
    // Empty for the stand-ins of folder creation, renaming and deletion.
    QString title() const { return m_title; }
    const std::shared_ptr<OperationProgress> &progress() const { return m_progress; }

    const std::optional<OperationTask> &task() const { return m_task; }
    bool hasTask() const { return m_task.has_value(); }
    // Notifies unless both are none or both are the same task.
    void setTask(std::optional<OperationTask> task);

Q_SIGNALS:
    void taskChanged();

private:
    const QUuid m_id;
    const QString m_title;
    const std::shared_ptr<OperationProgress> m_progress;
    std::optional<OperationTask> m_task;
};
