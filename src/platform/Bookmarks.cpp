/*
 * Hands out the process-wide bookmark layer as one InodeBookmarks, built on the first call.
 */
#include "Bookmarks.h"

#include "InodeBookmarks.h"

Bookmarks &Bookmarks::system()
{
    static InodeBookmarks instance;
    return instance;
}
