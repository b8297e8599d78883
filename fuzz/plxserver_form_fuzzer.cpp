// Fuzzes the reference server's reader of x-www-form-urlencoded bodies (decodeForm), the form of
// every ticket and of the check-out request. Input: the body.
#include "PlxServer.h"

#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    plxserver::Form form;
    std::string error;
    const bool ok = plxserver::decodeForm(body, form, error);
    // A refusal says why and keeps nothing; an accepted form has named fields only and never
    // decodes to more bytes than it was given.
    if (!ok && (error.empty() || !form.fields().empty()))
        std::abort();
    size_t decoded = 0;
    for (const auto& [name, value] : form.fields()) {
        if (name.empty())
            std::abort();
        decoded += name.size() + value.size();
    }
    if (decoded > body.size())
        std::abort();
    return 0;
}
