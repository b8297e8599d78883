#include "TYNDigest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

std::string Hex(const unsigned char* digest) {
    std::string text;
    char pair[3];
    for (size_t i = 0; i < TYN_MD5_DIGEST_BYTES; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text;
}

struct Vector {
    std::string input;
    const char* md5;
};

// The published MD5 test suite, plus a message longer than one 64-byte block.
const Vector kVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Digest, KnownVectorsInOneCallAndInPieces) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.input);
        unsigned char once[TYN_MD5_DIGEST_BYTES] = {};
        ASSERT_TRUE(TYNMD5Of(v.input.data(), v.input.size(), once));
        EXPECT_EQ(Hex(once), v.md5);

        // Fed in pieces of 7 bytes, then restarted and fed again: the same digest both times.
        TYNMD5Context* context = TYNMD5New();
        ASSERT_NE(context, nullptr);
        for (int round = 0; round < 2; ++round) {
            for (size_t at = 0; at < v.input.size(); at += 7)
                ASSERT_TRUE(
                    TYNMD5Update(context, v.input.data() + at, std::min<size_t>(7, v.input.size() - at)));
            unsigned char pieces[TYN_MD5_DIGEST_BYTES] = {};
            ASSERT_TRUE(TYNMD5Final(context, pieces));
            EXPECT_EQ(Hex(pieces), v.md5);
            ASSERT_TRUE(TYNMD5Restart(context));
        }
        TYNMD5Free(context);
    }
}

TEST(Digest, MillionAsAcrossBlocks) {
    const std::string block(1000, 'a');
    TYNMD5Context* context = TYNMD5New();
    ASSERT_NE(context, nullptr);
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(TYNMD5Update(context, block.data(), block.size()));
    unsigned char digest[TYN_MD5_DIGEST_BYTES] = {};
    ASSERT_TRUE(TYNMD5Final(context, digest));
    EXPECT_EQ(Hex(digest), "7707d6ae4e027c70eea2a935c2296f21");
    TYNMD5Free(context);
    TYNMD5Free(nullptr);
}

} // namespace
