// checkout URL TICKET TARGET...: downloads the ticket's files into the TARGET paths (matched to
// the server's file names by their last components).
#include <TYNPLXClient/TYNFileOutputStreamSource.h>
#include <TYNPLXClient/TYNPLXClient.h>
#include <TYNPLXClient/TYNPLXClientErrors.h>

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc < 4)
        return std::fprintf(stderr, "usage: checkout URL TICKET TARGET...\n"), 2;
    TYNListValTYNUnicodeString targets;
    for (int i = 3; i < argc; ++i)
        targets.Append(TYNUnicodeString(std::filesystem::absolute(argv[i]).string()));
    TYNUnicodeString zipDirectory(std::filesystem::current_path().string()); // where a zipped answer goes
    TYNFileOutputStreamSource sink(targets, zipDirectory, nullptr);
    const long result = TYNPLXClient::Checkout(TYNUnicodeString(argv[2]), TYNUnicodeString(argv[1]), &sink,
                                               TYNPLXClient::StreamHandlerAuto, nullptr, nullptr);
    if (result < 0) { // the short overloads file their messages under the cookie "xxx=xxx"
        TYNListValTYNUnicodeString messages;
        TYNPLXClientErrors::getAllErrorMsgs(TYNUnicodeString("xxx=xxx"), messages);
        for (const TYNUnicodeString& message : messages)
            std::fprintf(stderr, "%s\n", message.ToUTF8().c_str());
        // The book keeps a key's messages across calls: drain them (newest first) once read.
        for (TYNUnicodeString last;;) {
            TYNPLXClientErrors::getLastErrorMsg(TYNUnicodeString("xxx=xxx"), last);
            if (last.IsEmpty())
                break;
        }
        return std::fprintf(stderr, "check-out failed: 0x%08lx\n", result & 0xffffffffL), 1;
    }
    std::printf("checked out %d file(s)\n", argc - 3);
    return 0;
}
