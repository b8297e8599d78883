// checkin URL TICKET FILE...: uploads files under a job ticket and prints the server's receipt.
// Build: see CMakeLists.txt in this folder (or pkg-config tynplxclient).
#include <TYNPLXClient/TYNFileInputStreamSource.h>
#include <TYNPLXClient/TYNPLXClient.h>
#include <TYNPLXClient/TYNPLXClientErrors.h>

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc < 4)
        return std::fprintf(stderr, "usage: checkin URL TICKET FILE...\n"), 2;
    TYNListValTYNUnicodeString paths; // a stream is named by its path's last component: absolute paths
    for (int i = 3; i < argc; ++i)
        paths.Append(TYNUnicodeString(std::filesystem::absolute(argv[i]).string()));
    TYNFileInputStreamSource files(paths, 1);
    TYNUnicodeString reply;
    const long result = TYNPLXClient::Checkin(TYNUnicodeString(argv[2]), TYNUnicodeString(argv[1]), &files,
                                              reply, nullptr, nullptr, TYNPLXClient::StreamHandlerAuto);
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
        return std::fprintf(stderr, "check-in failed: 0x%08lx\n", result & 0xffffffffL), 1;
    }
    std::printf("%s\n", reply.ToUTF8().c_str());
    return 0;
}
