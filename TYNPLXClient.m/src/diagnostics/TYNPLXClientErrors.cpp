// The process-wide error book: messages recorded under the session cookie of the call that
// failed, read back by the caller with the same cookie.
//
// The book is one hash table of entries (one entry per key). Transfers may record errors from
// several threads (the asynchronous check-out records on the transport's callback thread), so
// every operation runs under one mutex held for its whole length; the functions that need it
// end in _locked. The library's load-time initialiser creates the table; the first operation
// creates it too when that initialiser has not run (unit tests that link only the lower
// floors of the library).
#include "TYNPLXClientErrors.h"

#include "TYNSystem.h"

#include <mutex>
#include <new>

TYNSysSimpleHashTable* TYNPLXClientErrors::_errorBook = nullptr;

namespace {

constexpr int kInitialBookSize = 20;

// The innermost message scope of this thread; each links to the one it covers.
thread_local TYNPLXCallMessages* t_callMessages = nullptr;

// Guards _errorBook and every entry in it. Constant-initialised, so it exists before any
// load-time initialiser runs.
std::mutex errorBookMutex;

// Deletes every entry of the book and empties it; the book itself stays. Called with the mutex held.
void forgetEveryEntry(TYNSysSimpleHashTable* book) {
    if (book == nullptr)
        return;
    book->ForEach([](void* entry) { delete static_cast<TYNPLXClientErrors*>(entry); });
    book->RemoveAll();
}

} // namespace

TYNSysSimpleHashTable* TYNPLXClientErrors::_book_locked() {
    if (_errorBook == nullptr)
        _errorBook = new (std::nothrow) TYNSysSimpleHashTable(kInitialBookSize, &GetHKey, &Compare);
    return _errorBook;
}

void TYNPLXClientErrors::_createErrorBook() {
    std::lock_guard<std::mutex> lock(errorBookMutex);
    _book_locked();
}

void TYNPLXClientErrors::_destroyErrorBook() {
    std::lock_guard<std::mutex> lock(errorBookMutex);
    forgetEveryEntry(_errorBook);
    delete _errorBook;
    _errorBook = nullptr;
}

unsigned int TYNPLXClientErrors::GetHKey(void* entry) {
    if (entry == nullptr)
        return TYNUnicodeString().ComputeHashKey();
    return static_cast<TYNPLXClientErrors*>(entry)->key_.ComputeHashKey();
}

int TYNPLXClientErrors::Compare(void* a, void* b) {
    static const TYNUnicodeString empty;
    const TYNUnicodeString& keyA = a ? static_cast<TYNPLXClientErrors*>(a)->key_ : empty;
    const TYNUnicodeString& keyB = b ? static_cast<TYNPLXClientErrors*>(b)->key_ : empty;
    // The platform comparison answers 2 for identical strings (1 for a case-only difference).
    return keyA.Compare(keyB) == 2 ? 1 : 0;
}

TYNUnicodeString TYNPLXClientErrors::getLastError() {
    return messages_.RemoveLast();
}

long TYNPLXClientErrors::addErrorMsg(long code, const TYNUnicodeString& key,
                                     const TYNUnicodeString& message) {
    const long result = code < 0 ? code : static_cast<long>(E_FAIL);
    TYNUnicodeString text =
        message + " : Return Code " +
        TYNUnicodeString::Format("%x", static_cast<unsigned int>(static_cast<uint32_t>(code)));
    // The text is an argument, never a format: a message may hold '%'.
    TYNPLXClientTracing::PLXprint("ERROR", "%s", UTF8(text));
    // Why the transport (or another lower layer) failed, in its own words: one line of its own,
    // recorded once, with the first message of the failure.
    const std::string reason = code < 0 ? TYNTakeFailureReason() : std::string();
    if (!reason.empty())
        TYNPLXClientTracing::PLXprint("ERROR", "%s", reason.c_str());
    for (TYNPLXCallMessages* scope = t_callMessages; scope != nullptr; scope = scope->previous_) {
        if (!reason.empty())
            scope->Add(TYNUnicodeString(reason.c_str()));
        scope->Add(text);
    }

    std::lock_guard<std::mutex> lock(errorBookMutex);
    TYNSysSimpleHashTable* book = _book_locked();
    if (book == nullptr)
        return result;
    TYNPLXClientErrors probe(key);
    auto* entry = static_cast<TYNPLXClientErrors*>(book->Find(&probe));
    if (entry == nullptr) {
        entry = new (std::nothrow) TYNPLXClientErrors(std::move(probe));
        if (entry == nullptr)
            return result;
        if (book->Insert(entry) <= 0) {
            delete entry;
            return result;
        }
    }
    // Recorded before the message, so that the newest text of the key stays the operation's own.
    if (!reason.empty())
        entry->pushError(TYNUnicodeString(reason.c_str()));
    entry->pushError(text);
    return result;
}

TYNPLXCallMessages::TYNPLXCallMessages() : previous_(t_callMessages) {
    t_callMessages = this;
}

TYNPLXCallMessages::~TYNPLXCallMessages() {
    t_callMessages = previous_;
}

void TYNPLXClientErrors::getLastErrorMsg(const TYNUnicodeString& key, TYNUnicodeString& text) {
    text.Empty();
    std::lock_guard<std::mutex> lock(errorBookMutex);
    TYNSysSimpleHashTable* book = _book_locked();
    if (book == nullptr)
        return;
    TYNPLXClientErrors probe(key);
    auto* entry = static_cast<TYNPLXClientErrors*>(book->Find(&probe));
    if (entry != nullptr)
        text = entry->getLastError();
}

void TYNPLXClientErrors::getAllErrorMsgs(const TYNUnicodeString& key, TYNListValTYNUnicodeString& texts) {
    std::lock_guard<std::mutex> lock(errorBookMutex);
    TYNSysSimpleHashTable* book = _book_locked();
    TYNPLXClientErrors probe(key);
    auto* entry = book ? static_cast<TYNPLXClientErrors*>(book->Find(&probe)) : nullptr;
    if (entry == nullptr) {
        texts.RemoveAll();
        return;
    }
    texts.Append(entry->messages_);
}

void TYNPLXClientErrors::flushAllErrors() {
    std::lock_guard<std::mutex> lock(errorBookMutex);
    forgetEveryEntry(_errorBook);
}
