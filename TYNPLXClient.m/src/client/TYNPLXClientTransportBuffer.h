// A buffer that the transport hands out (a reply body, a header value), allocated with malloc and
// released here with free. Internal to the library.
#pragma once

#include <cstdlib>
#include <memory>

struct TYNPLXTransportFree {
    void operator()(char* p) const { std::free(p); }
};
using TYNPLXTransportBuffer = std::unique_ptr<char, TYNPLXTransportFree>;
