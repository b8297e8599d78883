// Byte stores for the tests and benchmarks that link the library (header-only), to derive from
// so that a store spells out only what it does differently:
//
//   CountedStore     counts its references and deletes itself when the last one is released
//   NullStore        takes every write, keeps nothing, reads nothing, and answers S_OK elsewhere
//   ForwardingStore  hands every call to the store it wraps, and releases that one at its end
//
//   class FailingReads final : public plxtest::ForwardingStore {
//       using ForwardingStore::ForwardingStore;
//       long ReadAt(uint64_t, void*, uint32_t, uint32_t* done) override { *done = 0; return E_FAIL; }
//   };
#pragma once

#include "TYNILockBytes2.h"
#include "TYNTypes.h"

#include <cstdint>

namespace plxtest {

class CountedStore : public TYNILockBytes2 {
public:
    uint32_t AddRef() override { return ++refs_; }
    uint32_t Release() override {
        const uint32_t left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    ~CountedStore() override = default;

private:
    uint32_t refs_ = 1;
};

class NullStore : public CountedStore {
public:
    long QueryInterface(const void*, void**) override { return E_NOTIMPL; }
    long ReadAt(uint64_t, void*, uint32_t, uint32_t* done) override {
        if (done != nullptr)
            *done = 0;
        return E_NOTIMPL;
    }
    long WriteAt(uint64_t, const void*, uint32_t length, uint32_t* written) override {
        if (written != nullptr)
            *written = length;
        return S_OK;
    }
    long Flush() override { return S_OK; }
    long SetSize(uint64_t) override { return S_OK; }
    long LockRegion(uint64_t, uint64_t, uint32_t) override { return S_OK; }
    long UnlockRegion(uint64_t, uint64_t, uint32_t) override { return S_OK; }
    long Stat(TYNSTATSTG*, uint32_t) override { return S_OK; }
    long Open(uint32_t, uint32_t, uint64_t, void*) override { return S_OK; }
    long Close(uint32_t) override { return S_OK; }
    long Purge() override { return S_OK; }

protected:
    ~NullStore() override = default;
};

class ForwardingStore : public CountedStore {
public:
    // Takes over the caller's reference to inner.
    explicit ForwardingStore(TYNILockBytes2* inner) : inner_(inner) {}
    long QueryInterface(const void* iid, void** object) override {
        return inner_->QueryInterface(iid, object);
    }
    long ReadAt(uint64_t offset, void* buffer, uint32_t length, uint32_t* done) override {
        return inner_->ReadAt(offset, buffer, length, done);
    }
    long WriteAt(uint64_t offset, const void* data, uint32_t length, uint32_t* written) override {
        return inner_->WriteAt(offset, data, length, written);
    }
    long Flush() override { return inner_->Flush(); }
    long SetSize(uint64_t size) override { return inner_->SetSize(size); }
    long LockRegion(uint64_t offset, uint64_t length, uint32_t type) override {
        return inner_->LockRegion(offset, length, type);
    }
    long UnlockRegion(uint64_t offset, uint64_t length, uint32_t type) override {
        return inner_->UnlockRegion(offset, length, type);
    }
    long Stat(TYNSTATSTG* stat, uint32_t flags) override { return inner_->Stat(stat, flags); }
    long Open(uint32_t mode, uint32_t disposition, uint64_t size, void* result) override {
        return inner_->Open(mode, disposition, size, result);
    }
    long Close(uint32_t flags) override { return inner_->Close(flags); }
    long Purge() override { return inner_->Purge(); }

protected:
    ~ForwardingStore() override { inner_->Release(); }

private:
    TYNILockBytes2* inner_;
};

} // namespace plxtest
