// Content decoders of a check-out body: one small interface, one table keyed by the value of the
// Content-Encoding header. A decoder turns the blocks of the body as they arrive into the bytes
// that the body manager reads; adding an encoding is one decoder and one row of the table.
#pragma once

#include "TYNUnicodeString.h"

#include <cstdint>
#include <memory>

class TYNPLXManagerAsync;

class TYNPLXContentDecoder {
public:
    // Receives the failure messages of a decoder (the response object's message channel).
    class Messages {
    public:
        virtual void push(const TYNUnicodeString& text) = 0;

    protected:
        ~Messages() = default;
    };

    virtual ~TYNPLXContentDecoder() = default;
    // One block of the body (length > 0): its decoded bytes go to the manager. Negative on
    // failure, with its message pushed.
    virtual long feed(char* data, uint64_t length, TYNPLXManagerAsync& manager, Messages& messages) = 0;
    // The end of the body: what the decoder still holds goes to the manager, then the manager
    // is told that the body has ended (a read of length 0).
    virtual long end(TYNPLXManagerAsync& manager, Messages& messages) = 0;

    // The decoder for a Content-Encoding value (absent or empty: identity). Null for a value
    // that the table does not know.
    static std::unique_ptr<TYNPLXContentDecoder> forEncoding(const TYNUnicodeString& encoding);

    // The body may decode to at most most bytes (what the server declared, declared, and its
    // framing): one byte more fails the transfer at once, however much a block would still
    // decode to.
    void limitOutput(uint64_t declared, uint64_t most) {
        _declared = declared;
        _most = most;
    }

protected:
    // Counts count more decoded bytes; false, with the message pushed, once past the limit.
    bool withinLimit(uint64_t count, Messages& messages);

private:
    uint64_t _declared = 0;
    uint64_t _most = UINT64_MAX;
    uint64_t _decoded = 0;
};
