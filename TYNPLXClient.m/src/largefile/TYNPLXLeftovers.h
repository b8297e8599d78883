// What a killed large-file operation leaves behind, and how a later one tells it and removes it:
// staging slots marked with their owner (this machine's name and the process id), and the
// temporaries ".<name>.<pid>-<tag>.part" beside targets. Only names of these forms are touched,
// and only when the process they name no longer exists on this machine.
#pragma once

#include "TYNPLXFSTk.h"
#include "TYNUnicodeString.h"

namespace TYNPLXLeftovers {

// Marks slot as this process's (a file ".owner-<host>-<pid>" in its directory); false when the
// mark could not be made.
bool markSlot(const PlxClientUniqueFile& slot);
// Removes the mark (before the slot itself is removed).
void unmarkSlot(const PlxClientUniqueFile& slot);
// Removes the slots under clientBase whose mark names a process that no longer exists.
void removeDeadSlots(const TYNUnicodeString& clientBase);
// Removes, in directory, the temporaries whose process no longer exists.
void removeDeadTemporaries(const TYNUnicodeString& directory);

} // namespace TYNPLXLeftovers
