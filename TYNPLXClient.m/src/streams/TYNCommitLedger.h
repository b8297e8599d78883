// The account of a file-backed check-out sink: which of the stores it handed out committed
// their content to the target. The stores tell it themselves, and may outlive the sink.
#pragma once

#include "TYNILockBytes2.h"

#include <cstdint>
#include <mutex>
#include <vector>

// One flag per slot, grown when a store is handed out (never on the commit itself).
struct TYNCommitLedger : TYNILockBytes2CommitListener {
    void Committed(uint32_t slot) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (slot < committed.size())
            committed[slot] = 1;
    }
    bool reserve(uint32_t slot) {
        std::lock_guard<std::mutex> lock(mutex);
        try {
            if (slot >= committed.size())
                committed.resize(slot + 1, 0);
        } catch (...) {
            return false;
        }
        return true;
    }
    bool isCommitted(uint32_t slot) {
        std::lock_guard<std::mutex> lock(mutex);
        return slot < committed.size() && committed[slot] != 0;
    }
    std::mutex mutex;
    std::vector<unsigned char> committed;
};
