// The durability setting of check-outs.
#include "TYNPLXClientDurability.h"

#include "TYNSystem.h"

#include <cstring>

bool TYNPLXDurableCommits() {
    const char* value = TYNGetEnv("PLX_FSYNC");
    return value == nullptr || std::strcmp(value, "0") != 0;
}
