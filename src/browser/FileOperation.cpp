/*
 * Builds a file operation and swaps its optional task, notifying only when the task really
 * changes.
 */
#include "FileOperation.h"

FileOperation::FileOperation(QUuid id, QString title, std::shared_ptr<OperationProgress> progress, QObject *parent)
    : QObject(parent)
    , m_id(id)
    , m_title(std::move(title))
    , m_progress(std::move(progress))
{
}

void FileOperation::setTask(std::optional<OperationTask> task)
{
    // Two empty optionals, or two equal tasks, return here without emitting taskChanged.
    if (task == m_task)
        return;
    m_task = std::move(task);
    Q_EMIT taskChanged();
}
