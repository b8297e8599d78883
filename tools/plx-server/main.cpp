// plx-server: command line, routing, fault hooks at the connection level, and shutdown.
#include "Connections.h"
#include "PlxServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

namespace plxserver {

namespace {

constexpr int kGoOn = -1;       // parseArguments: serve
constexpr int kExitUsage = 2;   // a usage error
constexpr int kExitFailure = 1; // the server could not start, or stopped other than by a signal

// The options CLI11 reads as text before they become paths or the layout letter.
struct TextOptions {
    std::string root;
    std::string staging;
    std::string record;
    std::string layout = "A";
    std::string tlsCert;
    std::string tlsKey;
};

void addServerOptions(CLI::App& app, Options& options, TextOptions& text) {
    app.set_version_flag("--version", std::string("plx-server ") + PLX_SERVER_VERSION);
    app.add_option("--root", text.root, "the folder the server's files live in (created if missing)")
        ->required();
    app.add_option("--host", options.host, "address to listen on")->capture_default_str();
    app.add_option("--port", options.port, "port to listen on; 0 picks a free one")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    app.add_flag("--zstd", options.zstd,
                 "advertise zstd on ping; zstd-encode check-out bodies for clients that accept it");
    app.add_option("--latency-ms", options.latencyMs, "delay every ping reply by N ms")
        ->check(CLI::Range(0u, kMaxDelayMs));
    app.add_option("--staging", text.staging, "the server's large-file staging folder (must exist)");
    app.add_option("--multipart-layout", text.layout, "layout of multipart check-out answers")
        ->check(CLI::IsMember({"A", "B"}));
    app.add_option("--record", text.record, "write every request to DIR (created if missing)");
    app.add_flag("--discard", options.discard,
                 "parse and check every check-in (MD5 included) but store nothing, for benchmarks");
    auto* cert = app.add_option("--tls-cert", text.tlsCert, "serve HTTPS with this PEM certificate (chain)")
                     ->check(CLI::ExistingFile);
    auto* key = app.add_option("--tls-key", text.tlsKey, "the PEM private key of --tls-cert")
                    ->check(CLI::ExistingFile);
    cert->needs(key);
    key->needs(cert);
    app.add_option("--max-connections", options.maxConnections,
                   "connections open at once; beyond them an idle keep-alive connection is closed, "
                   "or the newcomer is answered 503")
        ->check(CLI::Range(1, 4096))
        ->capture_default_str();
    app.add_option("--head-timeout", options.headSeconds,
                   "seconds in which a request head must be complete, from the moment the connection "
                   "began to wait for it")
        ->check(CLI::Range(1u, 3600u))
        ->capture_default_str();
}

// kGoOn once the command line is read, otherwise the exit status: 0 after --help or --version,
// kExitUsage on a parse error (with a message on stderr).
int parseCommandLine(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "plx-server: " << e.what() << "\nRun 'plx-server --help' for more information.\n";
        return kExitUsage;
    }
    return kGoOn;
}

int usage(const std::string& problem) {
    std::cerr << "plx-server: " << problem << "\n";
    return kExitUsage;
}

// The folders the server works in: --root is created and made canonical, --record is created,
// --staging must exist. kGoOn, or kExitUsage with the folder that cannot be used.
int prepareFolders(Options& options) {
    std::error_code ec;
    fs::create_directories(options.root, ec);
    if (!fs::is_directory(options.root, ec))
        return usage("cannot use --root " + options.root.string());
    options.root = fs::canonical(options.root, ec);
    if (!options.record.empty()) {
        fs::create_directories(options.record, ec);
        if (!fs::is_directory(options.record, ec))
            return usage("cannot use --record " + options.record.string());
    }
    if (!options.staging.empty() && !fs::is_directory(options.staging, ec))
        return usage("--staging " + options.staging.string() + " is not a directory");
    return kGoOn;
}

// Returns kGoOn to go on serving, otherwise the exit status: 0 after --help or --version,
// kExitUsage on a usage error (with a message on stderr).
int parseArguments(int argc, char** argv, Options& options) {
    CLI::App app{"plx-server: the reference PLX file server, on loopback unless --host says otherwise",
                 "plx-server"};
    TextOptions text;
    addServerOptions(app, options, text);
    if (const int status = parseCommandLine(app, argc, argv); status != kGoOn)
        return status;
    options.root = text.root;
    options.staging = text.staging;
    options.record = text.record;
    options.layout = text.layout.front();
    options.tlsCert = text.tlsCert;
    options.tlsKey = text.tlsKey;
    return prepareFolders(options);
}

std::string actionOf(const std::string& path) {
    if (path.compare(0, kPrefix.size(), kPrefix) != 0)
        return {};
    return path.substr(kPrefix.size());
}

// Closes the connection a request came on before anything is answered, so that the client's
// send fails.
bool shutdownConnectionOf(const httplib::Request& req) {
    return forEachConnection([&](int fd, const std::string& host, int port) {
        if (port != req.remote_port || host != req.remote_addr)
            return false;
        ::shutdown(fd, SHUT_RDWR);
        return true;
    });
}

// Ends every open connection, so that workers waiting on idle keep-alive connections return.
void shutdownAllConnections() {
    forEachConnection([](int fd, const std::string&, int) {
        ::shutdown(fd, SHUT_RDWR);
        return false;
    });
}

int recordNumberOf(const httplib::Request& req) {
    const std::string text = req.get_header_value("X-Plx-Record");
    int number = 0;
    std::from_chars(text.data(), text.data() + text.size(), number);
    return number;
}

void handlePing(ServerState& state, httplib::Response& res) {
    const auto fault = state.takeFault("ping", {FaultKind::Status, FaultKind::Delay});
    if (fault && fault->kind == FaultKind::Status)
        return answerText(res, fault->status, fault->body);
    const unsigned delay = fault ? fault->ms : state.nextPingDelay();
    if (delay)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (state.options().zstd)
        res.set_header("Accept-Encoding", "gzip, zstd");
    answerText(res, 200, "PLX server ready");
}

// Tickets and the large-file tickets: an x-www-form-urlencoded body decoded strictly.
void handleFormAction(ServerState& state, const std::string& action, int record, httplib::Response& res,
                      const httplib::ContentReader& reader) {
    const auto fault = state.takeFault(action, {FaultKind::Status, FaultKind::Delay});
    std::string body;
    Form form;
    std::string error;
    if (!readSmallBody(state, record, reader, body) || !decodeForm(body, form, error)) {
        logLine(action + ": bad form body: " + error);
        return answerText(res, 400, "Malformed form body: " + (error.empty() ? "unreadable" : error) + ".");
    }
    if (fault && fault->kind == FaultKind::Status)
        return answerText(res, fault->status, fault->body);
    if (fault)
        std::this_thread::sleep_for(std::chrono::milliseconds(fault->ms));
    if (form.value("__plx__jobTicket").empty())
        return answerText(res, 400, "Missing __plx__jobTicket.");
    if (action == "checkinLF")
        return handleCheckinLF(state, form, res);
    if (action == "checkoutLF")
        return handleCheckoutLF(state, form, res);
    const auto [status, reply] = state.ticketAnswer();
    answerText(res, status, reply);
}

void handleControl(ServerState& state, const httplib::ContentReader& reader, httplib::Response& res) {
    std::string body;
    Form form;
    std::string error;
    if (!readSmallBody(state, 0, reader, body) || !decodeForm(body, form, error)) {
        return answerText(res, 400, "bad control request: " + error);
    }
    std::string answer;
    const bool ok = state.control(form, answer);
    logLine("control: " + body + " -> " + answer);
    answerText(res, ok ? 200 : 400, answer);
}

void installRoutes(httplib::Server& server, ServerState& state, ConnectionTable& connections) {
    server.set_logger([&connections](const httplib::Request& req, const httplib::Response&) {
        connections.answered(req.remote_addr, req.remote_port);
    });
    server.set_pre_routing_handler([&state, &connections](const httplib::Request& req, httplib::Response&) {
        connections.headComplete(req.remote_addr, req.remote_port);
        const std::string action = actionOf(req.path);
        if (action == "__control__" || action == "__stats__")
            return httplib::Server::HandlerResponse::Unhandled;
        state.countRequest(action, req.remote_addr, req.remote_port);
        const int record = state.recordHead(req);
        // The library would parse a multipart/form-data body itself before the handler sees a
        // byte; the server reads every body raw, so the type travels under another name. The
        // request object is the library's own non-const local, handed on as const.
        auto& request = const_cast<httplib::Request&>(req);
        if (request.has_header("Content-Type")) {
            request.set_header("X-Plx-Content-Type", request.get_header_value("Content-Type"));
            request.headers.erase("Content-Type");
        }
        request.set_header("X-Plx-Record", std::to_string(record));
        if (state.takeFault(action, {FaultKind::Refuse})) {
            // Counted first: the client may ask for the stats as soon as it sees the connection close.
            state.countRefused();
            const bool closed = shutdownConnectionOf(req);
            logLine("fault refuse: " + req.method + " " + req.path +
                    (closed ? ": connection closed" : ": socket not found"));
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    const std::string pattern = std::string(kPrefix) + "([A-Za-z0-9_]+)";
    server.Get(pattern, [&state](const httplib::Request& req, httplib::Response& res) {
        const std::string action = req.matches[1];
        if (action == "ping")
            return handlePing(state, res);
        if (action == "__stats__")
            return answerText(res, 200, state.statsText());
        answerText(res, 405, "Use POST for " + action + ".");
    });
    server.Post(pattern, [&state](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
        const std::string action = req.matches[1];
        const int record = recordNumberOf(req);
        if (action == "__control__")
            return handleControl(state, reader, res);
        if (action == "__stats__") {
            drainBody(state, 0, reader);
            return answerText(res, 200, state.statsText());
        }
        if (action == "checkin")
            return handleCheckin(state, record, req, res, reader);
        if (action == "checkout")
            return handleCheckout(state, record, req, res, reader);
        if (action == "ping") {
            drainBody(state, record, reader);
            return answerText(res, 405, "Use GET for ping.");
        }
        handleFormAction(state, action, record, res, reader);
    });
}

// Requests per keep-alive connection, and the read and write timeout.
constexpr int kKeepAliveRequests = 100;
constexpr int kIoTimeoutSeconds = 10;
// How long a worker may still hold its connection after a stop signal before the process ends.
constexpr auto kStopGrace = std::chrono::seconds(2);

// SIGINT and SIGTERM are taken by a thread of their own; every other thread blocks them.
sigset_t blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return stopSignals;
}

// An HTTPS server with --tls-cert, else a plain one; null (said on stderr) when the certificate
// and key cannot be used.
std::unique_ptr<httplib::Server> makeServer(const Options& options) {
    if (options.tlsCert.empty())
        return std::make_unique<httplib::Server>();
    auto secure = std::make_unique<httplib::SSLServer>(options.tlsCert.c_str(), options.tlsKey.c_str());
    if (secure->is_valid())
        return secure;
    std::cerr << "plx-server: cannot use --tls-cert " << options.tlsCert << " with --tls-key "
              << options.tlsKey << " (not a PEM certificate and its private key)\n";
    return nullptr;
}

// Each admitted connection gets a worker of its own (see Connections.h).
void configure(httplib::Server& server, ConnectionTable& connections, bool plainHttp) {
    server.new_task_queue = [&connections, plainHttp] { return new ConnectionQueue(connections, plainHttp); };
    server.set_tcp_nodelay(true); // answers go out as headers and body: no Nagle wait between them
    server.set_keep_alive_max_count(kKeepAliveRequests);
    server.set_read_timeout(kIoTimeoutSeconds, 0);
    server.set_write_timeout(kIoTimeoutSeconds, 0);
}

// The HTTP library listens with a backlog of 5: a burst of connections then waits for SYN
// retransmissions (a second and more) although the server would take them at once. The
// listening socket (the one that accepts) gets the system's largest backlog instead.
void widenBacklog() {
    forEachDescriptor([](int fd) {
        int accepting = 0;
        socklen_t length = sizeof accepting;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && accepting != 0)
            ::listen(fd, SOMAXCONN);
        return false;
    });
}

// The port the server is bound to (--port, or a free one for 0); -1 when it cannot listen.
int bindPort(httplib::Server& server, const Options& options) {
    const int port = options.port == 0
                         ? server.bind_to_any_port(options.host)
                         : (server.bind_to_port(options.host, options.port) ? options.port : -1);
    if (port > 0)
        widenBacklog();
    return port;
}

// Serves until a stop signal arrives (exit status 0) or the server stops by itself (kExitFailure).
int serveUntilStopped(httplib::Server& server, const sigset_t& stopSignals) {
    std::mutex mutex;
    std::condition_variable stopped;
    bool finished = false;
    std::atomic<bool> stopRequested{false};
    std::thread stopper([&] {
        int signalNumber = 0;
        sigwait(&stopSignals, &signalNumber);
        stopRequested = true;
        server.stop();
        shutdownAllConnections();
        // Should a worker still hang on to its connection, the process ends after a grace period.
        std::unique_lock lock(mutex);
        if (!stopped.wait_for(lock, kStopGrace, [&] { return finished; })) {
            std::fflush(stdout);
            std::fflush(stderr);
            _exit(0);
        }
    });
    server.listen_after_bind();
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    stopped.notify_all();
    const bool byRequest = stopRequested;
    if (!byRequest)
        kill(getpid(), SIGTERM); // wakes the signal thread, which is pending
    stopper.join();
    return byRequest ? 0 : kExitFailure;
}

int run(int argc, char** argv) {
    Options options;
    if (const int status = parseArguments(argc, argv, options); status != kGoOn)
        return status;
    const sigset_t stopSignals = blockStopSignals();

    ServerState state(options);
    ConnectionTable connections({options.maxConnections, options.headSeconds});
    const std::unique_ptr<httplib::Server> server = makeServer(options);
    if (!server)
        return kExitUsage;
    configure(*server, connections, options.tlsCert.empty());
    installRoutes(*server, state, connections);

    const int port = bindPort(*server, options);
    if (port <= 0) {
        std::cerr << "plx-server: cannot listen on " << options.host << ":" << options.port << "\n";
        return kExitFailure;
    }
    std::printf("listening on %s://%s:%d/plx/servlet/plx/\n", options.tlsCert.empty() ? "http" : "https",
                options.host.c_str(), port);
    std::fflush(stdout);
    return serveUntilStopped(*server, stopSignals);
}

} // namespace

} // namespace plxserver

int main(int argc, char** argv) {
    try {
        return plxserver::run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "plx-server: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "plx-server: unexpected failure\n";
    }
    return 1;
}
