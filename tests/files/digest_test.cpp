// The digests against the published test vectors of each algorithm, so that
// the system that computes them (OpenSSL, CNG) can be told apart from
// neither: the service checks a picture's MD5, and a broadcast record of an
// earlier run knows its text by this SHA-256.
#include "files/digest.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(Digests, MatchTheAlgorithmsOwnTestVectors)
{
    EXPECT_EQ(digest_hex(DigestKind::Md5, ""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(digest_hex(DigestKind::Md5, "abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(digest_hex(DigestKind::Md5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
    EXPECT_EQ(digest_hex(DigestKind::Sha256, ""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest_hex(DigestKind::Sha256, "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest_of(DigestKind::Md5, "abc").size(), 16u);
    EXPECT_EQ(digest_of(DigestKind::Sha256, "abc").size(), 32u);
}

// Bytes of every value, a NUL among them, and more than one block.
TEST(Digests, TakeEveryByteAsItStands)
{
    std::string bytes;
    for (int i = 0; i < 1000; ++i)
        bytes += static_cast<char>(i * 7);
    EXPECT_EQ(digest_hex(DigestKind::Sha256, std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(digest_hex(DigestKind::Md5, bytes), "de809ff794e91b68f9e91a2b7030bcb0");
    // A broadcast text in UTF-8.
    EXPECT_EQ(digest_hex(DigestKind::Sha256, "你好"), "670d9743542cae3ea7ebe36af56bd53648b0a1126162e78d81a32934a711302e");
}

}  // namespace
}  // namespace tavrin
