/// @file
/// Platform collections: the 1-based string list, string-keyed dictionaries (iteration in
/// insertion order, so that form bodies are deterministic), the simple hash table of untyped
/// entries, the thread-safe string-to-int map, the tokenizer and the raw pointer collection.
#pragma once

#include "TYNUnicodeString.h"

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

/// A list of strings indexed from 1.
class TYN_EXPORT TYNListValTYNUnicodeString {
public:
    TYNListValTYNUnicodeString() = default;
    int Size() const { return static_cast<int>(items_.size()); }
    bool IsEmpty() const { return items_.empty(); }
    /// 1-based access; k must lie in 1..Size().
    TYNUnicodeString& operator[](int k) { return items_[static_cast<size_t>(k - 1)]; }
    const TYNUnicodeString& operator[](int k) const { return items_[static_cast<size_t>(k - 1)]; }
    void Append(const TYNUnicodeString& s) { items_.push_back(s); }
    void Append(const TYNListValTYNUnicodeString& other);
    /// Inserts before position k (1..Size()+1).
    void InsertAt(int k, const TYNUnicodeString& s);
    /// Position (1-based) of the first identical string at or after from, 0 when absent.
    int Locate(const TYNUnicodeString& s, int from = 1) const;
    void RemovePosition(int k);
    /// Removes and returns the last string (empty when the list is empty).
    TYNUnicodeString RemoveLast();
    void RemoveAll() { items_.clear(); }

    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::vector<TYNUnicodeString> items_;
};

/// What both string-keyed dictionaries share: the entries in a vector (iteration order) and an
/// index from key to position, so that lookups do not scan. Putting an existing key replaces its
/// value in place; removing closes the gap and renumbers the entries after it.
template <class Value> class TYNInsertionOrderedDictionary {
public:
    using Entry = std::pair<TYNUnicodeString, Value>;
    int Size() const { return static_cast<int>(entries_.size()); }
    void RemoveAll() {
        entries_.clear();
        index_.clear();
    }
    typename std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    typename std::vector<Entry>::const_iterator end() const { return entries_.end(); }

protected:
    explicit TYNInsertionOrderedDictionary(int buckets) {
        if (buckets > 0) {
            entries_.reserve(static_cast<size_t>(buckets));
            index_.reserve(static_cast<size_t>(buckets));
        }
    }
    void PutEntry(const TYNUnicodeString& key, const Value& value) {
        const auto [it, inserted] = index_.try_emplace(key.Wide(), entries_.size());
        if (!inserted) {
            entries_[it->second].second = value;
            return;
        }
        entries_.emplace_back(key, value);
    }
    /// The entry of key, or null.
    const Entry* FindEntry(const TYNUnicodeString& key) const {
        const auto it = index_.find(key.Wide());
        return it == index_.end() ? nullptr : &entries_[it->second];
    }
    bool RemoveEntry(const TYNUnicodeString& key) {
        const auto it = index_.find(key.Wide());
        if (it == index_.end())
            return false;
        const size_t at = it->second;
        index_.erase(it);
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
        for (size_t i = at; i < entries_.size(); ++i)
            index_[entries_[i].first.Wide()] = i;
        return true;
    }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::u16string, size_t> index_; // key -> position in entries_
};

/// String-keyed dictionary of untyped pointers (the library stores TYNUnicodeString* values it
/// does not own). Iteration follows insertion order; putting an existing key replaces its value
/// in place.
class TYN_EXPORT TYNHashDico : public TYNInsertionOrderedDictionary<void*> {
public:
    explicit TYNHashDico(int buckets = 10);
    void Put(const TYNUnicodeString& key, void* item);
    void* Get(const TYNUnicodeString& key) const;
    bool Has(const TYNUnicodeString& key) const;
    bool Remove(const TYNUnicodeString& key);
};

/// String-keyed dictionary of owned strings, insertion order.
class TYN_EXPORT TYNHashDicTYNUnicodeString : public TYNInsertionOrderedDictionary<TYNUnicodeString> {
public:
    explicit TYNHashDicTYNUnicodeString(int buckets = 10);
    void Put(const TYNUnicodeString& key, const TYNUnicodeString& value);
    const TYNUnicodeString* Get(const TYNUnicodeString& key) const;
    bool Remove(const TYNUnicodeString& key);
};

/// Hash table of untyped entries with caller-supplied hash and comparison (compare answers
/// non-zero for equal entries). The table never owns or frees its entries. It doubles its buckets
/// when more than 3/4 of them would be in use; initialSize <= 0 picks a default.
class TYN_EXPORT TYNSysSimpleHashTable {
public:
    using HashFunction = unsigned int (*)(void* entry);
    using CompareFunction = int (*)(void* a, void* b);
    TYNSysSimpleHashTable(int initialSize, HashFunction hash, CompareFunction compare);
    ~TYNSysSimpleHashTable();
    TYNSysSimpleHashTable(const TYNSysSimpleHashTable&) = delete;
    TYNSysSimpleHashTable& operator=(const TYNSysSimpleHashTable&) = delete;

    /// 1 inserted; 0 an equal entry is present already (nothing inserted); negative on failure.
    int Insert(void* entry);
    /// The stored entry equal to probe, or null.
    void* Find(void* probe) const;
    /// Removes the stored entry equal to probe and returns it (null when absent).
    void* Remove(void* probe);
    /// Calls visit for every entry (unspecified order).
    template <typename F> void ForEach(F&& visit) const {
        for (const auto& bucket : buckets_)
            for (void* e : bucket)
                visit(e);
    }
    void RemoveAll();
    int Size() const { return count_; }

private:
    void Grow();
    std::vector<std::vector<void*>> buckets_;
    HashFunction hash_;
    CompareFunction compare_;
    int count_ = 0;
};

/// Thread-safe map from string to 32-bit integer.
class TYN_EXPORT TYNSysTSHashMapOfUnicodeStringToInt {
public:
    TYNSysTSHashMapOfUnicodeStringToInt(int buckets, float loadFactor);
    bool Get(const TYNSysTSUnicodeString& key, int& value) const;
    void Put(const TYNSysTSUnicodeString& key, int value);
    bool Remove(const TYNSysTSUnicodeString& key);
    int Size() const;

private:
    struct Hash {
        size_t operator()(const std::u16string& s) const { return std::hash<std::u16string>()(s); }
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::u16string, int, Hash> map_;
};

/// Splits a text at any of the delimiter characters. Empty tokens between adjacent delimiters
/// are skipped; NextToken answers an empty string when no token is left.
class TYN_EXPORT TYNToken {
public:
    TYNToken(const TYNUnicodeString& text, const TYNUnicodeString& delimiters);
    TYNUnicodeString NextToken();

private:
    TYNUnicodeString text_;
    TYNUnicodeString delimiters_;
    long position_ = 0;
};

/// Collection of untyped pointers indexed from 1; it neither owns nor copies what they point to.
/// Editing operations ignore positions outside 1..Size(); InsertAt clamps into 1..Size()+1.
/// QuickSort orders by compare (< 0: first argument first; stable). Intersection fills result with
/// the pointers of a that b holds, each once, in a's order. Compare answers -1, 0 or 1 comparing
/// element by element with compare (pointer order when null), a shorter prefix first.
class TYN_EXPORT TYNRawCollPV {
public:
    explicit TYNRawCollPV(int initialCapacity = 0);
    TYNRawCollPV(void** array, int n);
    int Size() const { return static_cast<int>(items_.size()); }
    void Size(int n) { items_.resize(static_cast<size_t>(n < 0 ? 0 : n), nullptr); }
    void*& operator[](int k) { return items_[static_cast<size_t>(k - 1)]; }
    void* operator[](int k) const { return items_[static_cast<size_t>(k - 1)]; }
    void Append(void* p) { items_.push_back(p); }
    void Append(const TYNRawCollPV& other);
    void InsertAt(int k, void* p);
    int Locate(void* p, int from = 1) const;
    int NbOccur(void* p) const;
    bool RemoveValue(void* p);
    void Remove(const TYNRawCollPV& other);
    void RemovePosition(int k, int count = 1);
    void RemoveAll() { items_.clear(); }
    void RemoveNulls();
    void RemoveDuplicates(TYNRawCollPV* removed = nullptr);
    void Swap(int i, int j);
    void QuickSort(int (*compare)(void*, void*));
    void FillArray(void** array, int n) const;
    static void Intersection(const TYNRawCollPV& a, const TYNRawCollPV& b, TYNRawCollPV& result);
    static int Compare(const TYNRawCollPV& a, const TYNRawCollPV& b, int (*compare)(void*, void*));
    friend bool operator==(const TYNRawCollPV& a, const TYNRawCollPV& b) { return a.items_ == b.items_; }

private:
    std::vector<void*> items_;
};
