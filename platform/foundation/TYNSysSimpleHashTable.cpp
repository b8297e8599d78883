// TYNSysSimpleHashTable: separate chaining over caller-hashed untyped entries. The table doubles
// its bucket count when the load passes 3/4, so chains stay short whatever the initial size.

#include "TYNCollections.h"

#include <new>

namespace {
// Places each entry in the bucket given by its hash modulo the bucket count and treats entries as
// equal when the compare callback answers nonzero. Insertion searches first, so equal entries are
// not stored twice, and it grows the table before choosing a bucket. Only pointers are kept:
// removal never frees an entry, and an entry's hash must not change while it is stored.
constexpr int kDefaultBuckets = 16;
}

TYNSysSimpleHashTable::TYNSysSimpleHashTable(int initialSize, HashFunction hash, CompareFunction compare)
    : buckets_(static_cast<size_t>(initialSize > 0 ? initialSize : kDefaultBuckets)), hash_(hash),
      compare_(compare) {}

TYNSysSimpleHashTable::~TYNSysSimpleHashTable() = default;

int TYNSysSimpleHashTable::Insert(void* entry) {
    if (entry == nullptr || hash_ == nullptr || compare_ == nullptr)
        return E_INVALIDARG;
    if (Find(entry) != nullptr)
        return 0;
    try {
        if (static_cast<size_t>(count_ + 1) * 4 > buckets_.size() * 3)
            Grow();
        buckets_[hash_(entry) % buckets_.size()].push_back(entry);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    ++count_;
    return 1;
}

void* TYNSysSimpleHashTable::Find(void* probe) const {
    if (probe == nullptr || hash_ == nullptr || compare_ == nullptr)
        return nullptr;
    const auto& bucket = buckets_[hash_(probe) % buckets_.size()];
    for (void* e : bucket)
        if (compare_(e, probe) != 0)
            return e;
    return nullptr;
}

void* TYNSysSimpleHashTable::Remove(void* probe) {
    if (probe == nullptr || hash_ == nullptr || compare_ == nullptr)
        return nullptr;
    auto& bucket = buckets_[hash_(probe) % buckets_.size()];
    for (auto it = bucket.begin(); it != bucket.end(); ++it) {
        if (compare_(*it, probe) == 0)
            continue;
        void* found = *it;
        bucket.erase(it);
        --count_;
        return found;
    }
    return nullptr;
}

void TYNSysSimpleHashTable::RemoveAll() {
    for (auto& bucket : buckets_)
        bucket.clear();
    count_ = 0;
}

// Rehashes into twice as many buckets; throws std::bad_alloc before touching the table.
void TYNSysSimpleHashTable::Grow() {
    std::vector<std::vector<void*>> grown(buckets_.size() * 2);
    for (const auto& bucket : buckets_)
        for (void* e : bucket)
            grown[hash_(e) % grown.size()].push_back(e);
    buckets_.swap(grown);
}
