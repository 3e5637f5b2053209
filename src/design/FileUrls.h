#pragma once

#include <QList>
#include <QUrl>

class QMimeData;

// The local files a drop or a paste carries, in their order: from its
// text/uri-list, else from a file manager's copied-files list. Anything
// that is no local file (a web address, plain text) is left out.
QList<QUrl> fileUrls(const QMimeData &data);
