// plx over HTTPS and through a proxy, against plx-server: a certificate made at test time is
// refused by default, trusted through PLX_CA_FILE (for its own host name only), and a
// PLX_CA_FILE that names no file fails; http_proxy carries the requests and no_proxy bypasses it.
#include "ForwardingProxy.h"
#include "PlxServerProcess.h"
#include "RunProcess.h"
#include "TestFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using plxtest::PlxServerProcess;
using plxtest::runPlx;
using PlxRun = plxtest::ProcessResult;

using ::testing::HasSubstr;

// The tests expect this same last line for an untrusted certificate, a wrong host name and an
// unusable CA file, so it does not tell these apart. The extra text checks beside it do.
constexpr const char* kSecureFailure = "error: 0x80072f8f";

// A run that printed nothing gives an empty string, so the comparison in a test fails cleanly;
// calling back() on an empty vector would be undefined.
std::string lastLine(const PlxRun& run) {
    const std::vector<std::string> lines = run.errLines();
    return lines.empty() ? std::string() : lines.back();
}

// The loopback server's certificate names it by address; Wine's Schannel matches no address in a
// certificate, so on Windows it names "localhost" and the clients connect by that name.
#ifdef _WIN32
constexpr const char* kLoopbackName = "DNS:localhost";
std::string loopbackUrl(std::string url) {
    const std::string address = "127.0.0.1";
    const std::size_t at = url.find(address);
    return at == std::string::npos ? url : url.replace(at, address.size(), "localhost");
}
#else
constexpr const char* kLoopbackName = "IP:127.0.0.1";
// The certificate carries the address itself here, so the URL already fits. The function exists so
// that the tests can call it on both platforms.
std::string loopbackUrl(const std::string& url) {
    return url;
}
#endif

// A self-signed certificate (EC P-256, one day) for subjectAltName san, with its key.
bool makeCertificate(const plxtest::TempDir& dir, const std::string& name, const std::string& san) {
    // Leaves name.key and name.pem in dir, the paths the tests later hand to plx-server and to
    // PLX_CA_FILE. The option -nodes keeps the key unencrypted, so it can be loaded without a
    // passphrase.
    const PlxRun run = plxtest::runProcess(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "1", "-subj", "/CN=plx test", "-addext", "subjectAltName=" + san, "-keyout",
         (dir / (name + ".key")).string(), "-out", (dir / (name + ".pem")).string()});
    // An ASSERT cannot be used in a function that returns a value. The EXPECT records openssl's
    // own output, and the returned flag lets the caller stop the test with ASSERT_TRUE.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.exitCode == 0;
}

// GoogleTest builds a new fixture for each test, so each one gets its own directory, certificate
// and server, and nothing stored by one test is seen by another.
class PlxTls : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(makeCertificate(dir, "loopback", kLoopbackName));
        // The server is held by pointer because it can be started only after the certificate and
        // key files exist, which is later than the construction of the members.
        server = std::make_unique<PlxServerProcess>(std::vector<std::string>{
            "--tls-cert", (dir / "loopback.pem").string(), "--tls-key", (dir / "loopback.key").string()});
        ASSERT_TRUE(server->running()) << server->startError();
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // "begins with". The check has to come before loopbackUrl, which may replace the address.
        ASSERT_EQ(server->baseUrl().rfind("https://127.0.0.1:", 0), 0u) << server->baseUrl();
        baseUrl = loopbackUrl(server->baseUrl());
        file = dir.write("in/secret.txt", "over TLS\n");
    }
    PlxRun checkin(const std::string& ticket, const std::string& caFile) const {
        return runPlx({"checkin", baseUrl, "--ticket", ticket, "--quiet", file}, {"PLX_CA_FILE=" + caFile});
    }

    // Members are destroyed in reverse order, so the server goes before the directory that holds
    // its certificate and key. Keep dir declared first.
    plxtest::TempDir dir;
    std::unique_ptr<PlxServerProcess> server;
    std::string baseUrl; // the server's, by the name its certificate carries
    std::string file;
};

TEST_F(PlxTls, SelfSignedCertificateIsRefusedByDefault) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine's Schannel accepts any certificate chain when no CA file is given";
#endif
    const PlxRun ping = runPlx({"ping", baseUrl}, {"PLX_CA_FILE="});
    EXPECT_EQ(ping.exitCode, 1);
    EXPECT_EQ(lastLine(ping), kSecureFailure) << ping.err;
    EXPECT_THAT(ping.err, HasSubstr("SSL certificate problem: self-signed certificate"));
    EXPECT_THAT(ping.err, HasSubstr("hint: the server's certificate is not trusted; set PLX_CA_FILE"));

    const PlxRun in = checkin("T1", "");
    EXPECT_EQ(in.exitCode, 1);
    EXPECT_EQ(lastLine(in), kSecureFailure) << in.err;
    EXPECT_THAT(in.err, HasSubstr("SSL certificate problem: self-signed certificate"));
    // The exit code alone would not show whether the content had already gone out, so the server
    // is asked too.
    EXPECT_FALSE(server->hasStored("T1", "secret.txt"));
}

TEST_F(PlxTls, CertificateTrustedThroughCaFileCarriesTransfersBothWays) {
    // A self-signed certificate is its own issuer, so the file the server presents also serves as
    // the CA bundle that trusts it.
    const std::string ca = (dir / "loopback.pem").string();
    const PlxRun ping = runPlx({"ping", baseUrl}, {"PLX_CA_FILE=" + ca});
    EXPECT_EQ(ping.exitCode, 0) << ping.err;

    const PlxRun in = checkin("T2", ca);
    ASSERT_EQ(in.exitCode, 0) << in.err;
    EXPECT_EQ(server->storedFile("T2", "secret.txt"), "over TLS\n");

    const std::string target = (dir / "secret.txt").string();
    for (const char* mode : {"--quiet", "--async"}) {
        SCOPED_TRACE(mode);
        // Without this the --async pass could succeed on the file the --quiet pass left behind. On
        // the first pass there is nothing to remove, which std::filesystem::remove does not treat
        // as an error.
        std::filesystem::remove(target);
        const PlxRun out =
            runPlx({"checkout", baseUrl, "--ticket", "T2", mode, target}, {"PLX_CA_FILE=" + ca});
        EXPECT_EQ(out.exitCode, 0) << out.err;
        EXPECT_EQ(plxtest::readFile(target), "over TLS\n");
    }
}

TEST_F(PlxTls, TrustedCertificateForAnotherHostIsStillRefused) {
    ASSERT_TRUE(makeCertificate(dir, "elsewhere", "DNS:elsewhere.invalid"));
    PlxServerProcess other(
        {"--tls-cert", (dir / "elsewhere.pem").string(), "--tls-key", (dir / "elsewhere.key").string()});
    ASSERT_TRUE(other.running()) << other.startError();
    // The CA file is the very certificate this server presents, so trust in the chain is given and
    // the host name is what remains to fail the ping.
    const PlxRun ping =
        runPlx({"ping", loopbackUrl(other.baseUrl())}, {"PLX_CA_FILE=" + (dir / "elsewhere.pem").string()});
    EXPECT_EQ(ping.exitCode, 1);
    EXPECT_EQ(lastLine(ping), kSecureFailure) << ping.err;
#ifndef _WIN32 // Schannel words it differently
    EXPECT_THAT(ping.err,
                HasSubstr("no alternative certificate subject name matches target host name '127.0.0.1'"));
#endif
}

TEST_F(PlxTls, CaFileThatIsNotThereFails) {
    // Two kinds of wrong value are tried: a path that does not exist, and the existing text file
    // "over TLS", which holds no PEM certificate.
    for (const std::string& wrong : {(dir / "lopback.pem").string(), file}) {
        SCOPED_TRACE(wrong);
        const PlxRun in = checkin("T3", wrong);
        EXPECT_EQ(in.exitCode, 1);
        EXPECT_EQ(lastLine(in), kSecureFailure) << in.err;
#ifdef _WIN32
        // Schannel words it differently, and takes a file that is no bundle for an untrusted chain.
        EXPECT_THAT(in.err, HasSubstr("PLX_CA_FILE"));
#else
        EXPECT_THAT(in.err, HasSubstr("error setting certificate file: " + wrong));
        EXPECT_THAT(in.err, HasSubstr("hint: PLX_CA_FILE must name a readable CA bundle (PEM)"));
#endif
        EXPECT_FALSE(server->hasStored("T3", "secret.txt"));
    }
}

TEST(PlxServerTls, KeyThatDoesNotMatchIsAUsageError) {
    const plxtest::TempDir dir;
    ASSERT_TRUE(makeCertificate(dir, "a", "IP:127.0.0.1"));
    ASSERT_TRUE(makeCertificate(dir, "b", "IP:127.0.0.1"));
    const plxtest::TempDir root;
    // The three cases are a certificate with the key of another one, a certificate without a key,
    // and a key without a certificate. All must end in exit code 2 with an option named in the
    // message.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--tls-cert", (dir / "a.pem").string(), "--tls-key",
                                   (dir / "b.key").string()},
          std::vector<std::string>{"--tls-cert", (dir / "a.pem").string()},
          std::vector<std::string>{"--tls-key", (dir / "a.key").string()}}) {
        std::vector<std::string> argv = {PLX_SERVER_BINARY, "--root", root.path().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const PlxRun run = plxtest::runProcess(argv);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_NE(run.err.find("--tls-"), std::string::npos) << run.err;
    }
}

class PlxProxy : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running()) << server.startError();
        ASSERT_TRUE(dir.ok());
        file = dir.write("p.txt", "via proxy\n");
    }
    // The environment of a run: the proxy for http:// and the given no_proxy list.
    std::vector<std::string> environment(const std::string& noProxy) const {
        // The no_proxy list is set in both spellings and all_proxy is blanked in both, so
        // whichever spelling a client reads, it finds the value chosen here.
        return {"http_proxy=" + proxy.Url(), "no_proxy=" + noProxy, "NO_PROXY=" + noProxy,
                "all_proxy=", "ALL_PROXY="};
    }

    PlxServerProcess server;
    plxtest::ForwardingProxy proxy;
    plxtest::TempDir dir;
    std::string file;
};

TEST_F(PlxProxy, HttpProxyCarriesEveryRequest) {
    const PlxRun in =
        runPlx({"checkin", server.baseUrl(), "--ticket", "P", "--quiet", file}, environment(""));
    ASSERT_EQ(in.exitCode, 0) << in.err;
    const std::string target = (dir / "back" / "p.txt").string();
    // The target lies in a subdirectory that does not exist yet, so it is made before the checkout
    // writes there.
    std::filesystem::create_directories(dir / "back");
    const PlxRun out =
        runPlx({"checkout", server.baseUrl(), "--ticket", "P", "--quiet", target}, environment(""));
    EXPECT_EQ(out.exitCode, 0) << out.err;
    EXPECT_EQ(plxtest::readFile(target), "via proxy\n");

    // Each command pings (one to three times, depending on the latency) before its transfer; the
    // proxy saw every request the server answered.
    const std::vector<std::string> targets = proxy.Targets();
    std::vector<std::string> transfers;
    for (const std::string& target : targets)
        if (target != server.url("ping"))
            transfers.push_back(target);
    EXPECT_EQ(transfers, (std::vector<std::string>{server.url("checkin"), server.url("checkout")}));
    // Two commands with at least one ping and one transfer each make 2 x (1 + 1) = 4. With three
    // pings each it would be 8, hence no upper bound.
    EXPECT_GE(targets.size(), 4u);
    // Equal counts show that no request reached the server around the proxy.
    EXPECT_EQ(server.stat("requests"), static_cast<long long>(targets.size())) << server.stats();
}

TEST_F(PlxProxy, NoProxyListBypassesIt) {
    // The address is given alone, as the second entry of a list, and through the wildcard; each
    // form has to bypass the proxy.
    for (const std::string noProxy : {"127.0.0.1", "localhost,127.0.0.1", "*"}) {
        SCOPED_TRACE(noProxy);
        const PlxRun in =
            runPlx({"checkin", server.baseUrl(), "--ticket", "N", "--quiet", file}, environment(noProxy));
        EXPECT_EQ(in.exitCode, 0) << in.err;
    }
    EXPECT_EQ(server.storedFile("N", "p.txt"), "via proxy\n");
    // The proxy is shared by the three runs, so one empty list at the end covers them all.
    EXPECT_TRUE(proxy.Targets().empty());
}

} // namespace
