#pragma once

#include <QString>

#include <QCoro/QCoroTask>

// Makes a folder with its missing parents, off the main thread; an existing
// folder is no error. Throws SystemError.
QCoro::Task<> makeFolderWithParents(QString path);
