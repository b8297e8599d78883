// The 1-based string list, the insertion-ordered dictionaries, the thread-safe string-to-int
// map and the tokenizer.

#include "TYNCollections.h"

#include <algorithm>

// ---- TYNListValTYNUnicodeString ------------------------------------------------------------

void TYNListValTYNUnicodeString::Append(const TYNListValTYNUnicodeString& other) {
    if (&other == this) {
        const size_t n = items_.size();
        items_.reserve(2 * n);
        for (size_t i = 0; i < n; ++i)
            items_.push_back(items_[i]);
        return;
    }
    items_.insert(items_.end(), other.items_.begin(), other.items_.end());
}

// A position out of range is moved to the nearest valid one: in a list of three, 0 inserts at the
// front and 9 appends as item 4.
void TYNListValTYNUnicodeString::InsertAt(int k, const TYNUnicodeString& s) {
    const int at = std::clamp(k, 1, Size() + 1);
    items_.insert(items_.begin() + (at - 1), s);
}

int TYNListValTYNUnicodeString::Locate(const TYNUnicodeString& s, int from) const {
    for (int k = std::max(from, 1); k <= Size(); ++k)
        if (items_[static_cast<size_t>(k - 1)] == s)
            return k;
    return 0;
}

void TYNListValTYNUnicodeString::RemovePosition(int k) {
    if (k < 1 || k > Size())
        return;
    items_.erase(items_.begin() + (k - 1));
}

TYNUnicodeString TYNListValTYNUnicodeString::RemoveLast() {
    if (items_.empty())
        return {};
    TYNUnicodeString last = std::move(items_.back());
    items_.pop_back();
    return last;
}

// ---- insertion-ordered dictionaries --------------------------------------------------------

TYNHashDico::TYNHashDico(int buckets) : TYNInsertionOrderedDictionary(buckets) {}

void TYNHashDico::Put(const TYNUnicodeString& key, void* item) {
    PutEntry(key, item);
}

void* TYNHashDico::Get(const TYNUnicodeString& key) const {
    const Entry* entry = FindEntry(key);
    return entry == nullptr ? nullptr : entry->second;
}

bool TYNHashDico::Has(const TYNUnicodeString& key) const {
    return FindEntry(key) != nullptr;
}

bool TYNHashDico::Remove(const TYNUnicodeString& key) {
    return RemoveEntry(key);
}

TYNHashDicTYNUnicodeString::TYNHashDicTYNUnicodeString(int buckets)
    : TYNInsertionOrderedDictionary(buckets) {}

void TYNHashDicTYNUnicodeString::Put(const TYNUnicodeString& key, const TYNUnicodeString& value) {
    PutEntry(key, value);
}

const TYNUnicodeString* TYNHashDicTYNUnicodeString::Get(const TYNUnicodeString& key) const {
    const Entry* entry = FindEntry(key);
    return entry == nullptr ? nullptr : &entry->second;
}

bool TYNHashDicTYNUnicodeString::Remove(const TYNUnicodeString& key) {
    return RemoveEntry(key);
}

// ---- TYNSysTSHashMapOfUnicodeStringToInt ---------------------------------------------------

TYNSysTSHashMapOfUnicodeStringToInt::TYNSysTSHashMapOfUnicodeStringToInt(int buckets, float loadFactor) {
    if (loadFactor > 0.0f)
        map_.max_load_factor(loadFactor);
    if (buckets > 0)
        map_.rehash(static_cast<size_t>(buckets));
}

bool TYNSysTSHashMapOfUnicodeStringToInt::Get(const TYNSysTSUnicodeString& key, int& value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = map_.find(key.Wide());
    if (it == map_.end())
        return false;
    value = it->second;
    return true;
}

void TYNSysTSHashMapOfUnicodeStringToInt::Put(const TYNSysTSUnicodeString& key, int value) {
    std::lock_guard<std::mutex> lock(mutex_);
    map_[key.Wide()] = value;
}

bool TYNSysTSHashMapOfUnicodeStringToInt::Remove(const TYNSysTSUnicodeString& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return map_.erase(key.Wide()) != 0;
}

// Other threads may change the map as soon as the lock is released, so the count is a snapshot.
int TYNSysTSHashMapOfUnicodeStringToInt::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(map_.size());
}

// ---- TYNToken ------------------------------------------------------------------------------

TYNToken::TYNToken(const TYNUnicodeString& text, const TYNUnicodeString& delimiters)
    : text_(text), delimiters_(delimiters) {}

TYNUnicodeString TYNToken::NextToken() {
    const std::u16string& text = text_.Wide();
    const std::u16string& delims = delimiters_.Wide();
    const size_t begin = text.find_first_not_of(delims, static_cast<size_t>(position_));
    if (begin == std::u16string::npos) {
        position_ = static_cast<long>(text.size());
        return {};
    }
    size_t end = text.find_first_of(delims, begin);
    if (end == std::u16string::npos)
        end = text.size();
    position_ = static_cast<long>(end);
    return TYNUnicodeString(text.substr(begin, end - begin));
}
