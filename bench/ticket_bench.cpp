// Ticket requests per second against a running plx-server (PLX_BENCH_URL, the server's base URL
// ".../plx/servlet/plx/"), as bench/ticket_bench.sh runs it next to curl:
//   SendTicket        the public call: ping, then the ticket POST, on kept-alive connections
//   TicketExchange    the ticket POST alone (request building, send, status, reply), to compare
//                     with curl posting the same form without a ping
//   Ping              pingPLX alone
#include "TYNHttpClient.h"
#include "TYNPLXClient.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

// Reaches the request builder that SendTicket uses (the class befriends this struct).
struct TYNPLXClientTestPeer {
    static long buildTicket(const TYNUnicodeString& jobTicket, const TYNUnicodeString& url,
                            const TYNUnicodeString& cookie, TYNHashDico& params, char*& body,
                            uint64_t& length, TYNHttpClient*& client) {
        return TYNPLXClient::_buildSendTicketRequest(jobTicket, url, cookie, params, body, length, client);
    }
};

namespace {

const char* kCookie = "BENCH=1";

std::string baseUrl() {
    const char* url = std::getenv("PLX_BENCH_URL");
    return url != nullptr ? url : "";
}

bool haveServer(benchmark::State& state) {
    if (!baseUrl().empty())
        return true;
    state.SkipWithError("set PLX_BENCH_URL to a plx-server base URL (bench/ticket_bench.sh does)");
    return false;
}

// The same form as curl posts: two parameters and the job ticket.
struct TicketForm {
    TYNUnicodeString kind{"bench"};
    TYNUnicodeString path{"/data/file name.bin"};
    TYNHashDico params;
    TicketForm() {
        params.Put("kind", &kind);
        params.Put("path", &path);
    }
};

void SendTicket(benchmark::State& state) {
    if (!haveServer(state))
        return;
    const TYNUnicodeString url((baseUrl() + "ticket").c_str());
    TicketForm form;
    for (auto _ : state) {
        TYNUnicodeString reply;
        const long result = TYNPLXClient::SendTicket("ticket", "J1", url, kCookie, form.params, "", reply);
        if (result < 0) {
            state.SkipWithError("SendTicket failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
}

void TicketExchange(benchmark::State& state) {
    if (!haveServer(state))
        return;
    const TYNUnicodeString url((baseUrl() + "ticket").c_str());
    TicketForm form;
    for (auto _ : state) {
        char* rawBody = nullptr;
        uint64_t length = 0;
        TYNHttpClient* rawClient = nullptr;
        const long built =
            TYNPLXClientTestPeer::buildTicket("J1", url, kCookie, form.params, rawBody, length, rawClient);
        std::unique_ptr<char[]> body(rawBody);
        std::unique_ptr<TYNHttpClient> client(rawClient);
        char* status = nullptr;
        char* reply = nullptr;
        uint64_t replyLength = 0;
        const bool ok =
            built >= 0 && client->SendRequest(body.get(), length) == 0 &&
            client->GetResponseHeaders(status, nullptr, nullptr, TYN_HTTP_QUERY_STATUS_CODE, nullptr) >= 0 &&
            client->Download(replyLength, reply) >= 0 && reply != nullptr;
        std::free(status);
        std::free(reply);
        if (!ok) {
            state.SkipWithError("ticket exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void Ping(benchmark::State& state) {
    if (!haveServer(state))
        return;
    const TYNUnicodeString url((baseUrl() + "ticket").c_str());
    for (auto _ : state) {
        unsigned int latency = 0;
        if (TYNPLXClient::pingPLX(url, kCookie, "", "", &latency, nullptr) < 0) {
            state.SkipWithError("ping failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(SendTicket)->UseRealTime()->MinTime(2.0);
BENCHMARK(TicketExchange)->UseRealTime()->MinTime(2.0);
BENCHMARK(Ping)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
