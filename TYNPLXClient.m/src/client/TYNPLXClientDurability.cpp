// The durability setting of check-outs (the call's settings, then the environment).
#include "TYNPLXClientDurability.h"

#include "TYNSettings.h"

#include <cstring>

bool TYNPLXDurableCommits() {
    const char* value = TYNSetting("PLX_FSYNC");
    return value == nullptr || std::strcmp(value, "0") != 0;
}
