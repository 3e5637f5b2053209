#pragma once

#include "ConflictContinuation.h"

#include <QString>
#include <QUuid>

// A pending name-conflict question as the browser publishes it. Views tell
// prompts apart by `id` only; the record has no value equality.
struct ConflictPrompt {
    QUuid id;
    // The last path component of the incoming item whose name is taken.
    QString name;
    ConflictContinuation continuation;

    // A new question for `name`, with a fresh id and continuation.
    static ConflictPrompt asking(const QString &name) { return {QUuid::createUuid(), name, ConflictContinuation()}; }

    // Answers the question; only the first answer counts.
    bool resume(const ConflictDecision &decision) const { return continuation.resume(decision); }
};
