// A program that sends one asynchronous request through the shared library and then ends, with
// the answer still pending or after it came, so that a test can see that such a process ends.
//
//   async_exit_child <url> pending     returns from main once the request is out
//   async_exit_child <url> finished    returns once the whole answer arrived
#include "TYNHttpClient.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex mutex;
std::condition_variable changed;
bool ended = false;
// The client is left to the end of the process, as a caller that exits does (reachable from here,
// so that a leak checker does not count it).
TYNHttpAsyncClient* client = nullptr;

class Receiver : public TYNHttpAsyncObject {
public:
    long ReceiveCallBack(int /*index*/, TYNHttpAsyncReceiveInfo* info) override {
        std::free(info->data);
        if (info->count == 0 || info->status < 0) {
            std::lock_guard<std::mutex> lock(mutex);
            ended = true;
            changed.notify_all();
        }
        return 0;
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    const bool waitForTheEnd = std::strcmp(argv[2], "finished") == 0;
    client = new TYNHttpAsyncClient("async-exit-child", 1, 1, true);
    auto* receiver = new Receiver;
    client->SetAsycObject(receiver);
    client->OpenRequest("POST", TYNUnicodeString(argv[1]), TYN_HTTP_FLAG_KEEP_CONNECTION, nullptr);
    client->AddRequestHeaders("Content-Type: application/x-www-form-urlencoded\r\n", 0);
    static const char kBody[] = "__plx__jobTicket=t";
    if (client->SendRequest(kBody, sizeof kBody - 1) < 0)
        return 3;
    receiver->Release();
    if (waitForTheEnd) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(30), [] { return ended; }))
            return 4;
    }
    return 0;
}
