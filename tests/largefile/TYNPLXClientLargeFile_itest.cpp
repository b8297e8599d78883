// Large-file check-in and check-out end to end against plx-server with a staging directory:
// linked and copied staging, the ticket the server received, every fallback to the ordinary
// transfer, and the staging directory left without a slot after every call.
#include "TYNPLXClientLargeFile.h"

#include "ErrorBookLines.h"
#include "LargeFileTestSupport.h"
#include "PlxServerProcess.h"
#include "TYNFileCommit.h"
#include "TYNFileOutputStreamSource.h"
#include "TYNPLXClientErrors.h"
#include "TYNPLXFSTk.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <regex>

namespace {

using namespace largefile_test;

// The calls and book() share this cookie, so the error lines a test reads are those booked for its
// own session.
const char* const kCookie = "SID=largefile-itest";
// The .invalid domain is reserved and does not resolve, so no test can reach a real host through
// this URL. It still has to be non-empty, because an empty KWM URL is refused before any request.
const char* const kKwmUrl = "http://kwm.invalid/kwm";
// This is the staging directory as the server is told of it, sent as __lfplx__stageBaseDir and at
// the head of each stageDir field. The tests look for slots on disk under clientStaging instead.
const char* const kServerStaging = "/srv/stage";

TYNUnicodeString U(const fs::path& path) {
    return TYNUnicodeString(path.string());
}

std::vector<std::string> book() {
    return plxtest::errorBookLines(kCookie);
}
using plxtest::joinedLines;

// The fields of a recorded x-www-form-urlencoded body. Values may hold a raw "&" (the client
// does not escape it); the fields of these tests hold none.
std::map<std::string, std::string> formFields(std::string body) {
    // A line end after the body would otherwise end up in the value of the last field and spoil an
    // exact comparison.
    if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0)
        body.resize(body.size() - 2);
    // Undoes form encoding: "+" becomes a space and "%2F" becomes "/". The bound i + 2 < size
    // keeps a cut-off escape such as a final "%2" as plain text instead of reading past the end.
    // An escape with no hex digits makes std::stoi throw, which fails the test.
    auto decode = [](const std::string& text) {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '+')
                out += ' ';
            else if (text[i] == '%' && i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                // Together with the loop's own ++i this steps over all three characters of the
                // escape.
                i += 2;
            } else
                out += text[i];
        }
        return out;
    };
    std::map<std::string, std::string> fields;
    size_t start = 0;
    // For "a=1&b=2" (size 7) the pieces are [0,3) and [4,7). After the last one find answers npos,
    // min turns it into 7, and start becomes 8, which ends the loop. An empty body passes through
    // once and yields no field.
    while (start <= body.size()) {
        const size_t end = std::min(body.find('&', start), body.size());
        const std::string piece = body.substr(start, end - start);
        const size_t equals = piece.find('=');
        // A piece without "=" is dropped, a repeated name keeps its last value, and names are
        // stored undecoded.
        if (equals != std::string::npos)
            fields[piece.substr(0, equals)] = decode(piece.substr(equals + 1));
        start = end + 1;
    }
    return fields;
}

// Records owned by the test, listed with optional null entries.
class Records {
public:
    // A null name stands for a null entry of the list.
    Records(std::initializer_list<const char*> names, const char* format = "BIN") {
        for (const char* name : names) {
            if (name == nullptr) {
                list.Append(nullptr);
                continue;
            }
            // The list stores the bare pointer, so each record is allocated on its own: its
            // address stays the same when owned_ grows.
            owned_.push_back(std::make_unique<TYNPLXLFFileInfo>(name, format));
            list.Append(owned_.back().get());
        }
    }
    // Tells whether each record has given up its staging slot. A record that still points to one
    // after a call means the transfer skipped its cleanup on some path.
    bool noneHoldsASlot() const {
        // The list counts from 1, unlike the field indexes in the ticket, which count from 0. Null
        // entries are legal and are stepped over.
        for (int k = 1; k <= list.Size(); ++k)
            if (list[k] != nullptr && list[k]->stagingFile != nullptr)
                return false;
        return true;
    }
    TYNListPtrTYNPLXLFFileInfo list;

private:
    // Keeps the records alive for as long as the list that points at them; the list itself frees
    // nothing the tests rely on.
    std::vector<std::unique_ptr<TYNPLXLFFileInfo>> owned_;
};

// Where a test puts a directory that a link from the staging directory cannot reach.
const fs::path kSecondFileSystem = "/dev/shm";

// One server for the whole suite (starting one takes a while); every test resets its faults and
// counters, uses a job ticket of its own and looks only at the requests recorded since it began.
class LargeFileItest : public ::testing::Test {
protected:
    // Googletest runs this pair once per test suite and the derived fixtures inherit it, so each
    // suite starts a server in the same shared() slot and drops it before the next suite begins.
    static void SetUpTestSuite() { shared() = startServer(true); }
    static void TearDownTestSuite() { shared().reset(); }

    static std::unique_ptr<plxtest::PlxServerProcess>& shared() {
        static std::unique_ptr<plxtest::PlxServerProcess> instance;
        return instance;
    }
    static std::unique_ptr<plxtest::PlxServerProcess> startServer(bool staging) {
        plxtest::PlxServerProcess::Options options;
        // ticketOf() reads the recorded requests, so recording has to be on for both the shared
        // and a test's own server.
        options.record = true;
        options.staging = staging;
        return std::make_unique<plxtest::PlxServerProcess>(options);
    }

    void SetUp() override {
        // The error book outlives a single test, so it is emptied on both sides; otherwise book()
        // could show lines of an earlier test.
        TYNPLXClientErrors::flushAllErrors();
        static int tests = 0;
        // The counter runs across all suites of the process, giving T-lf-1, T-lf-2 and so on.
        // Files stored under one ticket therefore cannot pass for those of another test.
        ticket = "T-lf-" + std::to_string(++tests);
        use(shared().get(), true);
    }
    void TearDown() override { TYNPLXClientErrors::flushAllErrors(); }

    // Switches to a server of the test's own, with or without a staging directory.
    void useOwnServer(bool staging) {
        // The server object has to be stored in own before use() takes its bare pointer, since own
        // is what keeps the process alive until the test ends.
        own = startServer(staging);
        use(own.get(), staging);
    }
    // Points the fixture at a server and brings it to a known start: faults cleared, counters at
    // zero, the last request number noted and a client staging directory chosen. A failed ASSERT
    // in here leaves just this function, not its caller.
    void use(plxtest::PlxServerProcess* s, bool staging) {
        server = s;
        ASSERT_TRUE(server && server->running()) << (server ? server->startError() : "no server");
        ASSERT_TRUE(server->reset());
        ASSERT_TRUE(server->resetStats());
        const auto recorded = server->recorded();
        // Resetting is not relied on to empty the record, so the number of the latest request
        // marks where this test begins. With nothing recorded the mark is 0 and each later number
        // lies above it.
        firstRecord = recorded.empty() ? 0 : recorded.back().number;
        if (staging) {
            // Client and server work on the same directory here, which is how a file placed in a
            // slot by one side is found by the other.
            clientStaging = server->stagingDir();
        } else {
            // The client still gets a directory that exists, so its slots can be made and the
            // ticket goes out. The failure then comes from the server's refusal and not from the
            // client's own file work.
            clientStaging = work / "staging";
            fs::create_directories(clientStaging);
        }
    }

    TYNPLXLFStagingInfo stagingInfo() const { return TYNPLXLFStagingInfo(U(clientStaging), kServerStaging); }

    long checkin(const fs::path& sourceDir, const Records& records, unsigned char linkFlag = 0) {
        // params is handed the address of custom, so custom is declared first and is destroyed
        // after it.
        TYNUnicodeString custom = "caller value";
        TYNHashDico params;
        params.Put("customField", &custom);
        // A marker value: a test can tell a reply the call wrote from one it left alone.
        reply = "untouched";
        return TYNPLXClientLargeFile::CheckinLargeFile(ticket.c_str(), server->url("checkin").c_str(),
                                                       kCookie, params, U(sourceDir), records.list,
                                                       stagingInfo(), kKwmUrl, "jdoe", linkFlag, reply);
    }

    // Runs one check-out with no extra parameters. Without a sink the ordinary transfer has to
    // deliver into targetDir; with one, it writes through the sink.
    long checkout(const fs::path& targetDir, const Records& records, unsigned char linkFlag = 0,
                  TYNOutputStreamSource* sink = nullptr) {
        TYNHashDico params;
        reply = "untouched";
        return TYNPLXClientLargeFile::CheckoutLargeFile(
            ticket.c_str(), server->url("checkout").c_str(), kCookie, params, U(targetDir), records.list,
            stagingInfo(), kKwmUrl, "jdoe", linkFlag, reply, "", TYNPLXClient::StreamHandlerPlain, sink);
    }

    // The fields of the one large-file ticket the server received, if any.
    std::optional<std::map<std::string, std::string>> ticketOf(const std::string& action) const {
        // Requests up to firstRecord belong to earlier tests and are passed over. The check for a
        // second ticket is an EXPECT because an ASSERT cannot be used in a function that returns a
        // value. A test whose transport retries the ticket must therefore count requests with
        // stat() instead.
        std::optional<std::map<std::string, std::string>> found;
        for (const auto& r : server->recorded()) {
            if (r.number > firstRecord && r.target() == "/plx/servlet/plx/" + action) {
                EXPECT_FALSE(found.has_value()) << "two " << action << " requests";
                found = formFields(r.body);
            }
        }
        return found;
    }

    void expectNoSlotLeft(const Records& records) const {
        // Looks at both sides of a slot: its directories on disk and the pointer in the record.
        // Either could be left behind without the other.
        EXPECT_TRUE(entriesUnder(clientStaging).empty()) << joinedLines(entriesUnder(clientStaging));
        EXPECT_TRUE(records.noneHoldsASlot());
    }

    // Whether kSecondFileSystem exists and is another file system than the client staging's.
    bool haveSecondFileSystem() const {
        // The error_code form answers false for a path that does not exist, as on systems without
        // /dev/shm, instead of throwing.
        std::error_code ec;
        return fs::is_directory(kSecondFileSystem, ec) && !sameFileSystem(kSecondFileSystem, clientStaging);
    }

    // What makes a fallback row's staged transfer fail: the server fault it arms (its first field
    // the kind; empty: none) and a client staging path that does not exist.
    void breakStaging(const std::vector<std::pair<std::string, std::string>>& fault, bool missingStaging) {
        if (!fault.empty()) {
            // The first pair names the fault and the rest are its settings.
            // {{"fault","status"},{"target","checkinLF"},{"status","500"}} becomes arm("status",
            // ...) with target and status. The key of the first pair is not read.
            plxtest::Fields more(fault.begin() + 1, fault.end());
            ASSERT_TRUE(server->arm(fault.front().second, more));
        }
        if (missingStaging)
            clientStaging = work / "no-such-staging";
    }

    // After a fallback no record holds a slot, and none is left in a staging directory that exists.
    void expectNoSlotLeftAfterFallback(const Records& records, bool missingStaging) const {
        if (!missingStaging)
            expectNoSlotLeft(records);
        EXPECT_TRUE(records.noneHoldsASlot());
    }

    // One call with one of the four required arguments empty, and the error-book line it leaves.
    struct EmptyArgument {
        // The rows below fill these members by position, so their order has to match the order in
        // the initialisers.
        TYNUnicodeString ticket, url, directory, kwm;
        std::string message;
    };

    // Calls `call` (with no parameters and a reply to fill) once per required argument of the
    // action, that argument empty: each is refused with E_INVALIDARG and its one line
    // (`emptyDirectory` the line for the directory), and none reaches the server.
    template <class Call>
    void expectEmptyArgumentsRefused(const std::string& action, const fs::path& directory,
                                     const char* emptyDirectory, const Records& records, Call call) {
        const TYNUnicodeString url = server->url(action).c_str();
        // Each row leaves out exactly one argument, so the expected line belongs to that argument
        // alone. 80070057 is E_INVALIDARG in hex.
        const EmptyArgument cases[] = {
            {"", url, U(directory), kKwmUrl, "Empty job ticket  : Return Code 80070057"},
            {ticket.c_str(), "", U(directory), kKwmUrl, "Empty PLX URL string  : Return Code 80070057"},
            {ticket.c_str(), url, "", kKwmUrl, emptyDirectory},
            {ticket.c_str(), url, U(directory), "", "Empty KWM URL string  : Return Code 80070057"},
        };
        const TYNHashDico params;
        TYNUnicodeString out;
        for (const EmptyArgument& c : cases) {
            // Each call must start with an empty book, because the comparison below expects
            // exactly one line.
            TYNPLXClientErrors::flushAllErrors();
            EXPECT_EQ(call(c, params, out), E_INVALIDARG);
            EXPECT_EQ(book(), std::vector<std::string>{c.message});
        }
        // The counters were set to zero in use(), so this covers all four calls: a refusal must
        // come before anything is sent.
        EXPECT_EQ(server->stat("requests"), 0);
        expectNoSlotLeft(records);
    }

    // The three files of a check-out ticket at the server (sorted by name, as it lists them).
    void putCheckoutFiles() {
        // The content is derived from the name, so a file delivered under the wrong name shows up
        // as a mismatch even though all three are 3000 bytes long.
        for (const char* name : {"a.dat", "b.dat", "c.dat"})
            server->putFile(ticket, name, content(name, 3000));
    }

    // A borrowed pointer to either the suite's server or own; the fixture must not delete it.
    plxtest::PlxServerProcess* server = nullptr;
    std::unique_ptr<plxtest::PlxServerProcess> own;
    // Number of the last request made before this test; ticketOf() accepts later ones only.
    int firstRecord = 0;
    std::string ticket;
    TempDir work;
    // Where the client makes its slots. breakStaging() may point it at a path that does not exist,
    // and stagingInfo() reads it afresh for each call.
    fs::path clientStaging;
    TYNUnicodeString reply;
};

// ---- check-in ---------------------------------------------------------------------------------

class CheckinLargeFile : public LargeFileItest {
protected:
    void SetUp() override {
        // The base has to run first: it picks the ticket and resets the server this test talks to.
        LargeFileItest::SetUp();
        source = work / "source";
        // The sizes add up to the 70005 bytes that the server's reply is checked for. One file is
        // large and one tiny, and the second lies in a subdirectory.
        writeFile(source / "a.dat", content("alpha", 70000));
        writeFile(source / "sub" / "b.dat", content("beta", 5));
    }
    void expectStored() const {
        EXPECT_EQ(server->storedFile(ticket, "a.dat"), content("alpha", 70000));
        // The server stores the second file by its last name part, without the "sub" directory it
        // came from.
        EXPECT_EQ(server->storedFile(ticket, "b.dat"), content("beta", 5));
    }
    fs::path source;
};

TEST_F(CheckinLargeFile, LinksSeveralFilesAndSendsOneTicketNamingTheirSlots) {
    // The null entry sits between two real ones, so a ticket numbered by real files instead of
    // list positions would show 0 and 1 in place of 0 and 2.
    Records records({"a.dat", nullptr, "sub\\b.dat"});
    const long result = checkin(source, records);
    ASSERT_GE(result, 0) << joinedLines(book());
    EXPECT_EQ(reply.ToUTF8(), "received 2 files, 70005 bytes");
    expectStored();
    expectNoSlotLeft(records);
    // A count of zero proves that the files arrived through the staging directory: the ordinary
    // check-in would store them just as well.
    EXPECT_EQ(server->stat("checkin"), 0);
    // The caller's files are whole and no longer linked anywhere.
    EXPECT_EQ(readFile(source / "a.dat"), content("alpha", 70000));
    // While its slot exists the file has a second name there. A count of 2 after the call would
    // mean the slot's link was left behind.
    EXPECT_EQ(fs::hard_link_count(source / "a.dat"), 1u);

    const auto fields = ticketOf("checkinLF");
    ASSERT_TRUE(fields);
    // An absent field gives a readable mismatch instead of the exception that at() would throw, so
    // the remaining checks still run.
    auto field = [&](const std::string& name) {
        const auto it = fields->find(name);
        return it == fields->end() ? std::string("<absent>") : it->second;
    };
    EXPECT_EQ(field("__plx__jobTicket"), ticket);
    EXPECT_EQ(field("customField"), "caller value");
    EXPECT_EQ(field("__lfplx__step"), "checkin");
    // The slots here are hard links to the caller's own files, and with link flag 0 the ticket
    // asks for "copy". When a slot holds a separate copy, as in the test across file systems, it
    // asks for "link".
    EXPECT_EQ(field("__lfplx__ciType"), "copy");
    EXPECT_EQ(field("__lfplx__stageBaseDir"), kServerStaging);
    EXPECT_EQ(field("__lfplx__stageFileNumber"), "3");
    EXPECT_EQ(field("__lfplx__tstFileprefix"), "TST");
    EXPECT_EQ(field("__lfplx__tavUser"), "jdoe");
    // The first directory is a random draw of three or four hex digits followed by the time in
    // hex; the second is a hash of the user followed by another draw. regex_match has to cover the
    // whole text, so a missing level or an extra one fails.
    const std::regex stageDir("/srv/stage/[0-9a-f]{3,4}[0-9a-f]+/[0-9a-f]+");
    const std::regex stageName("[0-9a-f]{3}\\.[0-9a-f]{3}");
    for (const char* index : {"0", "2"}) {
        const std::string i = index;
        EXPECT_TRUE(std::regex_match(field("__lfplx__stageDir_" + i), stageDir))
            << field("__lfplx__stageDir_" + i);
        EXPECT_TRUE(std::regex_match(field("__lfplx__stageFilename_" + i), stageName));
        EXPECT_EQ(field("__lfplx__stageFileFormat_" + i), "BIN");
        EXPECT_EQ(field("__lfplx__logicalFileFormat_" + i), "BIN");
    }
    EXPECT_EQ(field("__lfplx__logicalFilename_0"), "a.dat");
    // The logical name is the last part of "sub\\b.dat"; the directory part of a record is for the
    // client's side only.
    EXPECT_EQ(field("__lfplx__logicalFilename_2"), "b.dat");
    // The null entry counts in stageFileNumber but no field carries its index.
    for (const auto& entry : *fields)
        EXPECT_FALSE(entry.first.ends_with("_1")) << entry.first;
    // Two files must not share a slot directory, since removing one slot would then disturb the
    // other.
    EXPECT_NE(field("__lfplx__stageDir_0"), field("__lfplx__stageDir_2"));
}

TEST_F(CheckinLargeFile, TheCallersLinkFlagAsksForLink) {
    Records records({"a.dat", "sub\\b.dat"});
    // The files can be hard-linked exactly as in the test before, so the flag alone accounts for
    // "link" in place of "copy".
    ASSERT_GE(checkin(source, records, 1), 0) << joinedLines(book());
    expectStored();
    const auto fields = ticketOf("checkinLF");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->at("__lfplx__ciType"), "link");
    expectNoSlotLeft(records);
}

TEST_F(CheckinLargeFile, CopiesAFileThatCannotBeLinkedAndSaysLink) {
    if (!haveSecondFileSystem())
        GTEST_SKIP() << "no second file system";
    // Hard links cannot cross file systems, so with the sources here and the staging directory
    // elsewhere each slot has to be filled by copying.
    TempDir elsewhere(kSecondFileSystem);
    ASSERT_TRUE(elsewhere.ok());
    writeFile(elsewhere / "a.dat", content("alpha", 70000));
    writeFile(elsewhere / "sub" / "b.dat", content("beta", 5));
    Records records({"a.dat", "sub\\b.dat"});
    ASSERT_GE(checkin(elsewhere.path(), records), 0) << joinedLines(book());
    expectStored();
    // Copying into the slot is still a staged transfer: one failed link must not lead to the
    // ordinary check-in.
    EXPECT_EQ(server->stat("checkin"), 0);
    const auto fields = ticketOf("checkinLF");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->at("__lfplx__ciType"), "link");
    expectNoSlotLeft(records);
    // The cleanup removes the slot's copy and must leave the caller's original whole.
    EXPECT_EQ(readFile(elsewhere / "a.dat"), content("alpha", 70000));
}

// Each way the staged check-in can fail ends in the ordinary check-in of the same files.
struct CheckinFallback {
    const char* name;
    // The first pair holds the kind of fault and the others its settings, as breakStaging() splits
    // them.
    std::vector<std::pair<std::string, std::string>> fault; // armed on the server; empty: none
    bool missingStaging;                                    // the client staging path does not exist
    bool serverWithoutStaging;                              // the server refuses every large file
    // Whether the failure comes after the ticket went out. A slot that cannot be made is the one
    // check-in row where it does not.
    bool ticketSent;
};

// Adds the table row to the check-in fixture, so each row gets the same source files and a ticket
// of its own.
class CheckinLargeFileFallback : public CheckinLargeFile,
                                 public ::testing::WithParamInterface<CheckinFallback> {};

TEST_P(CheckinLargeFileFallback, EndsWithTheFilesAtTheServerThroughTheOrdinaryCheckin) {
    const CheckinFallback& c = GetParam();
    // This has to come before breakStaging(): switching servers resets faults and chooses
    // clientStaging again, which would undo what the row sets up.
    if (c.serverWithoutStaging)
        useOwnServer(false);
    // An ASSERT that fails inside a helper returns from the helper alone. This wrapper stops the
    // test too, so no row runs without its fault.
    ASSERT_NO_FATAL_FAILURE(breakStaging(c.fault, c.missingStaging));
    Records records({"a.dat", "sub\\b.dat"});
    const long result = checkin(source, records);
    ASSERT_GE(result, 0) << joinedLines(book());
    EXPECT_EQ(reply.ToUTF8(), "received 2 files, 70005 bytes");
    expectStored();
    // Exactly one ordinary check-in: the fallback must neither be skipped nor send the files
    // twice.
    EXPECT_EQ(server->stat("checkin"), 1);
    // At least one, because the transport repeats a ticket whose connection was closed, so that
    // row can count several.
    if (c.ticketSent)
        EXPECT_GE(server->stat("checkinLF"), 1);
    else
        EXPECT_EQ(server->stat("checkinLF"), 0);
    expectNoSlotLeftAfterFallback(records, c.missingStaging);
}

// The row names become part of the test names, so they must be unique and hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Fallbacks, CheckinLargeFileFallback,
    ::testing::Values(
        CheckinFallback{"Refusal", {{"fault", "ck_ko"}}, false, false, true},
        CheckinFallback{
            "RefusalWithLineEnd", {{"fault", "ck_ko"}, {"body", "CK_KO\r\n"}}, false, false, true},
        CheckinFallback{"TicketStatus500",
                        {{"fault", "status"}, {"target", "checkinLF"}, {"status", "500"}, {"body", "down"}},
                        false,
                        false,
                        true},
        // The transport retries a request whose connection closed, so the fault stays armed.
        CheckinFallback{"TicketConnectionClosed",
                        {{"fault", "refuse"}, {"target", "checkinLF"}, {"count", "0"}},
                        false,
                        false,
                        true},
        CheckinFallback{"SlotCannotBeMade", {}, true, false, false},
        CheckinFallback{"ServerWithoutStaging", {}, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CheckinLargeFile, AFileThatCanBeNeitherLinkedNorCopiedFailsWithTheOrdinaryCheckinsError) {
    Records records({"a.dat", "missing.dat"});
    // The failure lines are read from standard output. Capturing ends before the first check, so a
    // failing check prints normally.
    testing::internal::CaptureStdout();
    const long result = checkin(source, records);
    const std::string printed = testing::internal::GetCapturedStdout();
    // The missing file defeats all three ways in turn, link, copy and ordinary check-in, and the
    // caller gets the error of the last one.
    EXPECT_LT(result, 0);
    EXPECT_FALSE(book().empty());
    EXPECT_NE(printed.find("TYNPLXClientLargeFile::CheckinLargeFile TYNPLXFSTk::PLXCreateLink failed: "),
              std::string::npos);
    EXPECT_NE(printed.find("TYNPLXClientLargeFile::CheckinLargeFile TYNPLXFSTk::PLXCopyFile failed: "),
              std::string::npos);
    EXPECT_NE(printed.find("TYNPLXClientLargeFile::CheckinLargeFile TYNPLXClient::Checkin failed"),
              std::string::npos);
    // The ticket names all the slots, so it must not go out while one of them could not be filled.
    EXPECT_EQ(server->stat("checkinLF"), 0);
    // The slot of a.dat had been handled before missing.dat failed, so this also covers cleaning
    // up after a half-finished list.
    expectNoSlotLeft(records);
}

TEST_F(CheckinLargeFile, EmptyArgumentsAreRefusedBeforeAnyRequest) {
    Records records({"a.dat"});
    // Calls the overload that takes no link flag, which the other check-in tests do not use.
    const auto checkinWith = [&](const EmptyArgument& c, const TYNHashDico& params, TYNUnicodeString& out) {
        return TYNPLXClientLargeFile::CheckinLargeFile(c.ticket, c.url, kCookie, params, c.directory,
                                                       records.list, stagingInfo(), c.kwm, "jdoe", out);
    };
    expectEmptyArgumentsRefused("checkin", source, "Empty source directory string  : Return Code 80070057",
                                records, checkinWith);
}

// ---- check-out --------------------------------------------------------------------------------

class CheckoutLargeFile : public LargeFileItest {
protected:
    void SetUp() override {
        LargeFileItest::SetUp();
        // Needs the ticket and server that the base SetUp has just chosen.
        putCheckoutFiles();
        target = work / "target";
        // The second record is "sub\\b.dat", so its directory is prepared here, in the target.
        fs::create_directories(target / "sub");
    }
    void expectDelivered(const fs::path& dir) const {
        EXPECT_EQ(readFile(dir / "a.dat"), content("a.dat", 3000));
        // The server knows this file as "b.dat"; the record's directory part decides where it
        // lands below the target.
        EXPECT_EQ(readFile(dir / "sub" / "b.dat"), content("b.dat", 3000));
        EXPECT_EQ(readFile(dir / "c.dat"), content("c.dat", 3000));
    }
    fs::path target;
};

TEST_F(CheckoutLargeFile, LinksEveryStagedFileIntoTheTargetDirectory) {
    // Delivery has to replace a name that is already taken: creating a hard link over an existing
    // name fails by itself.
    writeFile(target / "a.dat", "an older a.dat, replaced");
    Records records({"a.dat", "sub\\b.dat", "c.dat"});
    const long result = checkout(target, records);
    ASSERT_EQ(result, 0) << joinedLines(book());
    expectDelivered(target);
    // A staged check-out brings no file data in the answer, so the caller's reply keeps its
    // marker.
    EXPECT_EQ(reply.ToUTF8(), "untouched");
    EXPECT_EQ(server->stat("checkout"), 0);
    // The target shared its file with the slot for a time. One remaining name shows that the slot
    // is gone and the delivered file stands alone.
    EXPECT_EQ(fs::hard_link_count(target / "a.dat"), 1u);
    expectNoSlotLeft(records);

    const auto fields = ticketOf("checkoutLF");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->at("__plx__jobTicket"), ticket);
    EXPECT_EQ(fields->at("__lfplx__step"), "checkout");
    EXPECT_EQ(fields->at("__lfplx__coType"), "copy");
    EXPECT_EQ(fields->at("__lfplx__stageBaseDir"), kServerStaging);
    EXPECT_EQ(fields->at("__lfplx__stageFileNumber"), "3");
    EXPECT_EQ(fields->at("__lfplx__tavUser"), "jdoe");
    for (const char* i : {"0", "1", "2"}) {
        EXPECT_EQ(fields->count(std::string("__lfplx__stageDir_") + i), 1u);
        EXPECT_EQ(fields->count(std::string("__lfplx__stageFilename_") + i), 1u);
    }
    EXPECT_EQ(fields->count("__lfplx__logicalFilename_0"), 0u);
    // Six fields describe the transfer and each of the three files adds two, a directory and a
    // file name: 6 + 3 * 2 = 12. The count also rules out the format and logical-name fields that
    // a check-in sends.
    EXPECT_EQ(fields->size(), 12u);
}

TEST_F(CheckoutLargeFile, CommitsAsTheOrdinaryCheckoutDoesThroughLinksAndDurably) {
    // a.dat is a link: the file it leads to takes the content, the link stays a link. Windows
    // lets no ordinary user make symbolic links (and Wine makes none): a.dat is a file there.
#ifdef _WIN32
    const bool link = false;
#else
    const bool link = true;
#endif
    writeFile(target / "real" / "a-real.dat", "old");
    // The link's text is relative, so it is resolved from the directory that holds the link and
    // leads to target/real/a-real.dat.
    if (link)
        fs::create_symlink(fs::path("real") / "a-real.dat", target / "a.dat");
    else
        writeFile(target / "a.dat", "old");
    // Collects the commit steps in order as "F", "R" or "D" plus a path. note is static because
    // the hook takes a plain function; the object to fill comes back through self.
    struct Steps {
        std::vector<std::string> seen;
        static void note(TYNCommitStep step, const std::string& path, void* self) {
            const char* kind = step == TYNCommitStep::FileData ? "F "
                               : step == TYNCommitStep::Rename ? "R "
                                                               : "D ";
            // Resolving the path makes it comparable with the canonical target even if the
            // temporary directory is itself reached through a link. The weak form also accepts a
            // path that does not exist at that moment.
            static_cast<Steps*>(self)->seen.push_back(kind + fs::weakly_canonical(path).string());
        }
    } steps;
    TYNSetCommitStepHook(&Steps::note, &steps);
    Records records({"a.dat", "sub\\b.dat", "c.dat"});
    const long result = checkout(target, records);
    // The hook points at a local object, so it is taken out before the ASSERT below, which could
    // leave the test early.
    TYNSetCommitStepHook(nullptr, nullptr);
    ASSERT_EQ(result, 0) << joinedLines(book());

    EXPECT_EQ(fs::is_symlink(target / "a.dat"), link);
    EXPECT_EQ(readFile(target / (link ? "real/a-real.dat" : "a.dat")), content("a.dat", 3000));
    EXPECT_EQ(readFile(target / "sub" / "b.dat"), content("b.dat", 3000));
    EXPECT_EQ(server->stat("checkout"), 0);
    expectNoSlotLeft(records);
    // The directories are real and sub; the names are a.dat, real/a-real.dat, sub/b.dat and c.dat.
    // A seventh entry would be a temporary file left by the commit.
    EXPECT_EQ(entriesUnder(target).size(), 6u) << joinedLines(entriesUnder(target)); // 2 dirs, 4 names
    // Each file reaches the disk before its name; each directory once, after the last rename.
    // (The staged files' own paths are the server's choice: only their kind is compared.)
    const fs::path t = fs::canonical(target);
    std::vector<std::string> seen = steps.seen;
    for (std::string& step : seen)
        if (step.rfind("F ", 0) == 0)
            step = "F";
    // Directories follow in the order in which the files first used them: real for a.dat, sub for
    // b.dat, then the target for c.dat. The first rename names a-real.dat, which is how the link
    // itself survives.
    std::vector<std::string> expected = {"F",
                                         "R " + (t / "real" / "a-real.dat").string(),
                                         "F",
                                         "R " + (t / "sub" / "b.dat").string(),
                                         "F",
                                         "R " + (t / "c.dat").string(),
                                         "D " + (t / "real").string(),
                                         "D " + (t / "sub").string(),
                                         "D " + t.string()};
    // Without the link a.dat lies in the target itself, so the target comes first among the
    // directories. c.dat uses it again but adds no second step.
    if (!link)
        expected = {"F",
                    "R " + (t / "a.dat").string(),
                    "F",
                    "R " + (t / "sub" / "b.dat").string(),
                    "F",
                    "R " + (t / "c.dat").string(),
                    "D " + t.string(),
                    "D " + (t / "sub").string()};
    EXPECT_EQ(seen, expected);
}

TEST_F(CheckoutLargeFile, TheCallersLinkFlagAsksForLink) {
    Records records({"a.dat", "sub\\b.dat", "c.dat"});
    // Same files and same target as the plain check-out, so the changed coType is due to the flag
    // alone.
    ASSERT_EQ(checkout(target, records, 1), 0) << joinedLines(book());
    expectDelivered(target);
    const auto fields = ticketOf("checkoutLF");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->at("__lfplx__coType"), "link");
    expectNoSlotLeft(records);
}

TEST_F(CheckoutLargeFile, AnEmptyRecordListSendsTheTicketAndDeliversNothing) {
    // With no file there is nothing to check in the answer, whatever it says.
    ASSERT_TRUE(server->arm("status", {{"target", "checkoutLF"}, {"status", "200"}, {"body", "nothing"}}));
    Records records({});
    EXPECT_GE(checkout(target, records), 0) << joinedLines(book());
    const auto fields = ticketOf("checkoutLF");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->at("__lfplx__stageFileNumber"), "0");
    EXPECT_EQ(server->stat("checkout"), 0);
    // Just the directory that SetUp made is there: the unexpected answer text was not written out
    // as a file.
    EXPECT_EQ(entriesUnder(target), std::vector<std::string>{"sub"});
    expectNoSlotLeft(records);
}

// One row of the check-out table. Unlike the check-in rows it has no switch for a server without
// staging.
struct CheckoutFallback {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fault;
    bool missingStaging;
    bool ticketSent;
    // The index in this text counts from 0, so filename_1 is the second record. It stays null for
    // rows whose failure is found before the answer is searched for names.
    const char* missingName = nullptr; // the answer check's Warning names this text
};

class CheckoutLargeFileFallback : public CheckoutLargeFile,
                                  public ::testing::WithParamInterface<CheckoutFallback> {};

TEST_P(CheckoutLargeFileFallback, EndsWithTheFilesInTheTargetThroughTheOrdinaryCheckout) {
    const CheckoutFallback& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(breakStaging(c.fault, c.missingStaging));
    Records records({"a.dat", "sub\\b.dat", "c.dat"});
    // Capturing covers the call alone and is taken before the checks, so the lines searched below
    // come from this check-out.
    CapturedTrace trace;
    const long result = checkout(target, records);
    const std::string lines = trace.take();
    ASSERT_GE(result, 0) << joinedLines(book());
    expectDelivered(target);
    // Delivery by itself does not show why the fallback happened. The trace proves that the answer
    // was searched and which file was found lacking.
    if (c.missingName) {
        EXPECT_NE(
            lines.find(
                std::string(
                    "TYNPLXClientLargeFile::CheckoutLargeFile Ref string not found in HTTP response: ") +
                c.missingName + "\n"),
            std::string::npos);
    }
    EXPECT_EQ(server->stat("checkout"), 1);
    // Exact here, where the check-in test allows more: no row closes the connection, so nothing
    // makes the transport send the ticket again.
    EXPECT_EQ(server->stat("checkoutLF"), c.ticketSent ? 1 : 0);
    expectNoSlotLeftAfterFallback(records, c.missingStaging);
}

// The rows fail at different points: making a slot, the HTTP status, a plain refusal, and answers
// that leave out the first or the second file. Each must still end with all three files in the
// target.
INSTANTIATE_TEST_SUITE_P(
    Fallbacks, CheckoutLargeFileFallback,
    ::testing::Values(
        CheckoutFallback{"Refusal", {{"fault", "co_ko"}}, false, true},
        // Not a refusal as such, but it names no file.
        CheckoutFallback{
            "RefusalWithLineEnd", {{"fault", "co_ko"}, {"body", "CO_KO\r\n"}}, false, true, "filename_0=\""},
        // An empty 200 answer is an answer that names no file.
        CheckoutFallback{"EmptyAnswer", {{"fault", "co_ko"}, {"body", ""}}, false, true, "filename_0=\""},
        CheckoutFallback{
            "SecondFileLeftOut", {{"fault", "lf_omit"}, {"index", "1"}}, false, true, "filename_1=\""},
        CheckoutFallback{"TicketStatus500",
                         {{"fault", "status"}, {"target", "checkoutLF"}, {"status", "500"}, {"body", "down"}},
                         false,
                         true},
        CheckoutFallback{"SlotCannotBeMade", {}, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CheckoutLargeFile, ATargetOnAnotherFileSystemFallsBackWhenNeitherLinkNorMoveWorks) {
    if (!haveSecondFileSystem())
        GTEST_SKIP() << "no second file system";
    TempDir elsewhere(kSecondFileSystem);
    ASSERT_TRUE(elsewhere.ok());
    // SetUp prepared "sub" in the usual target, so this target needs one of its own.
    fs::create_directories(elsewhere / "sub");
    Records records({"a.dat", "sub\\b.dat", "c.dat"});
    CapturedTrace trace;
    const long result = checkout(elsewhere.path(), records);
    const std::string lines = trace.take();
    ASSERT_GE(result, 0) << joinedLines(book());
    expectDelivered(elsewhere.path());
    // Both counters are 1: the server staged the files successfully, and the failure came
    // afterwards, when they were to be put in place.
    EXPECT_EQ(server->stat("checkoutLF"), 1);
    EXPECT_EQ(server->stat("checkout"), 1);
    // The move is tried after the link, and renaming cannot cross file systems either, so this
    // line marks the last staged attempt.
    EXPECT_NE(lines.find("TYNPLXClientLargeFile::CheckoutLargeFile TYNPLXFSTk::PLXMoveFile failed: "),
              std::string::npos);
    expectNoSlotLeft(records);
}

TEST_F(CheckoutLargeFile, TheFallbackWritesThroughTheCallersSinkWhenGiven) {
    // The sink is used by the ordinary transfer, so the staged one has to be refused first.
    ASSERT_TRUE(server->arm("co_ko"));
    const fs::path elsewhere = work / "elsewhere";
    fs::create_directories(elsewhere);
    TYNListValTYNUnicodeString paths;
    // The server lists the files of a ticket sorted by name, and the paths are given in the same
    // order.
    for (const char* name : {"a.dat", "b.dat", "c.dat"})
        paths.Append(U(elsewhere / name));
    TYNUnicodeString zipDirectory;
    TYNFileOutputStreamSource sink(paths, zipDirectory, nullptr);
    Records records({"a.dat", "sub\\b.dat", "c.dat"});
    ASSERT_GE(checkout(target, records, 0, &sink), 0) << joinedLines(book());
    EXPECT_EQ(readFile(elsewhere / "b.dat"), content("b.dat", 3000));
    // With a sink given, the target directory is not written to by the fallback; the sink alone
    // decides where the files go.
    EXPECT_FALSE(fs::exists(target / "a.dat"));
    expectNoSlotLeft(records);
}

TEST_F(CheckoutLargeFile, EmptyArgumentsAreRefusedBeforeAnyRequest) {
    Records records({"a.dat"});
    // Passes no sink, so a call that got past the argument checks would write into the target
    // directory itself.
    const auto checkoutWith = [&](const EmptyArgument& c, const TYNHashDico& params, TYNUnicodeString& out) {
        const unsigned char noLink = 0;
        return TYNPLXClientLargeFile::CheckoutLargeFile(c.ticket, c.url, kCookie, params, c.directory,
                                                        records.list, stagingInfo(), c.kwm, "jdoe", noLink,
                                                        out, "", TYNPLXClient::StreamHandlerPlain, nullptr);
    };
    expectEmptyArgumentsRefused("checkout", target, "Empty target directory string  : Return Code 80070057",
                                records, checkoutWith);
}

} // namespace
