/// @file
/// A modern C++ layer over the classic API: a session object, values instead of out-parameters,
/// std::filesystem paths and UTF-8 std::string in, cumulative progress through std::function, a
/// cancel token, and an asynchronous check-out with a handle to wait on and cancel.
///
/// The layer is built only on the public calls of the library (TYNPLXClient, TYNPLXAsyncClient,
/// the file sources and sinks, TYNPLXCallMessages, TYNHttpCallCancelScope) and is compiled into
/// the program that includes it, so it adds nothing to the library's binary interface.
///
/// @code
///   tynplx::Session session("https://files.example/plx/servlet/plx/", "JSESSIONID=...");
///   tynplx::Result sent = session.checkin("ticket-1", {"/data/a.txt", "/data/b.bin"});
///   if (!sent) for (const std::string& m : sent.messages) std::cerr << m << '\n';
///   tynplx::Result got = session.checkout_into("ticket-1", "/tmp/out");
/// @endcode
#pragma once

#include "TYNDirectoryOutputStreamSource.h"
#include "TYNFileInputStreamSource.h"
#include "TYNFileOutputStreamSource.h"
#include "TYNHttpClient.h"
#include "TYNIPLXClientMonitorTS.h"
#include "TYNPLXAsyncClient.h"
#include "TYNPLXClient.h"
#include "TYNPLXClientErrors.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

/// The modern C++ layer.
namespace tynplx {

/// Per-call settings and options by name: the environment variables of the settings table
/// (README, "Settings"), e.g. {"PLX_STALL_TIMEOUT_S", "20"}, and the option keys of the options
/// dictionary (e.g. "networkcheckoutchecksum"). A value given here wins over the environment for
/// this call only.
using Settings = std::map<std::string, std::string>;

/// Cumulative progress of one transfer: bytes done so far and the total announced (0 while not
/// known). Called on the thread that runs the transfer: the caller's for synchronous calls, the
/// library's event-loop thread for an asynchronous check-out. An exception it throws cancels the
/// call (through its cancel token, and so every call that shares the token).
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

/// How a body is encoded (TYNPLXClient::StreamHandler).
enum class Encoding : std::int32_t {
    plain = TYNPLXClient::StreamHandlerPlain,
    zip = TYNPLXClient::StreamHandlerZip,
    zstd = TYNPLXClient::StreamHandlerZstd,
    automatic = TYNPLXClient::StreamHandlerAuto, ///< chosen by the ping (the default)
};

/// A cancel request that may be shared by several calls and set from any thread. A transfer
/// that was started with it ends within about a second of cancel(), also while no byte moves,
/// with E_ABORT; files not yet complete are discarded. Copies share one flag.
class CancelToken {
public:
    CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    /// Asks every call started with this token (or a copy) to stop.
    void cancel() const noexcept { flag_->store(true, std::memory_order_release); }
    /// True once cancel() was called on this token or a copy.
    bool cancelled() const noexcept { return flag_->load(std::memory_order_acquire); }
    /// The shared flag, as TYNHttpCallCancelScope takes it.
    std::shared_ptr<const std::atomic<bool>> flag() const noexcept { return flag_; }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

/// What one call may add to its session's defaults.
struct CallOptions {
    Progress progress;                       ///< may be empty
    CancelToken cancel;                      ///< a fresh token by default
    Settings settings;                       ///< over the session's settings
    Encoding encoding = Encoding::automatic; ///< body encoding
};

/// The outcome of one call, as a value.
struct Result {
    long code = 0;                            ///< 0 (or positive) on success, a negative code on failure
    std::vector<std::string> messages;        ///< this call's own messages (UTF-8), oldest first
    std::string receipt;                      ///< check-in: the server's receipt; check-out: its text answer
    std::vector<std::filesystem::path> files; ///< check-out: the targets that were delivered
    /// The call succeeded (code is not negative).
    bool ok() const noexcept { return code >= 0; }
    /// Same as ok().
    explicit operator bool() const noexcept { return ok(); }
};

/// @cond detail
namespace detail {

inline std::string toUtf8(const std::filesystem::path& path) {
    const auto text = path.u8string(); // std::string before C++20, std::u8string since
    return std::string(text.begin(), text.end());
}

inline std::filesystem::path fromUtf8(const std::string& text) {
#if defined(__cpp_char8_t)
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
    return std::filesystem::u8path(text);
#endif
}

inline TYNUnicodeString text(const std::string& utf8) {
    return TYNUnicodeString(std::string_view(utf8));
}

inline TYNUnicodeString text(const std::filesystem::path& path) {
    return text(toUtf8(std::filesystem::absolute(path)));
}

/// The options dictionary of one call; it owns the strings its entries point at.
class OptionsDictionary {
public:
    explicit OptionsDictionary(const Settings& settings) {
        for (const auto& [name, value] : settings) {
            values_.push_back(text(value));
            dictionary_.Put(text(name), &values_.back());
        }
    }
    OptionsDictionary(const OptionsDictionary&) = delete;
    OptionsDictionary& operator=(const OptionsDictionary&) = delete;
    TYNHashDico* get() { return &dictionary_; }

private:
    std::deque<TYNUnicodeString> values_; // stable addresses
    TYNHashDico dictionary_;
};

inline std::vector<std::string> strings(const TYNListValTYNUnicodeString& list) {
    std::vector<std::string> out;
    for (const TYNUnicodeString& item : list)
        out.push_back(item.ToUTF8());
    return out;
}

/// Cumulative bytes from the deltas that the classic monitors receive.
class ProgressCounter {
public:
    ProgressCounter(Progress progress, CancelToken cancel)
        : progress_(std::move(progress)), cancel_(std::move(cancel)) {}
    void start(std::uint64_t total) { total_ = total; }
    long add(std::uint64_t bytes) {
        done_ += bytes;
        if (progress_) {
            try {
                progress_(done_, total_);
            } catch (...) {
                // An exception cannot cross the library: it cancels the call instead.
                cancel_.cancel();
            }
        }
        // Both the check-in and the check-outs stop on E_ABORT.
        return cancel_.cancelled() ? E_ABORT : S_OK;
    }
    bool cancelled() const { return cancel_.cancelled(); }

private:
    Progress progress_;
    CancelToken cancel_;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
};

/// The monitor of a synchronous call. Its messages reach the call's TYNPLXCallMessages scope
/// through the error book, so PushError adds nothing here.
class SyncMonitor final : public TYNIPLXClientMonitor {
public:
    explicit SyncMonitor(ProgressCounter& counter) : counter_(counter) {}
    long StartTransfer(std::uint64_t totalBytes, std::uint64_t) override {
        counter_.start(totalBytes);
        return S_OK;
    }
    long StartFile(TYNUnicodeString&, std::uint64_t) override { return S_OK; }
    long EndFile() override { return S_OK; }
    long Progress(std::uint64_t bytes) override { return counter_.add(bytes); }
    long EndTransfer() override { return S_OK; }
    long PushError(TYNUnicodeString&, TYNUnicodeString&) override { return S_OK; }

private:
    ProgressCounter& counter_;
};

/// The paths of a sink's delivered targets.
inline std::vector<std::filesystem::path> deliveredPaths(const TYNListValTYNUnicodeString& targets) {
    std::vector<std::filesystem::path> out;
    for (const TYNUnicodeString& path : targets)
        out.push_back(fromUtf8(path.ToUTF8()));
    return out;
}

/// The check-out sink of checkout_into: the library's directory sink (each file the server
/// names goes to dir/name, staged and replaced only when complete and verified; names that are
/// not bare file names, or sent twice, are refused), with its delivered targets as paths.
class DirectorySink {
public:
    explicit DirectorySink(const std::filesystem::path& dir) : sink_(text(std::filesystem::absolute(dir))) {}
    TYNOutputStreamSource* get() { return &sink_; }
    std::vector<std::filesystem::path> delivered() { return deliveredPaths(sink_.getDeliveredTargets()); }

private:
    TYNDirectoryOutputStreamSource sink_;
};

/// The file sink of checkout, with its delivered targets as paths.
class TargetSink {
public:
    explicit TargetSink(const std::vector<std::filesystem::path>& targets) {
        TYNListValTYNUnicodeString paths;
        for (const auto& target : targets)
            paths.Append(text(target));
        TYNUnicodeString zipDirectory = targets.empty()
                                            ? TYNUnicodeString()
                                            : text(std::filesystem::absolute(targets.front()).parent_path());
        sink_ = std::make_unique<TYNFileOutputStreamSource>(paths, zipDirectory, nullptr);
    }
    TYNOutputStreamSource* get() { return sink_.get(); }
    std::vector<std::filesystem::path> delivered() { return deliveredPaths(sink_->getDeliveredTargets()); }

private:
    std::unique_ptr<TYNFileOutputStreamSource> sink_;
};

/// Where a check-out writes: the listed targets, or a directory.
class AnySink {
public:
    explicit AnySink(const std::vector<std::filesystem::path>& targets)
        : targets_(std::make_unique<TargetSink>(targets)) {}
    explicit AnySink(const std::filesystem::path& dir) : directory_(std::make_unique<DirectorySink>(dir)) {}
    TYNOutputStreamSource* get() { return targets_ ? targets_->get() : directory_->get(); }
    std::vector<std::filesystem::path> delivered() {
        return targets_ ? targets_->delivered() : directory_->delivered();
    }

private:
    std::unique_ptr<TargetSink> targets_;
    std::unique_ptr<DirectorySink> directory_;
};

/// The shared state of one asynchronous check-out, and its monitor. The library holds references
/// (AddRef/Release) while the transfer runs; the state keeps itself alive while it has any, so
/// the handle may go first.
class AsyncState final : public TYNIPLXClientMonitorTS, public std::enable_shared_from_this<AsyncState> {
public:
    AsyncState(AnySink sink, tynplx::Progress progress, CancelToken cancel)
        : sink_(std::move(sink)), counter_(std::move(progress), cancel), cancel_(std::move(cancel)) {}

    long AddRef() override {
        std::lock_guard<std::mutex> lock(refsMutex_);
        if (refs_++ == 0)
            self_ = shared_from_this();
        return refs_;
    }
    long Release() override {
        std::shared_ptr<AsyncState> last; // destroyed after the lock is released
        long left = 0;
        {
            std::lock_guard<std::mutex> lock(refsMutex_);
            left = --refs_;
            if (left == 0)
                last = std::move(self_);
        }
        return left;
    }
    long StartTransfer(std::uint64_t totalBytes, int) override {
        counter_.start(totalBytes);
        return S_OK;
    }
    long StartFile(TYNSysTSUnicodeString, std::uint64_t) override { return S_OK; }
    long EndFile() override { return S_OK; }
    long Progress(std::uint64_t bytes) override { return counter_.add(bytes); }
    long PushError(TYNSysTSUnicodeString, TYNSysTSUnicodeString message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(message.ToUnicodeString().ToUTF8());
        return S_OK;
    }
    long SetStatus(long status) override {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        return S_OK;
    }
    long EndTransfer() override {
        finish(status_locked());
        return S_OK;
    }

    TYNOutputStreamSource* sink() { return sink_.get(); }

    /// What the call recorded on its own thread, ahead of what the transfer reported; then, when
    /// the request never went out (code negative), the end with the call's result.
    void started(long code, const std::vector<std::string>& before) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.insert(messages_.begin(), before.begin(), before.end());
            if (ended_)
                result_.messages.insert(result_.messages.begin(), before.begin(), before.end());
        }
        if (code < 0)
            finish(code);
    }

    void cancel() const { cancel_.cancel(); }
    bool done() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }
    bool wait_for(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return ended_; });
    }
    Result wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return ended_; });
        return result_;
    }

private:
    long status_locked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return status_;
    }
    void finish(long code) {
        // The stores are committed before EndTransfer: the sink knows every delivered target.
        std::vector<std::filesystem::path> files = sink_.delivered();
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_)
            return;
        result_.code = code < 0 && cancel_.cancelled() ? static_cast<long>(E_ABORT) : code;
        result_.messages = messages_;
        result_.files = std::move(files);
        ended_ = true;
        changed_.notify_all();
    }

    AnySink sink_;
    ProgressCounter counter_;
    CancelToken cancel_;
    std::mutex refsMutex_;
    long refs_ = 0;
    std::shared_ptr<AsyncState> self_;
    std::mutex mutex_;
    std::condition_variable changed_;
    long status_ = E_FAIL;
    std::vector<std::string> messages_;
    bool ended_ = false;
    Result result_;
};

} // namespace detail
/// @endcond

/// The handle of an asynchronous check-out: wait for its result, or cancel it, from any thread.
/// Move-only. Destroying the handle of a check-out that still runs cancels it and waits for its
/// end (within about a second).
class AsyncCheckout {
public:
    /// A handle of no check-out (done, and wait answers E_FAIL).
    AsyncCheckout() = default;
    /// Takes over the check-out of other, which becomes a handle of none.
    AsyncCheckout(AsyncCheckout&&) noexcept = default;
    /// Ends this handle's own check-out as the destructor does, then takes over other's.
    AsyncCheckout& operator=(AsyncCheckout&& other) noexcept {
        if (this != &other) {
            stop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    AsyncCheckout(const AsyncCheckout&) = delete;
    AsyncCheckout& operator=(const AsyncCheckout&) = delete;
    /// Cancels a check-out that still runs and waits for its end.
    ~AsyncCheckout() { stop(); }

    /// Asks the check-out to stop; it then ends with E_ABORT (unless it had ended already).
    void cancel() const {
        if (state_)
            state_->cancel();
    }
    /// True once the check-out has ended (wait returns at once).
    bool done() const { return !state_ || state_->done(); }
    /// Waits at most limit for the end; true when it has ended.
    bool wait_for(std::chrono::milliseconds limit) const { return !state_ || state_->wait_for(limit); }
    /// Waits for the end and answers the result: the final status, the call's messages (those
    /// recorded before the request went out, then those the transfer reported) and the
    /// delivered targets.
    Result wait() const { return state_ ? state_->wait() : Result{E_FAIL, {"no check-out"}, {}, {}}; }

private:
    friend class Session;
    explicit AsyncCheckout(std::shared_ptr<detail::AsyncState> state) : state_(std::move(state)) {}
    void stop() {
        if (!state_ || state_->done())
            return;
        state_->cancel();
        state_->wait();
    }
    std::shared_ptr<detail::AsyncState> state_;
};

/// One user's session with one file server: its URL, session cookie, credentials and default
/// settings. Every call is independent and may run on any thread, several at once; a call's
/// messages are its own even when other calls of the same cookie fail at the same time. They are
/// also filed in the library's error book under the cookie, as every call's are.
class Session {
public:
    /// url: the server's base URL, up to and including "/servlet/plx/" (a missing final slash is
    /// added); the actions "checkin" and "checkout" are appended to it. cookie: the session
    /// cookie ("name=value"). user/password: used only when the server asks for authentication.
    Session(std::string url, std::string cookie, std::string user = {}, std::string password = {},
            Settings settings = {})
        : url_(std::move(url)), cookie_(std::move(cookie)), user_(std::move(user)),
          password_(std::move(password)), settings_(std::move(settings)) {
        if (!url_.empty() && url_.back() != '/')
            url_ += '/';
    }

    /// The base URL, ending in "/".
    const std::string& url() const noexcept { return url_; }
    /// The session cookie, also the error book's key of this session's messages.
    const std::string& cookie() const noexcept { return cookie_; }
    /// The default settings of every call (a call's CallOptions::settings go over them).
    const Settings& settings() const noexcept { return settings_; }

    /// Uploads the files at paths (each named by its last component) with one request; receipt
    /// holds the server's receipt.
    Result checkin(const std::string& ticket, const std::vector<std::filesystem::path>& paths,
                   const CallOptions& options = {}) const {
        return run(options, [&](TYNHashDico* dictionary, TYNIPLXClientMonitor* monitor, Result& result) {
            TYNListValTYNUnicodeString list;
            for (const auto& path : paths)
                list.Append(detail::text(path));
            TYNFileInputStreamSource source(list, 1);
            TYNListValTYNUnicodeString names, values;
            TYNUnicodeString reply;
            const long code = TYNPLXClient::Checkin(
                detail::text(ticket), detail::text(url_ + "checkin"), detail::text(cookie_), names, values,
                &source, TYNUnicodeString(), detail::text(user_), detail::text(password_), reply, monitor,
                dictionary, static_cast<TYNPLXClient::StreamHandler>(options.encoding));
            result.receipt = reply.ToUTF8();
            return code;
        });
    }

    /// Downloads the files of ticket into targets: each file the server sends goes to the
    /// target with the same last component. files lists the targets delivered.
    Result checkout(const std::string& ticket, const std::vector<std::filesystem::path>& targets,
                    const CallOptions& options = {}) const {
        detail::AnySink sink(targets);
        return checkoutInto(ticket, sink, options);
    }

    /// Downloads the files of ticket into dir, each under the name the server gives it (a name
    /// that is not a bare file name fails the check-out). files lists the files delivered.
    Result checkout_into(const std::string& ticket, const std::filesystem::path& dir,
                         const CallOptions& options = {}) const {
        detail::AnySink sink(dir);
        return checkoutInto(ticket, sink, options);
    }

    /// checkout, asynchronously: returns once the request went out (or failed); the transfer
    /// runs on the library's event-loop thread. options.progress is called there.
    AsyncCheckout checkout_async(const std::string& ticket, const std::vector<std::filesystem::path>& targets,
                                 const CallOptions& options = {}) const {
        return startAsync(ticket, detail::AnySink(targets), options);
    }

    /// checkout_into, asynchronously.
    AsyncCheckout checkout_into_async(const std::string& ticket, const std::filesystem::path& dir,
                                      const CallOptions& options = {}) const {
        return startAsync(ticket, detail::AnySink(dir), options);
    }

private:
    Settings merged(const CallOptions& options) const {
        Settings all = settings_;
        for (const auto& [name, value] : options.settings)
            all[name] = value;
        return all;
    }

    // One synchronous call: its settings, cancel flag, messages and monitor around body.
    template <class Body> Result run(const CallOptions& options, Body&& body) const {
        Result result;
        detail::OptionsDictionary dictionary(merged(options));
        detail::ProgressCounter counter(options.progress, options.cancel);
        detail::SyncMonitor monitor(counter);
        {
            const TYNHttpCallCancelScope cancel(options.cancel.flag());
            const TYNPLXCallMessages messages;
            result.code = body(dictionary.get(), &monitor, result);
            result.messages = detail::strings(messages.Messages());
        }
        if (result.code < 0 && options.cancel.cancelled())
            result.code = E_ABORT;
        return result;
    }

    Result checkoutInto(const std::string& ticket, detail::AnySink& sink, const CallOptions& options) const {
        Result result =
            run(options, [&](TYNHashDico* dictionary, TYNIPLXClientMonitor* monitor, Result& out) {
                TYNListValTYNUnicodeString names, values;
                TYNUnicodeString reply;
                const long code = TYNPLXClient::Checkout(
                    detail::text(ticket), detail::text(url_ + "checkout"), detail::text(cookie_), names,
                    values, sink.get(), TYNUnicodeString(), detail::text(user_), detail::text(password_),
                    reply, static_cast<TYNPLXClient::StreamHandler>(options.encoding), monitor, dictionary);
                out.receipt = reply.ToUTF8();
                return code;
            });
        result.files = sink.delivered();
        return result;
    }

    AsyncCheckout startAsync(const std::string& ticket, detail::AnySink sink,
                             const CallOptions& options) const {
        auto state = std::make_shared<detail::AsyncState>(std::move(sink), options.progress, options.cancel);
        detail::OptionsDictionary dictionary(merged(options));
        long code = 0;
        std::vector<std::string> before;
        {
            const TYNHttpCallCancelScope cancel(options.cancel.flag());
            const TYNPLXCallMessages messages;
            TYNListValTYNUnicodeString names, values;
            code = TYNPLXAsyncClient::Checkout(
                detail::text(ticket), detail::text(url_ + "checkout"), detail::text(cookie_), names, values,
                state->sink(), TYNUnicodeString(), detail::text(user_), detail::text(password_), state.get(),
                static_cast<TYNPLXClient::StreamHandler>(options.encoding), dictionary.get());
            before = detail::strings(messages.Messages());
        }
        state->started(code, before);
        return AsyncCheckout(std::move(state));
    }

    std::string url_;
    std::string cookie_;
    std::string user_;
    std::string password_;
    Settings settings_;
};

} // namespace tynplx
