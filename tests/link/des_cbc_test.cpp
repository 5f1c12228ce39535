// Known-answer vectors: DES CBC from the FIPS 81 example, triple DES from the NIST SP 800-67
// example (its ECB blocks, fed through CBC by pre-chaining the plaintext).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "link/link_stack.h"

namespace {

using namespace cslink;
using Bytes = std::vector<std::uint8_t>;

Bytes hexbytes(const char* h) {
    Bytes b;
    for (std::size_t i = 0; h[i] && h[i + 1]; i += 2) {
        unsigned v = 0;
        std::sscanf(h + i, "%2x", &v);
        b.push_back(static_cast<std::uint8_t>(v));
    }
    return b;
}

TEST(DesCbc, SingleDesMatchesFips81AndDecryptsBack) {
    const Bytes key = hexbytes("0123456789abcdef");
    const Bytes iv = hexbytes("1234567890abcdef");
    const char* text = "Now is the time for all ";
    Bytes data(text, text + 24);
    const Bytes iv_before = iv;
    ASSERT_EQ(ptPktCmnDesCbcEncAligned(data.data(), 3, iv.data(), key.data()), 0);
    EXPECT_EQ(data, hexbytes("e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"));
    EXPECT_EQ(iv, iv_before) << "the caller's vector is not changed";
    ASSERT_EQ(ptPktCmnDesCbcDecAligned(data.data(), 3, iv.data(), key.data()), 0);
    EXPECT_EQ(data, Bytes(text, text + 24));
}

TEST(DesCbc, TripleDesMatchesSp80067ThroughTheChain) {
    const Bytes key = hexbytes("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
    const Bytes plain = hexbytes("5468652071756663" "6B2062726F776E20" "666F78206A756D70");  // "The qufck brown fox jump"
    const Bytes ecb = hexbytes("A826FD8CE53B855F" "CCE21C8112256FE6" "68D5C05DD9B6B900");
    const std::array<std::uint8_t, 8> zero{};
    // CBC over p1, p2 ^ c1, p3 ^ c2 gives the ECB blocks c1, c2, c3 when the chain is right.
    Bytes data = plain;
    for (int b = 1; b < 3; ++b)
        for (int i = 0; i < 8; ++i) data[8 * b + i] ^= ecb[8 * (b - 1) + i];
    const Bytes chained = data;
    ASSERT_EQ(ptPktCmnDes3CbcEncAligned(data.data(), 3, zero.data(), key.data()), 0);
    EXPECT_EQ(data, ecb);
    ASSERT_EQ(ptPktCmnDes3CbcDecAligned(data.data(), 3, zero.data(), key.data()), 0);
    EXPECT_EQ(data, chained);
}

}  // namespace
