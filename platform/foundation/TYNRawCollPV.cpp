// TYNRawCollPV: a 1-based vector of untyped pointers. Positions outside the collection are
// ignored by the editing operations, so a caller's off-by-one never corrupts memory.

#include "TYNCollections.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

namespace {
int ByAddress(void* a, void* b) {
    if (a == b)
        return 0;
    return std::less<void*>()(a, b) ? -1 : 1;
}
} // namespace

TYNRawCollPV::TYNRawCollPV(int initialCapacity) {
    if (initialCapacity > 0)
        items_.reserve(static_cast<size_t>(initialCapacity));
}

TYNRawCollPV::TYNRawCollPV(void** array, int n) {
    if (array != nullptr && n > 0)
        items_.assign(array, array + n);
}

void TYNRawCollPV::Append(const TYNRawCollPV& other) {
    const std::vector<void*> copy = other.items_; // other may be *this
    items_.insert(items_.end(), copy.begin(), copy.end());
}

void TYNRawCollPV::InsertAt(int k, void* p) {
    // Out-of-range positions are pulled to the nearest end, not ignored: with 3 items, k = 0
    // inserts at the front and k = 9 becomes 4, which appends.
    const int at = std::clamp(k, 1, Size() + 1);
    items_.insert(items_.begin() + (at - 1), p);
}

int TYNRawCollPV::Locate(void* p, int from) const {
    for (int k = std::max(from, 1); k <= Size(); ++k)
        if (items_[static_cast<size_t>(k - 1)] == p)
            return k;
    return 0;
}

int TYNRawCollPV::NbOccur(void* p) const {
    return static_cast<int>(std::count(items_.begin(), items_.end(), p));
}

bool TYNRawCollPV::RemoveValue(void* p) {
    const auto it = std::find(items_.begin(), items_.end(), p);
    if (it == items_.end())
        return false;
    items_.erase(it);
    return true;
}

void TYNRawCollPV::Remove(const TYNRawCollPV& other) {
    // The set is a copy of the other collection's pointers, so passing this same collection is
    // fine and empties it. Every occurrence of a listed pointer goes, not just the first.
    const std::unordered_set<void*> drop(other.items_.begin(), other.items_.end());
    items_.erase(std::remove_if(items_.begin(), items_.end(), [&](void* p) { return drop.count(p) != 0; }),
                 items_.end());
}

void TYNRawCollPV::RemovePosition(int k, int count) {
    if (k < 1 || k > Size() || count <= 0)
        return;
    const int last = std::min(Size(), k - 1 + count);
    items_.erase(items_.begin() + (k - 1), items_.begin() + last);
}

void TYNRawCollPV::RemoveNulls() {
    items_.erase(std::remove(items_.begin(), items_.end(), nullptr), items_.end());
}

void TYNRawCollPV::RemoveDuplicates(TYNRawCollPV* removed) {
    std::unordered_set<void*> seen;
    std::vector<void*> kept;
    kept.reserve(items_.size());
    for (void* p : items_) {
        if (seen.insert(p).second)
            kept.push_back(p);
        else if (removed != nullptr && removed != this)
            removed->Append(p);
    }
    items_.swap(kept);
}

void TYNRawCollPV::Swap(int i, int j) {
    if (i < 1 || j < 1 || i > Size() || j > Size())
        return;
    std::swap(items_[static_cast<size_t>(i - 1)], items_[static_cast<size_t>(j - 1)]);
}

void TYNRawCollPV::QuickSort(int (*compare)(void*, void*)) {
    if (compare == nullptr)
        return;
    std::stable_sort(items_.begin(), items_.end(), [compare](void* a, void* b) { return compare(a, b) < 0; });
}

void TYNRawCollPV::FillArray(void** array, int n) const {
    if (array == nullptr || n <= 0)
        return;
    const size_t count = std::min(items_.size(), static_cast<size_t>(n));
    std::copy_n(items_.begin(), count, array);
}

void TYNRawCollPV::Intersection(const TYNRawCollPV& a, const TYNRawCollPV& b, TYNRawCollPV& result) {
    const std::unordered_set<void*> inB(b.items_.begin(), b.items_.end());
    std::unordered_set<void*> taken;
    std::vector<void*> out;
    for (void* p : a.items_)
        if (inB.count(p) != 0 && taken.insert(p).second)
            out.push_back(p);
    result.items_.swap(out);
}

int TYNRawCollPV::Compare(const TYNRawCollPV& a, const TYNRawCollPV& b, int (*compare)(void*, void*)) {
    const size_t n = std::min(a.items_.size(), b.items_.size());
    for (size_t i = 0; i < n; ++i) {
        const int c =
            compare != nullptr ? compare(a.items_[i], b.items_[i]) : ByAddress(a.items_[i], b.items_[i]);
        if (c != 0)
            return c < 0 ? -1 : 1;
    }
    if (a.items_.size() == b.items_.size())
        return 0;
    return a.items_.size() < b.items_.size() ? -1 : 1;
}
