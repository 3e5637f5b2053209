#pragma once

#include <QCoro/QCoroTask>

#include <optional>

class QDialog;

// Waits for an opened dialog's answer: its `finished` result, or nothing
// when the dialog goes without one (its window was destroyed). Unlike
// awaiting the signal itself, this also resumes when the dialog deletes
// itself on close, which cancels a resumption queued on the dialog.
QCoro::Task<std::optional<int>> dialogAnswer(QDialog *dialog);
