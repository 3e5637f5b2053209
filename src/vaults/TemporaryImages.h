#pragma once

#include "platform/UniqueFd.h"

#include <QString>
#include <QStringList>

// The hidden images a creation or a copy writes beside its destination
// (".vault-creating-<UUID>.asif", ".vault-copying-<UUID>.asif"). Whoever
// writes one holds a lock (flock) on it while it is in use; one that a killed
// process left behind is held by nobody, and the next start removes it. For
// the time of the work its folder is noted in the application's data folder,
// so that the start knows where to look whatever folder the user chose.
//
// Blocking: run off the main thread.
class TemporaryImages
{
public:
    static bool isTemporaryName(const QString &fileName);

    // Notes that temporaries may appear in `folder`; the note's path, for forget().
    static QString note(const QString &notesFolder, const QString &folder);
    static void forget(const QString &note);

    // Creates a new temporary (never an existing file) and locks it; the lock
    // lasts as long as the descriptor. Throws VaultError imageAlreadyExists
    // or SystemError.
    static UniqueFd createLocked(const QString &path);

    // Removes the temporaries nobody holds in the noted folders and in
    // `folders`, then the notes of the folders left with none in use. Gives
    // the paths it removed.
    static QStringList sweep(const QString &notesFolder, const QStringList &folders);
};
