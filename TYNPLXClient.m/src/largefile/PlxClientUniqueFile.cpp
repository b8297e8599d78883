// PlxClientUniqueFile: the paths of one staging slot as the client and the server reach them.
#include "TYNPLXFSTk.h"

#include "TYNSystem.h"

PlxClientUniqueFile::PlxClientUniqueFile(const TYNUnicodeString& clientBase_,
                                         const TYNUnicodeString& serverBase_)
    : clientBase(clientBase_), serverBase(serverBase_) {}

void PlxClientUniqueFile::getSubDir1PathClient(TYNUnicodeString& path) const {
    path = TYNJoinPath(clientBase, subDir1);
}

void PlxClientUniqueFile::getFullPathClient(TYNUnicodeString& path) const {
    path = TYNJoinPath(TYNJoinPath(clientBase, subDir1), subDir2);
}

void PlxClientUniqueFile::getFullPathWithFileClient(TYNUnicodeString& path) const {
    getFullPathClient(path);
    path = TYNJoinPath(path, fileName);
}

void PlxClientUniqueFile::getFullPathServer(TYNUnicodeString& path) const {
    // The server may run on another system: its paths always take forward slashes.
    path = serverBase;
    for (const TYNUnicodeString* part : {&subDir1, &subDir2}) {
        if (!path.IsEmpty() && path.LastChar() != u'/')
            path += u'/';
        path += *part;
    }
}
