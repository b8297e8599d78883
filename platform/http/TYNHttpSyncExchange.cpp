// The synchronous bridge between the library's push/pull calls and libcurl's callbacks.

#include "TYNHttpSyncExchange.h"

#include "RZVSysTrace.h"
#include "TYNSystem.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tynhttp {

namespace {

constexpr int kPollMilliseconds = 1000;

} // namespace

// libcurl receives the body in pieces of at most kLargestPiece (its receive buffer), half of
// the download buffer: one receive call takes up to that much from the socket, one pass of libcurl
// refills the buffer with large pieces, and small reads (DownloadEx of a few KiB) are served from
// it without driving libcurl. Receiving resumes once a whole piece fits again.
static_assert(SyncExchange::kLargestPiece >= CURL_MAX_WRITE_SIZE,
              "libcurl's decoders hand over pieces of up to CURL_MAX_WRITE_SIZE");
static_assert(2 * SyncExchange::kLargestPiece <= TYN_HTTP_DOWNLOAD_BUFFER,
              "a whole block holds several receives");

SyncExchange::~SyncExchange() {
    Stop();
    if (multi_ != nullptr)
        curl_multi_cleanup(multi_);
}

void SyncExchange::Stop() {
    if (attached_)
        curl_multi_remove_handle(multi_, handle_.easy);
    attached_ = false;
    handle_.Reset();
}

long SyncExchange::Start(const RequestSetup& setup, BodyKind kind, uint64_t length) {
    Stop();
    ResetForRequest(kind, length);
    TYNNoteFailureReason(nullptr);
    auto fail = [this](long result) {
        Abort(result);
        return result;
    };
    if (multi_ == nullptr)
        multi_ = NewMulti();
    if (multi_ == nullptr)
        return fail(E_OUTOFMEMORY);
    long result = BuildEasy(setup, kind, handle_);
    if (result < 0)
        return fail(result);
    result = SetExchangeOptions(setup, kind, length);
    if (result < 0)
        return fail(result);
    if (curl_multi_add_handle(multi_, handle_.easy) != CURLM_OK)
        return fail(E_FAIL);
    attached_ = true;
    return S_OK;
}

void SyncExchange::ResetForRequest(BodyKind kind, uint64_t length) {
    head_.Clear();
    started_ = true;
    finished_ = false;
    transportResult_ = S_OK;
    abortResult_ = S_OK;
    streaming_ = false;
    chunked_ = kind == BodyKind::ChunkedStream;
    announced_ = length;
    taken_ = 0;
    pending_ = nullptr;
    pendingLength_ = 0;
    source_ = nullptr;
    sourceResult_ = S_OK;
    inputEnded_ = false;
    sendPaused_ = false;
    bufferStart_ = 0;
    buffered_ = 0;
    receivePaused_ = false;
}

long SyncExchange::SetExchangeOptions(const RequestSetup& setup, BodyKind kind, uint64_t length) {
    CURL* easy = handle_.easy;
    FirstFailure set;
    set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &SyncExchange::OnWrite));
    set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, this));
    set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &SyncExchange::OnHeader));
    set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, this));
    set(curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kLargestPiece)));
    if (kind == BodyKind::FixedStream || kind == BodyKind::ChunkedStream) {
        SetStreamedBody(setup, kind, length, set);
    } else if (set.rc == CURLE_OK) {
        return SetMemoryBody(easy, setup.verb, memoryBody_.data(), memoryBody_.size());
    }
    return set.rc == CURLE_OK ? S_OK : E_FAIL;
}

void SyncExchange::SetStreamedBody(const RequestSetup& setup, BodyKind kind, uint64_t length,
                                   FirstFailure& set) {
    CURL* easy = handle_.easy;
    set(curl_easy_setopt(easy, CURLOPT_POST, 1L));
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         kind == BodyKind::FixedStream ? static_cast<curl_off_t>(length) : curl_off_t{-1}));
    set(curl_easy_setopt(easy, CURLOPT_READFUNCTION, &SyncExchange::OnRead));
    set(curl_easy_setopt(easy, CURLOPT_READDATA, this));
    set(curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &SyncExchange::OnSeek));
    set(curl_easy_setopt(easy, CURLOPT_SEEKDATA, this));
    if (!EqualsNoCase(setup.verb, "POST"))
        set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, setup.verb.c_str()));
}

// Must not run inside a libcurl callback, because it releases the handle in use. A result that is
// not negative is stored as E_FAIL, so EndResult cannot report an aborted transfer as a success.
void SyncExchange::Abort(long result) {
    Stop();
    finished_ = true;
    abortResult_ = result < 0 ? result : E_FAIL;
}

void SyncExchange::PerformOnce() {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) {
        Abort(E_FAIL);
        return;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE || message->easy_handle != handle_.easy)
            continue;
        finished_ = true;
        const CURLcode code = message->data.result;
        transportResult_ = handle_.watch.Result(code);
        if (code != CURLE_OK) {
            const std::string reason = handle_.watch.Reason(code);
            Trace().Warning("TYNHttpClient: transfer ended with 0x%lx: %s", TraceableResult(transportResult_),
                            reason.c_str());
            TYNNoteFailureReason(reason.c_str());
        }
    }
}

template <class Ready> void SyncExchange::Drive(Ready ready) {
    // Time spent outside Drive is the caller's, not the peer's.
    handle_.watch.Skip();
    while (!ready() && !finished_) {
        handle_.watch.SetHeld(sendPaused_ || receivePaused_);
        PerformOnce();
        if (ready() || finished_)
            return;
        curl_multi_poll(multi_, nullptr, 0, kPollMilliseconds, nullptr);
    }
}

long SyncExchange::EndResult() const {
    if (abortResult_ < 0)
        return abortResult_;
    return transportResult_;
}

long SyncExchange::HeadResult() const {
    if (head_.Complete())
        return S_OK;
    if (finished_) {
        const long result = EndResult();
        return result < 0 ? result : TYN_HTTP_E_INVALID_SERVER_RESPONSE;
    }
    return TYN_HTTP_E_INCORRECT_HANDLE_STATE;
}

long SyncExchange::SendMemory(const RequestSetup& setup, const char* body, uint64_t length) {
    try {
        memoryBody_.assign(body != nullptr ? body : "", body != nullptr ? length : 0);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    long result = Start(setup, BodyKind::Memory, length);
    if (result < 0)
        return result;
    Drive([this] { return head_.Complete(); });
    result = HeadResult();
    if (result < 0)
        Trace().Warning("TYNHttpClient::SendRequest %s %s failed: 0x%lx", setup.verb.c_str(),
                        TraceableUrl(setup.url).c_str(), TraceableResult(result));
    return result;
}

long SyncExchange::SendStreamed(const RequestSetup& setup, TYNSysHttpStreamer& streamer) {
    memoryBody_.clear();
    uint64_t length = 0;
    int isChunked = 0;
    long result = streamer.GetType(length, isChunked);
    if (result < 0)
        return result;
    const BodyKind kind = isChunked ? BodyKind::ChunkedStream : BodyKind::FixedStream;
    result = Start(setup, kind, length);
    if (result < 0)
        return result;

    streaming_ = true;
    streamer.AttachSink(this);
    uint64_t sent = 0;
    int state = TYN_HTTP_STREAM_PRODUCING;
    const long streamed = streamer.Stream(sent, state);
    streamer.AttachSink(nullptr);
    streaming_ = false;
    pending_ = nullptr;
    source_ = nullptr;
    pendingLength_ = 0;

    // The server turned the upload down before it was complete: keep its answer for the caller
    // and end the upload so that libcurl can finish the exchange.
    if (AnsweredWithError()) {
        inputEnded_ = true;
        ResumeSending();
        return S_OK;
    }
    if (streamed < 0) {
        Trace().Warning("TYNHttpClient::SendRequest body streamer failed: 0x%lx", TraceableResult(streamed));
        if (!finished_)
            Abort(streamed);
        return streamed;
    }
    if (finished_) {
        const long ended = EndResult();
        return ended < 0 ? ended : HeadResult();
    }
    if (kind == BodyKind::FixedStream && taken_ != announced_) {
        Trace().Error(__FILE__, __LINE__,
                      "TYNHttpClient::SendRequest body of %llu bytes where %llu were announced",
                      static_cast<unsigned long long>(taken_), static_cast<unsigned long long>(announced_));
        Abort(TYN_HTTP_E_BODY_LENGTH);
        return TYN_HTTP_E_BODY_LENGTH;
    }
    inputEnded_ = true;
    ResumeSending();
    Drive([this] { return head_.Complete(); });
    return HeadResult();
}

long SyncExchange::Push(const char* bytes, uint64_t count) {
    return Offer(bytes, nullptr, count);
}

long SyncExchange::PushFrom(TYNSysHttpStreamer::Source& source, uint64_t count) {
    return Offer(nullptr, &source, count);
}

long SyncExchange::Offer(const char* bytes, TYNSysHttpStreamer::Source* source, uint64_t count) {
    if (!streaming_)
        return TYN_HTTP_E_INCORRECT_HANDLE_STATE;
    if (finished_) {
        const long result = EndResult();
        return result < 0 ? result : E_ABORT;
    }
    if (count == 0)
        return S_OK;
    if (!chunked_ && count > announced_ - taken_) {
        Trace().Error(__FILE__, __LINE__, "TYNHttpClient: body longer than the %llu bytes announced",
                      static_cast<unsigned long long>(announced_));
        Abort(TYN_HTTP_E_BODY_LENGTH);
        return TYN_HTTP_E_BODY_LENGTH;
    }
    if (AnsweredWithError())
        return E_ABORT;
    pending_ = bytes;
    source_ = source;
    sourceResult_ = S_OK;
    pendingLength_ = static_cast<size_t>(count);
    ResumeSending();
    Drive([this] { return pendingLength_ == 0 || AnsweredWithError(); });
    const bool taken = pendingLength_ == 0;
    pending_ = nullptr;
    source_ = nullptr;
    pendingLength_ = 0;
    // The source failed inside the read callback, which stopped the transfer.
    if (sourceResult_ < 0)
        return sourceResult_;
    if (taken)
        return S_OK;
    if (finished_ && EndResult() < 0)
        return EndResult();
    // libcurl stops sending when the server answers an error status before the body is complete.
    return E_ABORT;
}

void SyncExchange::ResumeSending() {
    if (!sendPaused_ || !attached_)
        return;
    sendPaused_ = false;
    curl_easy_pause(handle_.easy, receivePaused_ ? CURLPAUSE_RECV : CURLPAUSE_CONT);
}

void SyncExchange::ResumeReceivingIfRoom() {
    if (!receivePaused_ || !attached_)
        return;
    if (buffered_ != 0 && capacity_ - buffered_ < kLargestPiece)
        return;
    receivePaused_ = false;
    // libcurl may hand over the piece it kept right inside this call (OnWrite may pause again).
    curl_easy_pause(handle_.easy, sendPaused_ ? CURLPAUSE_SEND : CURLPAUSE_CONT);
}

size_t SyncExchange::OnRead(char* dest, size_t size, size_t count, void* self) {
    auto* x = static_cast<SyncExchange*>(self);
    if (x->pendingLength_ == 0) {
        if (x->inputEnded_)
            return 0;
        x->sendPaused_ = true;
        x->handle_.watch.SetHeld(true);
        return CURL_READFUNC_PAUSE;
    }
    const size_t n = std::min(size * count, x->pendingLength_);
    if (x->source_ != nullptr) {
        const long filled = x->source_->Fill(dest, n);
        if (filled < 0) {
            x->sourceResult_ = filled;
            return CURL_READFUNC_ABORT;
        }
    } else {
        std::memcpy(dest, x->pending_, n);
        x->pending_ += n;
    }
    x->pendingLength_ -= n;
    x->taken_ += n;
    return n;
}

int SyncExchange::OnSeek(void* self, curl_off_t offset, int origin) {
    // A body that has not begun can be "rewound"; anything else cannot be produced twice.
    auto* x = static_cast<SyncExchange*>(self);
    if (origin == SEEK_SET && offset == 0 && x->taken_ == 0)
        return CURL_SEEKFUNC_OK;
    return CURL_SEEKFUNC_CANTSEEK;
}

size_t SyncExchange::OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* x = static_cast<SyncExchange*>(self);
    x->head_.AddLine(data, size * count);
    x->handle_.watch.AddHeaderBytes(size * count);
    return size * count;
}

size_t SyncExchange::OnWrite(char* data, size_t size, size_t count, void* self) {
    auto* x = static_cast<SyncExchange*>(self);
    const size_t length = size * count;
    if (length == 0)
        return 0;
    if (!x->Store(data, length)) {
        x->receivePaused_ = true;
        x->handle_.watch.SetHeld(true);
        return CURL_WRITEFUNC_PAUSE;
    }
    return length;
}

bool SyncExchange::Store(const char* data, size_t length) {
    if (!buffer_) {
        // The first piece, or the first after a block was handed over whole. One piece larger
        // than the whole buffer gets a buffer of its size.
        const size_t capacity = std::max<size_t>(TYN_HTTP_DOWNLOAD_BUFFER, length);
        buffer_.reset(static_cast<char*>(std::malloc(capacity + 1)));
        if (!buffer_)
            return false;
        capacity_ = capacity;
        bufferStart_ = 0;
        buffered_ = 0;
    }
    if (buffered_ == 0)
        bufferStart_ = 0;
    char* bytes = buffer_.get();
    if (capacity_ - bufferStart_ - buffered_ < length && bufferStart_ > 0) {
        std::memmove(bytes, bytes + bufferStart_, buffered_);
        bufferStart_ = 0;
    }
    if (capacity_ - buffered_ < length) {
        // Only a single piece larger than the whole buffer may grow it, and only when empty.
        if (buffered_ != 0)
            return false;
        char* bigger = static_cast<char*>(std::realloc(buffer_.get(), length + 1));
        if (bigger == nullptr)
            return false;
        static_cast<void>(buffer_.release());
        buffer_.reset(bigger);
        capacity_ = length;
        bytes = bigger;
    }
    std::memcpy(bytes + bufferStart_ + buffered_, data, length);
    buffered_ += length;
    peakBuffered_ = std::max(peakBuffered_, buffered_);
    return true;
}

int SyncExchange::QueryHeaders(char*& buffer, uint64_t* length, uint64_t* index, unsigned long level,
                               const char* name) {
    buffer = nullptr;
    if (length != nullptr)
        *length = 0;
    if (!started_)
        return TYN_HTTP_E_INCORRECT_HANDLE_STATE;
    Drive([this] { return head_.Complete(); });
    const long result = HeadResult();
    if (result < 0)
        return static_cast<int>(result);
    return QueryHead(head_, buffer, length, index, level, name);
}

long SyncExchange::ReadBlock(uint32_t max, bool whole, uint64_t& length, char*& buffer, int& done) {
    length = 0;
    buffer = nullptr;
    done = 0;
    if (max == 0 && !whole)
        return E_INVALIDARG;
    if (!started_)
        return TYN_HTTP_E_INCORRECT_HANDLE_STATE;
    if (whole)
        Drive([this] { return BufferFull(); });
    else
        Drive([this] { return buffered_ > 0; });
    if (buffered_ == 0) {
        const long result = finished_ ? EndResult() : TYN_HTTP_E_INCORRECT_HANDLE_STATE;
        if (result < 0)
            return result;
        done = 1;
        return S_OK;
    }
    const size_t n = whole ? buffered_ : std::min<size_t>(max, buffered_);
    buffer = TakeBuffered(n);
    if (buffer == nullptr)
        return E_OUTOFMEMORY;
    length = n;
    ResumeReceivingIfRoom();
    // When the buffer ran dry, look (without waiting) whether the transfer has just ended, so
    // that the last block carries the done flag.
    if (buffered_ == 0 && !finished_) {
        handle_.watch.Skip();
        PerformOnce();
    }
    done = finished_ && buffered_ == 0 && EndResult() >= 0 ? 1 : 0;
    return S_OK;
}

char* SyncExchange::TakeBuffered(size_t n) {
    char* block = nullptr;
    if (n == buffered_ && bufferStart_ == 0 && n >= kLargestPiece) {
        // The whole buffer goes to the caller: no copy of a large block.
        block = buffer_.release();
        block[n] = '\0';
        capacity_ = 0;
    } else {
        block = DuplicateBytes(buffer_.get() + bufferStart_, n);
        if (block == nullptr)
            return nullptr;
        bufferStart_ += n;
    }
    buffered_ -= n;
    return block;
}

long SyncExchange::ReadAll(uint64_t& length, char*& buffer) {
    length = 0;
    buffer = nullptr;
    if (!started_)
        return TYN_HTTP_E_INCORRECT_HANDLE_STATE;
    char* out = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    for (;;) {
        Drive([this] { return buffered_ > 0; });
        if (buffered_ == 0)
            break;
        if (size + buffered_ + 1 > capacity) {
            const size_t grown = std::max(capacity * 2, size + buffered_ + 1);
            char* bigger = static_cast<char*>(std::realloc(out, grown));
            if (bigger == nullptr) {
                std::free(out);
                return E_OUTOFMEMORY;
            }
            out = bigger;
            capacity = grown;
        }
        std::memcpy(out + size, buffer_.get() + bufferStart_, buffered_);
        size += buffered_;
        bufferStart_ = 0;
        buffered_ = 0;
        ResumeReceivingIfRoom();
    }
    const long result = finished_ ? EndResult() : TYN_HTTP_E_INCORRECT_HANDLE_STATE;
    if (result < 0) {
        std::free(out);
        return result;
    }
    // An empty body is an empty buffer, not a missing one.
    if (out == nullptr)
        out = DuplicateBytes("", 0);
    if (out == nullptr)
        return E_OUTOFMEMORY;
    out[size] = '\0';
    buffer = out;
    length = size;
    return S_OK;
}

} // namespace tynhttp
