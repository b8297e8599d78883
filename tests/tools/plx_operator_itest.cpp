// plx as an operator uses it: mistakes named first (nothing sent), "plx help", the cookie from
// PLX_COOKIE, an unreadable check-in source, --json results read back by a JSON parser, a whole
// ticket checked out --into a directory (1,000 files, and names from the server that must not
// reach outside it), the manual page and the shell completion scripts.
#include "PlxServerProcess.h"
#include "RawHttpListener.h"
#include "RunProcess.h"
#include "TestFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using plxtest::PlxServerProcess;
using plxtest::runPlx;
using PlxRun = plxtest::ProcessResult;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the plx program as a separate process and checks its exit code, its two output streams and
// what reached the server. Tests on this fixture talk to a real plx-server and use a temporary
// directory for sources and targets; the plain tests need no server or script the answers of a raw
// listener. JSON output goes through parsed(), which also checks its form. Tests that claim
// nothing was sent reset the server's counters first and expect zero requests at the end, so no
// other traffic may come between.
class PlxOperator : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.running()) << server.startError(); }
    PlxServerProcess server{PlxServerProcess::Options{{}, true, false}};
    plxtest::TempDir dir;
};

// The JSON object plx printed; a test failure (and null) when stdout holds anything else.
nlohmann::json parsed(const PlxRun& run) {
    // With exceptions off, text that is not JSON gives a discarded value, for which is_object() is
    // false. The test then fails with the output shown instead of ending in an exception.
    const nlohmann::json json = nlohmann::json::parse(run.out, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(json.is_object()) << run.out;
    // The object has to fit on one line ended by a newline, so indented JSON or a second line
    // fails here.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << "one line: " << run.out;
    return json;
}

// Bare names of the direct entries, subdirectories included but not entered. A leftover temporary
// file therefore shows up as an extra name.
std::set<std::string> entries(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

TEST_F(PlxOperator, MistakesAreNamedWithTheNearestValidOneBeforeAnyRequest) {
    const std::string file = dir.write("a.txt", "alpha\n");
    const std::string url = server.baseUrl();
    struct Case {
        std::vector<std::string> args;
        std::string named;      // "unknown option --tiket"
        std::string suggestion; // "--ticket", or "" for none
    };
    // The option is named without its value, whether that follows as its own word or after "=":
    // "--tiket job-3" and "--tiket=job-3" both give "unknown option --tiket". Two entries resemble
    // nothing valid and must bring no suggestion. Mistakes in the command, in an option before it
    // and in the argument of help are covered as well.
    const std::vector<Case> cases = {
        {{"ping", url, "--cookei", "C"}, "unknown option --cookei", "--cookie"},
        {{"ticket", url, "--tiket", "job-3"}, "unknown option --tiket", "--ticket"},
        {{"ticket", url, "--ticket", "T", "--parm", "a=b"}, "unknown option --parm", "--param"},
        {{"checkin", url, "--tiket", "job-3", file}, "unknown option --tiket", "--ticket"},
        {{"checkin", url, "--tiket=job-3", file}, "unknown option --tiket", "--ticket"},
        {{"checkin", url, "--ticket", "T", "--encodng=zip", file}, "unknown option --encodng", "--encoding"},
        {{"checkout", url, "--ticket", "T", "--inot", "d"}, "unknown option --inot", "--into"},
        {{"checkout", url, "--ticket=T", "--zipdir=d", "t"}, "unknown option --zipdir", "--zip-dir"},
        {{"checkout", url, "--ticket", "T", "--nochecksum", "t"},
         "unknown option --nochecksum",
         "--no-checksum"},
        {{"checkin-lf", url, "--ticket", "T", "--sourcedir", "d"},
         "unknown option --sourcedir",
         "--source-dir"},
        {{"checkout-lf", url, "--ticket", "T", "--target-dri", "d"},
         "unknown option --target-dri",
         "--target-dir"},
        {{"--jsno", "ping", url}, "unknown option --jsno", "--json"},
        {{"ping", url, "--xyzzy-quux"}, "unknown option --xyzzy-quux", ""},
        {{"chekin", url, "--ticket", "T", file}, "unknown command chekin", "checkin"},
        {{"checkuot", url}, "unknown command checkuot", "checkout"},
        {{"help", "pnig"}, "unknown command pnig", "ping"},
        {{"frobnicate"}, "unknown command frobnicate", ""},
        // Named before a missing required option or argument is.
        {{"checkout", "--tiket", "T"}, "unknown option --tiket", "--ticket"},
    };
    // Counting starts from zero here, so the check after the loop covers both runs of every case.
    ASSERT_TRUE(server.resetStats());
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& arg : c.args)
            shown += arg + " ";
        SCOPED_TRACE(shown);
        const PlxRun run = runPlx(c.args);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_EQ(run.out, "");
        ASSERT_FALSE(run.errLines().empty());
        // For {"help", "pnig"} this gives "plx: error: unknown command pnig (did you mean ping?)".
        // Without a suggestion the line ends after the name.
        const std::string expected =
            "plx: error: " + c.named + (c.suggestion.empty() ? "" : " (did you mean " + c.suggestion + "?)");
        EXPECT_EQ(run.errLines().front(), expected);
        EXPECT_THAT(run.err, HasSubstr("Usage: plx"));

        // --json goes in front of the command, so plx must honour it even when the command or a
        // later option is the mistake.
        std::vector<std::string> json = {"--json"};
        json.insert(json.end(), c.args.begin(), c.args.end());
        const PlxRun asJson = runPlx(json);
        EXPECT_EQ(asJson.exitCode, 2);
        // --json adds the object on stdout and leaves the text for people on stderr unchanged.
        EXPECT_EQ(asJson.err, run.err);
        const nlohmann::json object = parsed(asJson);
        // The default is true, so an object without "ok" fails the check instead of passing by
        // accident.
        EXPECT_EQ(object.value("ok", true), false);
        EXPECT_EQ(object["error"].value("kind", ""), "usage");
        // The JSON message is the first stderr line without its "plx: error: " prefix.
        EXPECT_EQ(object["error"]["messages"][0], expected.substr(std::string("plx: error: ").size()));
    }
    EXPECT_EQ(server.stat("requests"), 0) << server.stats();
}

TEST(PlxHelpCommand, DescribesPlxOrACommandAndTheFooterOnlyOnce) {
    const PlxRun all = runPlx({"help"});
    EXPECT_EQ(all.exitCode, 0);
    // "plx help" and "plx --help" must print the same text, as must "plx help COMMAND" and "plx
    // COMMAND --help" below.
    EXPECT_EQ(all.out, runPlx({"--help"}).out);
    EXPECT_THAT(all.out, HasSubstr("Environment:"));
    // A new command is covered only once it is added here, and likewise to the list in
    // optionsOfEveryCommand().
    for (const char* command : {"ping", "ticket", "checkin", "checkout", "checkin-lf", "checkout-lf"}) {
        SCOPED_TRACE(command);
        const PlxRun help = runPlx({"help", command});
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_EQ(help.out, runPlx({command, "--help"}).out);
        EXPECT_THAT(help.out, HasSubstr(std::string("Usage: plx ") + command));
        // The space at the end is part of the check: it rules out the variable as an entry
        // followed by its description, as in a table, not every mention of the name.
        EXPECT_THAT(help.out, Not(HasSubstr("PLX_STALL_TIMEOUT_S ")));
        EXPECT_THAT(help.out, HasSubstr("'plx --help' or 'man plx'"));
    }
}

TEST_F(PlxOperator, TheCookieComesFromPlxCookieUnlessGiven) {
    const std::string file = dir.write("c.txt", "cookie\n");
    // The variable's value contains "=" itself: the name ends at the first one, and the cookie is
    // "SID=fromenv7".
    ASSERT_EQ(
        runPlx({"checkin", server.baseUrl(), "--ticket", "C1", file}, {"PLX_COOKIE=SID=fromenv7"}).exitCode,
        0);
    ASSERT_EQ(runPlx({"checkin", server.baseUrl(), "--ticket", "C2", "--cookie", "SID=given8", file},
                     {"PLX_COOKIE=SID=fromenv7"})
                  .exitCode,
              0);
    // Other recorded requests are skipped, so cookies holds one entry per check-in in the order
    // sent: first C1, with only the environment set, then C2, with both.
    std::vector<std::string> cookies;
    for (const auto& request : server.recorded())
        if (request.target().find("/checkin") != std::string::npos)
            cookies.push_back(request.header("Cookie"));
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_THAT(cookies[0], HasSubstr("SID=fromenv7"));
    EXPECT_THAT(cookies[1], HasSubstr("SID=given8"));
    // The option replaces the cookie from the environment; the two are not sent together.
    EXPECT_THAT(cookies[1], Not(HasSubstr("fromenv7")));
}

TEST_F(PlxOperator, AnUnreadableCheckinSourceIsAFailureThatNamesIt) {
    const std::string good = dir.write("good.txt", "good\n");
    const std::string missing = (dir.path() / "missing.txt").string();
    const std::string folder = (dir.path() / "folder").string();
    fs::create_directory(folder);
    ASSERT_TRUE(server.resetStats());
    // The readable file comes first in both command lines, so a plx that opened each source only
    // when its turn came would already have contacted the server. The missing path is never
    // created and the folder exists, which gives the two different reasons.
    for (const auto& [source, why] : std::vector<std::pair<std::string, std::string>>{
             {missing, "no such file or directory"}, {folder, "is a directory"}}) {
        SCOPED_TRACE(source);
        const PlxRun run = runPlx({"checkin", server.baseUrl(), "--ticket", "R", good, source});
        EXPECT_EQ(run.exitCode, 1) << run.err;
        // The whole list is compared, so stderr must hold exactly these two lines.
        EXPECT_EQ(run.errLines(), (std::vector<std::string>{"plx: check-in of ticket R failed: cannot read " +
                                                                source + ": " + why,
                                                            "error: 0x80004005"}));
        const PlxRun json = runPlx({"--json", "checkin", server.baseUrl(), "--ticket", "R", good, source});
        EXPECT_EQ(parsed(json)["error"].value("kind", ""), "local");
    }
    // Covers all four runs: one unreadable source stops the check-in before any request, so the
    // good file is not stored either.
    EXPECT_EQ(server.stat("requests"), 0) << server.stats();
    EXPECT_FALSE(server.hasStored("R", "good.txt"));
}

TEST_F(PlxOperator, JsonResultsOfEveryCommand) {
    const std::string a = dir.write("a.txt", "alpha\n");
    const std::string b = dir.write("b.txt", "bravo!!\n");
    const nlohmann::json ping = parsed(runPlx({"--json", "ping", server.baseUrl()}));
    EXPECT_EQ(ping["command"], "ping");
    EXPECT_EQ(ping["ok"], true);
    // Whole milliseconds: a negative or fractional number would not count as unsigned.
    EXPECT_TRUE(ping["latency_ms"].is_number_unsigned());
    EXPECT_EQ(ping["zstd"], false);

    // Quotes, a newline, a tab and a backslash must all be escaped in the output and come back
    // unchanged from the parser. This run also puts --json last, where the others put it first.
    ASSERT_TRUE(server.setTicketAnswer(200, "line \"one\"\n\ttwo\\"));
    const nlohmann::json ticket = parsed(runPlx({"ticket", server.baseUrl(), "--ticket", "T", "--json"}));
    EXPECT_EQ(ticket, nlohmann::json::parse(
                          R"({"command": "ticket", "ok": true, "reply": "line \"one\"\n\ttwo\\"})"));

    const nlohmann::json checkin =
        parsed(runPlx({"--json", "checkin", server.baseUrl(), "--ticket", "J", a, b}));
    EXPECT_EQ(checkin["command"], "checkin");
    EXPECT_EQ(checkin["ok"], true);
    // "alpha\n" has 6 bytes and "bravo!!\n" has 8, so the receipt, the file list and the total
    // must agree on 14.
    EXPECT_EQ(checkin["receipt"], "received 2 files, 14 bytes");
    EXPECT_EQ(checkin["files"],
              nlohmann::json::array({{{"path", a}, {"bytes", 6}}, {{"path", b}, {"bytes", 8}}}));
    EXPECT_EQ(checkin["bytes"], 14);
    EXPECT_TRUE(checkin["seconds"].is_number());

    fs::create_directory(dir.path() / "back");
    const std::string target = (dir.path() / "back" / "a.txt").string();
    const std::string absent = (dir.path() / "back" / "zz.txt").string();
    // Ticket J holds a.txt and b.txt but no zz.txt, so one target can be delivered and the other
    // cannot. The run fails as a whole, yet its JSON still lists both outcomes.
    const PlxRun partial = runPlx({"--json", "checkout", server.baseUrl(), "--ticket", "J", target, absent});
    EXPECT_EQ(partial.exitCode, 1);
    const nlohmann::json checkout = parsed(partial);
    EXPECT_EQ(checkout["command"], "checkout");
    EXPECT_EQ(checkout["ok"], false);
    EXPECT_EQ(checkout["error"]["code"], "0x80004005");
    EXPECT_FALSE(checkout["error"]["messages"].empty());
    EXPECT_TRUE(checkout["seconds"].is_number());
    EXPECT_EQ(checkout["delivered"], nlohmann::json::array({{{"target", target}, {"bytes", 6}}}));
    EXPECT_EQ(checkout["not_delivered"], nlohmann::json::array({{{"target", absent}}}));
    // Only delivered files count: the 6 bytes of a.txt.
    EXPECT_EQ(checkout["bytes"], 6);

    // No targets are named, so both files of the ticket are fetched. The a.txt left by the partial
    // run is in the way and must be delivered again, which makes two files and 14 bytes.
    const PlxRun whole = runPlx(
        {"--json", "checkout", server.baseUrl(), "--ticket", "J", "--into", (dir.path() / "back").string()});
    EXPECT_EQ(whole.exitCode, 0) << whole.err;
    const nlohmann::json into = parsed(whole);
    EXPECT_EQ(into["ok"], true);
    EXPECT_EQ(into["delivered"].size(), 2u);
    EXPECT_EQ(into["delivered"][0]["target"], target);
    EXPECT_EQ(into["delivered"][0]["bytes"], 6);
    // The key stays present as an empty array on success, whereas "error" below is left out
    // altogether.
    EXPECT_EQ(into["not_delivered"], nlohmann::json::array());
    EXPECT_EQ(into["bytes"], 14);
    EXPECT_FALSE(into.contains("error"));
}

TEST_F(PlxOperator, IntoADirectoryDeliversAThousandFiles) {
    constexpr int kFiles = 1000;
    // The files go straight into the server's store, so the test does not depend on a check-in.
    for (int i = 0; i < kFiles; ++i)
        server.putFile("many", "f" + std::to_string(i) + ".txt",
                       "content of file " + std::to_string(i) + "\n");
    const fs::path into = dir.path() / "many";
    fs::create_directory(into);
    plxtest::writeFile(into / "f7.txt", "previous"); // replaced by the complete file
    const PlxRun run =
        runPlx({"--json", "checkout", server.baseUrl(), "--ticket", "many", "--into", into.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // f7.txt existed before and is replaced, so the count stays at 1000; a single leftover would
    // make it 1001.
    EXPECT_EQ(entries(into).size(), static_cast<size_t>(kFiles))
        << "nothing else (no temporary file) remains";
    // The count alone would not notice swapped or cut contents. ASSERT stops at the first wrong
    // file instead of reporting up to a thousand.
    for (int i = 0; i < kFiles; ++i)
        ASSERT_EQ(plxtest::readFile(into / ("f" + std::to_string(i) + ".txt")),
                  "content of file " + std::to_string(i) + "\n")
            << i;
    EXPECT_EQ(parsed(run)["delivered"].size(), static_cast<size_t>(kFiles));
}

// A check-out answer of two files, the second named by the server as given, without checksums;
// total is set to the sum of their sizes.
std::string twoFileBody(const std::string& name, size_t& total) {
    std::string body;
    total = 0;
    for (const std::string& file : {std::string("good.txt"), name}) {
        // Each content includes its file's name, so sizes differ. "good.txt" gives 26 bytes and
        // "../x" gives 22, for a total of 48; part headers and boundaries are not counted.
        const std::string content = "from the server: " + file + "\n";
        total += content.size();
        // The name is put between the quotes without escaping, so a backslash or a slash reaches
        // plx just as the list of names has it.
        body += "--bnd\r\nContent-Disposition: attachment; filename=\"" + file +
                "\"\r\nContent-Type: application/octet-stream\r\nContent-length: " +
                std::to_string(content.size()) + "\r\n\r\n" + content + "\r\n";
    }
    return body + "--bnd--\r\n";
}

TEST(PlxInto, NamesThatAreNotBareFileNamesAreRefusedAndNamed) {
    // Covers a climb to the parent, an absolute path, a subdirectory, an empty name, the two
    // special directory names and a backslash. The last one is a harmless name in itself, but it
    // repeats the first file of the same answer and must be refused for that.
    const std::vector<std::string> hostile = {"../x", "/abs", "a/b",         "",
                                              "..",   ".",    "back\\slash", "good.txt"};
    for (const std::string& name : hostile) {
        SCOPED_TRACE("name \"" + name + "\"");
        plxtest::TempDir dir;
        // Two levels deep on purpose: "../x" would land in "in", which is still under the
        // temporary directory, so the listing at the end would show it.
        const fs::path into = dir.path() / "in" / "to";
        fs::create_directories(into);
        plxtest::RawHttpListener peer;
        // A plain answer is scripted ahead of the check-out answer, for the request plx makes
        // first.
        peer.Script({.status = 200, .body = "pong"});
        size_t total = 0;
        const std::string body = twoFileBody(name, total);
        // The announced count and total match the body, so the name is the only thing left to
        // object to.
        peer.Script({.status = 200,
                     .headers = {"Content-Type: multipart/mixed; boundary=bnd", "__file_count__: 2",
                                 "__total_bytes__: " + std::to_string(total)},
                     .body = body});
        // The scripted parts carry no checksums, hence --no-checksum; without it the run could
        // fail for a reason other than the name.
        const PlxRun run = runPlx({"--json", "checkout", peer.Url("/plx/servlet/plx/checkout"), "--ticket",
                                   "H", "--no-checksum", "--into", into.string()});
        EXPECT_EQ(run.exitCode, 1) << run.err;
        ASSERT_FALSE(run.errLines().empty());
        if (name.empty()) {
            // The library's reader refuses a part without a file name before the sink sees it.
            EXPECT_THAT(
                run.errLines().front(),
                StartsWith("plx: check-out of ticket H failed: the server's answer is not well formed"));
        } else {
            EXPECT_THAT(run.errLines().front(),
                        StartsWith("plx: check-out of ticket H failed: the server sent the "
                                   "file name \"" +
                                   name + "\""));
            EXPECT_THAT(run.err, HasSubstr("refused file name from the server: \"" + name + "\""));
            EXPECT_EQ(run.errLines().back(), "error: 0x80070057");
        }
        // The first file is delivered; nothing else exists anywhere under the temporary directory.
        EXPECT_EQ(plxtest::readFile(into / "good.txt"), "from the server: good.txt\n");
        // Directories are listed along with files, so even an empty "a" made for "a/b" would be
        // noticed.
        std::set<std::string> all;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
            all.insert(fs::relative(entry.path(), dir.path()).generic_string());
        EXPECT_EQ(all, (std::set<std::string>{"in", "in/to", "in/to/good.txt"}));
        const nlohmann::json json = parsed(run);
        EXPECT_EQ(json["error"].value("kind", ""), "server");
        // The refusal ends the run with an error but does not take back the file delivered before
        // it.
        EXPECT_EQ(json["delivered"].size(), 1u);
    }
}

TEST(PlxManual, RendersWithMan) {
#ifndef PLX_MAN_PAGE
    GTEST_SKIP() << "scdoc was not found when the build was configured";
#else
    ASSERT_TRUE(fs::exists(PLX_MAN_PAGE)) << "built from its source with scdoc";
    // -l reads the given file instead of searching for an installed page, and cat as the pager
    // lets man print everything and exit without waiting for a key.
    const PlxRun man = plxtest::runProcess({"man", "-l", "-P", "cat", PLX_MAN_PAGE});
    ASSERT_EQ(man.exitCode, 0) << man.err;
    for (const char* part : {"NAME", "SYNOPSIS", "ENVIRONMENT", "EXIT STATUS", "--into", "--json",
                             "PLX_COOKIE", "PLX_STALL_TIMEOUT_S", "cancelled"})
        EXPECT_THAT(man.out, HasSubstr(part));
#endif
}

// Every option that "plx COMMAND --help" lists, for each command.
std::vector<std::pair<std::string, std::vector<std::string>>> optionsOfEveryCommand() {
    std::vector<std::pair<std::string, std::vector<std::string>>> all;
    for (const char* command : {"ping", "ticket", "checkin", "checkout", "checkin-lf", "checkout-lf"}) {
        // Kept in a named variable because the match iterators below point into help.out.
        const PlxRun help = runPlx({command, "--help"});
        std::vector<std::string> options;
        // An option counts after a space, a comma or the start of the text, and ends at the first
        // character that is neither a lower-case letter nor a hyphen. From ", --stall-timeout=S"
        // the second group is "--stall-timeout". An option mentioned twice is listed twice, which
        // does no harm to the searches made with it.
        static const std::regex option("(^|[ ,])(--[a-z][a-z-]*)");
        for (std::sregex_iterator it(help.out.begin(), help.out.end(), option), end; it != end; ++it)
            options.push_back((*it)[2].str());
        all.emplace_back(command, options);
    }
    return all;
}

TEST(PlxCompletion, ScriptsLoadAndOfferEveryOption) {
    const std::string directory = std::string(PLX_TEST_SOURCE_DIR) + "/../tools/plx/completion";
    const std::string bash = directory + "/plx.bash";
    const std::string zsh = directory + "/_plx";
    // -n makes the shell parse the script without running it, so this finds syntax errors only;
    // zsh is used the same way below.
    const PlxRun bashCheck = plxtest::runProcess({"bash", "-n", bash});
    EXPECT_EQ(bashCheck.exitCode, 0) << bashCheck.err;
    const PlxRun zshCheck = plxtest::runProcess({"zsh", "-n", zsh});
    EXPECT_EQ(zshCheck.exitCode, 0) << zshCheck.err;
    // The bash script, loaded, completes the commands and the options of a command.
    const PlxRun offered = plxtest::runProcess(
        {"bash", "-c",
         "source '" + bash +
             "'; COMP_WORDS=(plx checkout --in); COMP_CWORD=2; _plx; printf '%s\\n' \"${COMPREPLY[@]}\";"
             "COMP_WORDS=(plx che); COMP_CWORD=1; _plx; printf '%s\\n' \"${COMPREPLY[@]}\""});
    // COMP_CWORD is the index of the word being completed. Index 2 is "--in", which only --into
    // continues; index 1 is "che", which fits four commands. The order of the offers is checked
    // too.
    EXPECT_EQ(offered.out, "--into\ncheckin\ncheckout\ncheckin-lf\ncheckout-lf\n") << offered.err;

    const std::string bashText = plxtest::readFile(bash);
    const std::string zshText = plxtest::readFile(zsh);
    // The help texts are the reference: an option added to plx but not to both scripts fails here.
    for (const auto& [command, options] : optionsOfEveryCommand()) {
        EXPECT_FALSE(options.empty()) << command;
        EXPECT_NE(bashText.find(command + ") options="), std::string::npos) << command;
        EXPECT_NE(zshText.find(command + ")"), std::string::npos) << command;
        for (const std::string& option : options) {
            // The character after the name keeps a longer option from standing in for a shorter
            // one: "--zip-dir" would not satisfy a search for "--zip". In the bash list a name is
            // followed by a space, or by the closing quote if it is the last.
            EXPECT_TRUE(bashText.find(option + " ") != std::string::npos ||
                        bashText.find(option + "\"") != std::string::npos)
                << command << " " << option;
            // In the zsh script the option's description opens with "[" right after the name,
            // which marks the end of the name in the same way.
            EXPECT_NE(zshText.find(option + "["), std::string::npos) << command << " " << option;
        }
    }
}

} // namespace
