/// @file
/// Large-file records: the file names of a large-file transfer and its staging directories.
#pragma once

#include "TYNCollections.h"

// Holds the data a large-file transfer passes around: a record for each file's names and format, a
// pair of staging base paths, and a list of record pointers. A record points at its staging slot
// but does not own it, and the list does not own its records either. Whoever creates slots and
// records must therefore keep them alive while a record or list still refers to them, and must
// delete them.
class PlxClientUniqueFile;

class TYN_EXPORT TYNPLXLFFileInfo {
public:
    TYNPLXLFFileInfo(const TYNUnicodeString& fileName, const TYNUnicodeString& format,
                     const TYNUnicodeString& logicalName);
    TYNPLXLFFileInfo(const TYNUnicodeString& fileName, const TYNUnicodeString& format);
    // A member-wise copy, so both records end up pointing at the same staging slot; clearing the
    // pointer in one leaves the other's untouched.
    TYNPLXLFFileInfo(const TYNPLXLFFileInfo&) = default;
    TYNPLXLFFileInfo& operator=(const TYNPLXLFFileInfo&) = default;
    // Only clears the pointer. The slot is not deleted here, so its creator still has to free it.
    ~TYNPLXLFFileInfo() { stagingFile = nullptr; }

    TYNUnicodeString fileName; // relative to the source or target directory; may hold '\'
    TYNUnicodeString format;
    TYNUnicodeString logicalName;               // the name the server knows; default: last component
    PlxClientUniqueFile* stagingFile = nullptr; // set only while a large-file operation runs

private:
    void SetLogicalNameFromFileName();
};

class TYN_EXPORT TYNPLXLFStagingInfo {
public:
    TYNPLXLFStagingInfo(const TYNUnicodeString& clientPath, const TYNUnicodeString& serverPath);
    // Overwrites path and answers 0 in every case, so an empty staging path also counts as
    // success; callers that need one must test the text itself.
    long getClientStagingPath(TYNUnicodeString& path) const {
        path = clientStagingPath;
        return 0;
    }
    long getServerStagingPath(TYNUnicodeString& path) const {
        path = serverStagingPath;
        return 0;
    }

    TYNUnicodeString clientStagingPath;
    TYNUnicodeString serverStagingPath;
};

/// 1-based list of record pointers over the raw pointer collection; owns nothing.
class TYN_EXPORT TYNListPtrTYNPLXLFFileInfo {
public:
    explicit TYNListPtrTYNPLXLFFileInfo(int initialCapacity = 0) : items_(initialCapacity) {}
    TYNListPtrTYNPLXLFFileInfo(TYNPLXLFFileInfo** array, int n)
        : items_(reinterpret_cast<void**>(array), n) {}
    TYNListPtrTYNPLXLFFileInfo(const TYNListPtrTYNPLXLFFileInfo&) = default;
    TYNListPtrTYNPLXLFFileInfo& operator=(const TYNListPtrTYNPLXLFFileInfo&) = default;
    virtual ~TYNListPtrTYNPLXLFFileInfo() = default;
    friend bool operator==(const TYNListPtrTYNPLXLFFileInfo& a, const TYNListPtrTYNPLXLFFileInfo& b) {
        return a.items_ == b.items_;
    }
    friend bool operator!=(const TYNListPtrTYNPLXLFFileInfo& a, const TYNListPtrTYNPLXLFFileInfo& b) {
        return !(a == b);
    }

    // Yields the stored pointer by reference, so list[1] = r replaces the first entry in place.
    // The record it pointed to before is not deleted.
    TYNPLXLFFileInfo*& operator[](int k) { return reinterpret_cast<TYNPLXLFFileInfo*&>(items_[k]); }
    TYNPLXLFFileInfo* operator[](int k) const { return static_cast<TYNPLXLFFileInfo*>(items_[k]); }
    void Append(TYNPLXLFFileInfo* r) { items_.Append(r); }
    void Append(const TYNListPtrTYNPLXLFFileInfo& l) { items_.Append(l.items_); }
    void InsertAt(int k, TYNPLXLFFileInfo* r) { items_.InsertAt(k, r); }
    int Locate(TYNPLXLFFileInfo* r, int from = 1) const { return items_.Locate(r, from); }
    int NbOccur(TYNPLXLFFileInfo* r) const { return items_.NbOccur(r); }
    bool RemoveValue(TYNPLXLFFileInfo* r) { return items_.RemoveValue(r); }
    void Remove(const TYNListPtrTYNPLXLFFileInfo& l) { items_.Remove(l.items_); }
    void RemovePosition(int k, int count = 1) { items_.RemovePosition(k, count); }
    // memoryHandling has no effect: whatever value is passed, just the pointers go and the records
    // stay allocated.
    void RemoveAll(int memoryHandling = 0) {
        (void)memoryHandling;
        items_.RemoveAll();
    }
    void RemoveNulls() { items_.RemoveNulls(); }
    int Size() const { return items_.Size(); }
    void Size(int n) { items_.Size(n); }
    void Swap(int i, int j) { items_.Swap(i, j); }
    void RemoveDuplicates(TYNListPtrTYNPLXLFFileInfo* removed = nullptr) {
        // The inner collection's address is taken only when a list was given, because removed may
        // be null.
        items_.RemoveDuplicates(removed ? &removed->items_ : nullptr);
    }
    void QuickSort(int (*compare)(void*, void*)) { items_.QuickSort(compare); }
    void FillArray(TYNPLXLFFileInfo** array, int n) const {
        items_.FillArray(reinterpret_cast<void**>(array), n);
    }
    static void Intersection(const TYNListPtrTYNPLXLFFileInfo& a, const TYNListPtrTYNPLXLFFileInfo& b,
                             TYNListPtrTYNPLXLFFileInfo& result) {
        TYNRawCollPV::Intersection(a.items_, b.items_, result.items_);
    }
    static int Compare(const TYNListPtrTYNPLXLFFileInfo& a, const TYNListPtrTYNPLXLFFileInfo& b,
                       int (*compare)(void*, void*)) {
        return TYNRawCollPV::Compare(a.items_, b.items_, compare);
    }

private:
    // Stores plain void*, so lookups and duplicate checks can go only by address: two records with
    // identical names are still different entries.
    TYNRawCollPV items_;
};
