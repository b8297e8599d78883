// The C entry points against plx-server: upload and download by path, the empty-input refusal
// and the lock-files-for-write setting (counts below one: tests/faults).
#include "RzSysPLXClient.h"

#include "ErrorBookLines.h"
#include "LargeFileTestSupport.h"
#include "PlxServerProcess.h"
#include "TYNPLXClientErrors.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {

using namespace largefile_test;

// Drives the C entry points against a real server process: files go up by path, come back under
// the same ticket, and both the disk and what the server recorded are compared. The tests from
// EntryPoints share a fixture that starts a new server and empties the error book around each
// test, so request counts and book entries belong to one test. Failures are read back from the
// error book under this cookie string.
const char* const kEntryCookie = "XXX=xxx";

std::vector<std::string> entryBook() {
    return plxtest::errorBookLines(kEntryCookie);
}

// The first test of this program to touch the setting sees its value at load.
TEST(RzSysPLXClientConfigure, AnswersOneRightAfterLoadAndStoresTheNewValue) {
    // Starts at 7, a value no call here answers, so reading 1 proves that the call wrote it.
    unsigned char previous = 7;
    RzSysPLXClientConfigure(0, &previous);
    EXPECT_EQ(previous, 1);
    RzSysPLXClientConfigure(1, &previous);
    EXPECT_EQ(previous, 0);
    // A null second argument is accepted. The setting is already 1 here, and the test ends with it
    // at 1 again, the value it had at load.
    RzSysPLXClientConfigure(1, nullptr);
    RzSysPLXClientConfigure(1, &previous);
    EXPECT_EQ(previous, 1);
}

class EntryPoints : public ::testing::Test {
protected:
    void SetUp() override {
        // The book is reached through static calls and outlives a test; leftovers from an earlier
        // one would break the checks that it is empty.
        TYNPLXClientErrors::flushAllErrors();
        plxtest::PlxServerProcess::Options options;
        options.record = true;
        server = std::make_unique<plxtest::PlxServerProcess>(options);
        // A fatal failure in SetUp keeps the test body from running, so no test uses a server that
        // did not start.
        ASSERT_TRUE(server->running()) << server->startError();
    }
    void TearDown() override { TYNPLXClientErrors::flushAllErrors(); }

    std::unique_ptr<plxtest::PlxServerProcess> server;
    TempDir work;
    const TYNUnicodeString reserved = "kwm-reserved";
};

TEST_F(EntryPoints, UploadAndDownloadByPath) {
    // The content is numbered lines (alpha0, alpha1, ...), so a lost or swapped block shows in the
    // comparison. With the 4 bytes of "beta" the total is 200000 + 4 = 200004, the number in the
    // reply.
    writeFile(work / "up" / "a.dat", content("alpha", 200000));
    writeFile(work / "up" / "b.txt", "beta");
    const TYNUnicodeString files[] = {TYNUnicodeString((work / "up" / "a.dat").string()),
                                      TYNUnicodeString((work / "up" / "b.txt").string())};
    // The download below reuses this ticket, which is how it gets the files just uploaded.
    const TYNUnicodeString ticket = "T-entry";
    TYNUnicodeString reply;
    const TYNUnicodeString checkinUrl = server->url("checkin").c_str();
    const long up = RzSysPLXClient(&checkinUrl, &ticket, &reserved, files, 2, &reply, nullptr);
    ASSERT_GE(up, 0) << testing::PrintToString(entryBook());
    EXPECT_EQ(reply.ToUTF8(), "received 2 files, 200004 bytes");
    EXPECT_EQ(server->storedFile("T-entry", "a.dat"), content("alpha", 200000));
    EXPECT_EQ(server->storedFile("T-entry", "b.txt"), "beta");

    const fs::path down = work / "down";
    fs::create_directories(down);
    // Targets are paths; the directory is where a zipped answer's files would go.
    const TYNUnicodeString targets[] = {TYNUnicodeString((down / "a.dat").string()),
                                        TYNUnicodeString((down / "b.txt").string())};
    const TYNUnicodeString checkoutUrl = server->url("checkout").c_str();
    // Preset to a known text, so that the check below shows a download to paths leaves the reply
    // argument alone.
    TYNUnicodeString untouched = "untouched";
    const long result = RzSysPLXClientDownload(&checkoutUrl, &ticket, &reserved, targets, 2, &untouched,
                                               nullptr, (work / "zip").string().c_str());
    ASSERT_GE(result, 0) << testing::PrintToString(entryBook());
    EXPECT_EQ(readFile(down / "a.dat"), content("alpha", 200000));
    EXPECT_EQ(readFile(down / "b.txt"), "beta");
    EXPECT_EQ(untouched.ToUTF8(), "untouched");
    EXPECT_TRUE(entryBook().empty());

    // The download form: the marker and the ticket, no zip request.
    std::string form;
    // Keeps the body of the last checkout request. With no match the form stays empty and the
    // first two checks fail; the third alone would pass.
    for (const auto& r : server->recorded())
        if (r.target() == "/plx/servlet/plx/checkout")
            form = r.body;
    EXPECT_NE(form.find("__plx__nohtml=true"), std::string::npos) << form;
    EXPECT_NE(form.find("__plx__jobTicket=T-entry"), std::string::npos) << form;
    EXPECT_EQ(form.find("__plx__zipStream"), std::string::npos) << form;
}

TEST_F(EntryPoints, ANullDirectoryStillDownloadsToTheTargetPaths) {
    // Placed in the server directly, so this test does not depend on an upload.
    server->putFile("T-nodir", "c.dat", "gamma");
    const TYNUnicodeString ticket = "T-nodir";
    const TYNUnicodeString targets[] = {TYNUnicodeString((work / "c.dat").string())};
    const TYNUnicodeString url = server->url("checkout").c_str();
    TYNUnicodeString reply;
    ASSERT_GE(RzSysPLXClientDownload(&url, &ticket, &reserved, targets, 1, &reply, nullptr, nullptr), 0)
        << testing::PrintToString(entryBook());
    EXPECT_EQ(readFile(work / "c.dat"), "gamma");
}

TEST_F(EntryPoints, EmptyInputFailsWithoutANetworkAccessOrAMessage) {
    const TYNUnicodeString ticket = "T-empty";
    const TYNUnicodeString url = server->url("checkin").c_str();
    const TYNUnicodeString files[] = {"a.dat"};
    TYNUnicodeString reply;
    // The two refusals differ: a null array with count 1 gives E_FAIL, a real array with count 0
    // gives E_INVALIDARG, for upload and download alike.
    EXPECT_EQ(RzSysPLXClient(&url, &ticket, &reserved, nullptr, 1, &reply, nullptr), E_FAIL);
    EXPECT_EQ(RzSysPLXClient(&url, &ticket, &reserved, files, 0, &reply, nullptr), E_INVALIDARG);
    EXPECT_EQ(RzSysPLXClientDownload(&url, &ticket, &reserved, nullptr, 1, &reply, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(RzSysPLXClientDownload(&url, &ticket, &reserved, files, 0, &reply, nullptr, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(server->stat("requests"), 0);
    EXPECT_TRUE(entryBook().empty());
}

TEST_F(EntryPoints, AFailedUploadIsInTheErrorBookUnderThePlaceholderCookie) {
    const TYNUnicodeString ticket = "T-missing";
    const TYNUnicodeString url = server->url("checkin").c_str();
    // Nothing writes this file into the work directory, while the URL is that of a running server:
    // the missing file is what makes the upload fail.
    const TYNUnicodeString files[] = {TYNUnicodeString((work / "absent.dat").string())};
    TYNUnicodeString reply;
    EXPECT_LT(RzSysPLXClient(&url, &ticket, &reserved, files, 1, &reply, nullptr), 0);
    EXPECT_FALSE(entryBook().empty());
}

} // namespace
