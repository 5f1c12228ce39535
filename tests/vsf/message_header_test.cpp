// The 132-byte message header: byte layout, round trip, what a reader makes of short or
// unterminated input.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/temp_board_root.h"
#include "vsf/message_header.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// strcpy writes just the text and its NUL, while sample_bytes expects zeros up to the end of each
// text field, so the rest of the field has to encode as zero.
vsf::UsrMsgHeader sample() {
    vsf::UsrMsgHeader h;
    std::strcpy(h.callee_str, "201");
    h.callee = 0x1A2B0000;
    std::strcpy(h.caller_str, "65535");
    h.caller = 0x01020304;
    std::strcpy(h.cli_info, "ACME");
    std::strcpy(h.preamble, "/mnt/nand22/7.pre");
    std::memset(h.reserved, 0xFF, sizeof h.reserved);
    h.day = 27;
    h.month = 12;
    h.year = 26;
    h.week = 6;
    h.hour = 23;
    h.min = 59;
    h.sec = 58;
    h.flag = 0x81;
    return h;
}

// The same header laid out by hand, offset by offset.
Bytes sample_bytes() {
    Bytes b(132, 0);
    std::memcpy(&b[0], "201", 3);
    // Least significant byte first: 0x1A2B0000 becomes 00 00 2B 1A at offsets 6 to 9.
    b[6] = 0x00; b[7] = 0x00; b[8] = 0x2B; b[9] = 0x1A;
    std::memcpy(&b[10], "65535", 5);
    b[16] = 0x04; b[17] = 0x03; b[18] = 0x02; b[19] = 0x01;
    std::memcpy(&b[20], "ACME", 4);
    std::memcpy(&b[44], "/mnt/nand22/7.pre", 17);
    for (int i = 84; i < 124; ++i) b[i] = 0xFF;
    // Offsets 124 to 131 hold day, month, year, week, hour, minute, second and flag, one byte
    // each.
    const std::uint8_t tail[8] = {27, 12, 26, 6, 23, 59, 58, 0x81};
    std::memcpy(&b[124], tail, 8);
    return b;
}

TEST(MessageHeader, EncodesFieldByFieldLittleEndian) {
    const auto got = vsf::encode_msg_header(sample());
    EXPECT_EQ(Bytes(got.begin(), got.end()), sample_bytes());
}

TEST(MessageHeader, DecodeOfEncodeGivesTheFieldsBack) {
    const auto b = vsf::encode_msg_header(sample());
    vsf::UsrMsgHeader h;
    ASSERT_TRUE(vsf::decode_msg_header(b, &h));
    // Encoding the decoded header again compares all 132 bytes at once, so the two checks below
    // serve mainly to give readable failures.
    EXPECT_EQ(vsf::encode_msg_header(h), b);
    EXPECT_EQ(h.callee, 0x1A2B0000u);
    EXPECT_STREQ(h.preamble, "/mnt/nand22/7.pre");
}

TEST(MessageHeader, TextsThatFillTheirFieldReadBackWholeAndNoFurther) {
    // No NUL anywhere, each field its own letter, and more bytes than a header.
    Bytes b(140, 'z');
    // Bytes 124 to 139 keep their 'z': the last eight of the header and eight more behind it.
    const auto fill = [&](std::size_t at, std::size_t n, char c) { std::memset(&b[at], c, n); };
    fill(0, 6, 'a');
    fill(6, 4, '1');
    fill(10, 6, 'b');
    fill(16, 4, '2');
    fill(20, 24, 'c');
    fill(44, 40, 'd');
    fill(84, 40, 'e');
    vsf::UsrMsgHeader h;
    ASSERT_TRUE(vsf::decode_msg_header(b, &h));
    // Six letters fill the field in the file, so the in-memory text needs room for a terminator
    // after them.
    EXPECT_EQ(std::string(h.callee_str), std::string(6, 'a'));
    EXPECT_EQ(std::string(h.caller_str), std::string(6, 'b'));
    EXPECT_EQ(std::string(h.cli_info), std::string(24, 'c'));
    EXPECT_EQ(std::string(h.preamble), std::string(40, 'd'));
    // The flag is byte 131, the last one of the header.
    EXPECT_EQ(h.flag, 'z');
    // Written again, the header is the input's first 132 bytes.
    const auto again = vsf::encode_msg_header(h);
    EXPECT_EQ(Bytes(again.begin(), again.end()), Bytes(b.begin(), b.begin() + 132));
}

TEST(MessageHeader, FewerThan132BytesIsNoHeader) {
    vsf::UsrMsgHeader h;
    // A marker that must survive, which shows that a refused decode leaves the caller's header
    // untouched.
    std::strcpy(h.cli_info, "kept");
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{131}}) {
        // Parentheses give n zero bytes; braces would give a vector of the two elements n and 0.
        const Bytes b(n, 0);
        EXPECT_FALSE(vsf::decode_msg_header(b, &h)) << n;
    }
    EXPECT_STREQ(h.cli_info, "kept");
}

TEST(MessageHeader, FileReaderTreatsShortFilesAsMissing) {
    testing_support::TempBoardRoot root;
    const auto write = [&](const char* name, const Bytes& b) {
        // The files go below the temporary root, while the reader is given plain board paths. An
        // ofstream creates no directories, so mnt/nand21 must already exist there.
        std::ofstream out(root.dir() / "mnt/nand21" / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    };
    Bytes whole = sample_bytes();
    // 500 bytes follow the header, as in a recorded message; the reader must accept the longer
    // file.
    whole.resize(132 + 500, 0x55);
    write("1.usr", whole);
    const Bytes head = sample_bytes();
    // One byte short of a header.
    write("2.usr", Bytes(head.begin(), head.begin() + 131));
    vsf::UsrMsgHeader h;
    EXPECT_TRUE(vsf::read_msg_header("/mnt/nand21/1.usr", &h));
    EXPECT_STREQ(h.caller_str, "65535");
    EXPECT_FALSE(vsf::read_msg_header("/mnt/nand21/2.usr", &h));
    // This file was not written at all, and it gives the same result as the short one.
    EXPECT_FALSE(vsf::read_msg_header("/mnt/nand21/3.usr", &h));
}

}  // namespace
