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
    /// An empty list.
    TYNListValTYNUnicodeString() = default;
    /// The number of strings; whether there is none.
    ///@{
    int Size() const { return static_cast<int>(items_.size()); }
    bool IsEmpty() const { return items_.empty(); }
    ///@}
    /// 1-based access; k must lie in 1..Size().
    ///@{
    TYNUnicodeString& operator[](int k) { return items_[static_cast<size_t>(k - 1)]; }
    const TYNUnicodeString& operator[](int k) const { return items_[static_cast<size_t>(k - 1)]; }
    ///@}
    /// Appends a copy of s, or of every string of other, at the end.
    ///@{
    void Append(const TYNUnicodeString& s) { items_.push_back(s); }
    void Append(const TYNListValTYNUnicodeString& other);
    ///@}
    /// Inserts before position k (1..Size()+1).
    void InsertAt(int k, const TYNUnicodeString& s);
    /// Position (1-based) of the first identical string at or after from, 0 when absent.
    int Locate(const TYNUnicodeString& s, int from = 1) const;
    /// Removes the string at position k (1..Size()).
    void RemovePosition(int k);
    /// Removes and returns the last string (empty when the list is empty).
    TYNUnicodeString RemoveLast();
    /// Removes every string.
    void RemoveAll() { items_.clear(); }

    /// Iteration in list order (range-for).
    ///@{
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    ///@}

private:
    std::vector<TYNUnicodeString> items_;
};

/// What both string-keyed dictionaries share: the entries in a vector (iteration order) and an
/// index from key to position, so that lookups do not scan. Putting an existing key replaces its
/// value in place; removing closes the gap and renumbers the entries after it.
template <class Value> class TYNInsertionOrderedDictionary {
public:
    /// A key and its value.
    using Entry = std::pair<TYNUnicodeString, Value>;
    /// The number of entries.
    int Size() const { return static_cast<int>(entries_.size()); }
    /// Removes every entry.
    void RemoveAll() {
        entries_.clear();
        index_.clear();
    }
    /// Iteration over the entries in insertion order (range-for): the first entry.
    typename std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    /// Iteration over the entries in insertion order (range-for): past the last entry.
    typename std::vector<Entry>::const_iterator end() const { return entries_.end(); }

protected:
    /// An empty dictionary with room for buckets entries.
    explicit TYNInsertionOrderedDictionary(int buckets) {
        if (buckets > 0) {
            entries_.reserve(static_cast<size_t>(buckets));
            index_.reserve(static_cast<size_t>(buckets));
        }
    }
    /// Adds key with value, or replaces the value of an existing key in place.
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
    /// Removes the entry of key; false when there was none.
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
    /// An empty dictionary with room for buckets entries.
    explicit TYNHashDico(int buckets = 10);
    /// Sets the value of key to item (not owned; the caller keeps it alive while it is used).
    void Put(const TYNUnicodeString& key, void* item);
    /// The value of key, or null when key is absent.
    void* Get(const TYNUnicodeString& key) const;
    /// Whether key is present.
    bool Has(const TYNUnicodeString& key) const;
    /// Removes key; false when it was absent. The value itself is not freed.
    bool Remove(const TYNUnicodeString& key);
};

/// String-keyed dictionary of owned strings, insertion order.
class TYN_EXPORT TYNHashDicTYNUnicodeString : public TYNInsertionOrderedDictionary<TYNUnicodeString> {
public:
    /// An empty dictionary with room for buckets entries.
    explicit TYNHashDicTYNUnicodeString(int buckets = 10);
    /// Sets the value of key to a copy of value.
    void Put(const TYNUnicodeString& key, const TYNUnicodeString& value);
    /// The value of key (owned by the dictionary, valid until it changes), or null.
    const TYNUnicodeString* Get(const TYNUnicodeString& key) const;
    /// Removes key; false when it was absent.
    bool Remove(const TYNUnicodeString& key);
};

/// Hash table of untyped entries with caller-supplied hash and comparison (compare answers
/// non-zero for equal entries). The table never owns or frees its entries. It doubles its buckets
/// when more than 3/4 of them would be in use; initialSize <= 0 picks a default.
class TYN_EXPORT TYNSysSimpleHashTable {
public:
    /// The hash of an entry.
    using HashFunction = unsigned int (*)(void* entry);
    /// Non-zero when two entries are equal.
    using CompareFunction = int (*)(void* a, void* b);
    /// An empty table; not copyable. Destroying it leaves the entries alone.
    ///@{
    TYNSysSimpleHashTable(int initialSize, HashFunction hash, CompareFunction compare);
    ~TYNSysSimpleHashTable();
    TYNSysSimpleHashTable(const TYNSysSimpleHashTable&) = delete;
    TYNSysSimpleHashTable& operator=(const TYNSysSimpleHashTable&) = delete;
    ///@}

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
    /// Forgets every entry (without freeing them).
    void RemoveAll();
    /// The number of entries.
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
    /// An empty map sized for buckets entries at loadFactor.
    TYNSysTSHashMapOfUnicodeStringToInt(int buckets, float loadFactor);
    /// Puts the value of key in value; false (value untouched) when key is absent.
    bool Get(const TYNSysTSUnicodeString& key, int& value) const;
    /// Sets the value of key.
    void Put(const TYNSysTSUnicodeString& key, int value);
    /// Removes key; false when it was absent.
    bool Remove(const TYNSysTSUnicodeString& key);
    /// The number of keys.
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
    /// Tokens of text (copied) split at any character of delimiters.
    TYNToken(const TYNUnicodeString& text, const TYNUnicodeString& delimiters);
    /// The next token, or an empty string when none is left.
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
    /// An empty collection with room for initialCapacity pointers.
    explicit TYNRawCollPV(int initialCapacity = 0);
    /// The first n pointers of array (none when array is null).
    TYNRawCollPV(void** array, int n);
    /// The number of pointers.
    int Size() const { return static_cast<int>(items_.size()); }
    /// Shortens the collection to n pointers, or lengthens it with nulls.
    void Size(int n) { items_.resize(static_cast<size_t>(n < 0 ? 0 : n), nullptr); }
    /// 1-based access; k must lie in 1..Size().
    ///@{
    void*& operator[](int k) { return items_[static_cast<size_t>(k - 1)]; }
    void* operator[](int k) const { return items_[static_cast<size_t>(k - 1)]; }
    ///@}
    /// Appends p, or every pointer of other (which may be this collection), at the end.
    ///@{
    void Append(void* p) { items_.push_back(p); }
    void Append(const TYNRawCollPV& other);
    ///@}
    /// Inserts p before position k (clamped into 1..Size()+1).
    void InsertAt(int k, void* p);
    /// Position (1-based) of the first p at or after from, 0 when absent.
    int Locate(void* p, int from = 1) const;
    /// How many times p occurs.
    int NbOccur(void* p) const;
    /// Removes the first occurrence of p; false when there was none.
    bool RemoveValue(void* p);
    /// Removes every occurrence of every pointer that other holds.
    void Remove(const TYNRawCollPV& other);
    /// Removes count pointers from position k on.
    void RemovePosition(int k, int count = 1);
    /// Removes every pointer.
    void RemoveAll() { items_.clear(); }
    /// Removes the null pointers.
    void RemoveNulls();
    /// Keeps the first occurrence of each pointer; the others are appended to removed (if not
    /// null).
    void RemoveDuplicates(TYNRawCollPV* removed = nullptr);
    /// Exchanges the pointers at positions i and j.
    void Swap(int i, int j);
    /// Sorts by compare (see the class description).
    void QuickSort(int (*compare)(void*, void*));
    /// Copies the first n pointers (at most Size()) into array.
    void FillArray(void** array, int n) const;
    /// See the class description.
    ///@{
    static void Intersection(const TYNRawCollPV& a, const TYNRawCollPV& b, TYNRawCollPV& result);
    static int Compare(const TYNRawCollPV& a, const TYNRawCollPV& b, int (*compare)(void*, void*));
    ///@}
    /// Equal when both hold the same pointers in the same order.
    friend bool operator==(const TYNRawCollPV& a, const TYNRawCollPV& b) { return a.items_ == b.items_; }

private:
    std::vector<void*> items_;
};
