// The two resets of a voice channel record.
#include <gtest/gtest.h>

#include <cstring>

#include "app/app_state.h"
#include "app/voice_channel.h"
#include "app/voice_connect.h"
#include "vsf/channel_record.h"

namespace {

// Puts every field of channel ch away from its reset value.
void dirty(int ch) {
    VsfChan& c = vsf_chan[ch];
    c.pack = 20;
    c.mtype = 17;
    c.ncode = 2;
    c.num = 77;
    std::strcpy(c.fname, "/mnt/nand1/msg/2/77.ppt");
    c.fd = 12;
    c.flen = 1000;
    c.drive = 31;
    std::strcpy(c.callee_str, "1234");
    std::strcpy(c.caller_str, "567");
    std::strcpy(c.cli_info, "someone");
    std::strcpy(c.preamble, "/mnt/nand22/77.pre");
    // Differs from the 0xFF the reset writes, as the other values here differ from their reset
    // values, so a skipped field shows up.
    std::memset(c.reserved, 0x11, sizeof c.reserved);
    c.day = c.month = c.year = c.week = c.hour = c.min = c.sec = c.flag = 9;
    c.callee = c.caller = 0x12345678;
    c.pream_flag = c.moh_flag = c.multi_lang = 1;
    c.link_idx = 3;
    c.link_cnt = 4;
    c.link[0] = 5;
    c.rx_flag = c.tx_flag = 1;
    c.state = 2;
    c.frame_size = 160;
    c.seq = 99;
    c.stop = 1;
    c.created = 1;
    c.ind_word = 0x1111;
    // The two resets treat the buffer counts differently: the flags reset zeroes them and the full
    // reset leaves 500 and 100.
    c.buf_len = 500;
    c.buf_pos = 100;
    c.buf[0] = 0x42;
    // Each channel gets its own number as connection id, so a check can tell an untouched id from
    // the -1 of a full reset.
    g_uiConId[ch] = ch;
    HostSpeechFrame& f = gHostSpeechFrame[ch];
    f.total = 1;
    f.count = 1;
    f.size = 160;
    f.frag_pending = 1;
    // 0x33 is neither of the silence bytes the cases use, so a sample the reset missed is caught.
    std::memset(f.samples, 0x33, sizeof f.samples);
}

// Checks what both resets have in common. Connection id, indication word, created flag and buffer
// counts differ between them, so the cases check those themselves.
void expect_play_record_part_reset(int ch, std::uint8_t silence) {
    const VsfChan& c = vsf_chan[ch];
    EXPECT_EQ(c.pack, 0);
    EXPECT_EQ(c.mtype, 0);
    EXPECT_EQ(c.ncode, 0);
    EXPECT_EQ(c.num, 0);
    EXPECT_STREQ(c.fname, "");
    // 0 is a valid descriptor, so a closed file is marked with -1.
    EXPECT_EQ(c.fd, -1);
    EXPECT_EQ(c.flen, 0);
    EXPECT_EQ(c.drive, 0);
    for (char b : c.callee_str) EXPECT_EQ(b, 0);
    for (char b : c.caller_str) EXPECT_EQ(b, 0);
    for (char b : c.cli_info) EXPECT_EQ(b, 0);
    EXPECT_STREQ(c.preamble, "empty");
    // Starts at index 6, after the text and its terminator, to show that the tail of the longer
    // old path is cleared too.
    for (std::size_t i = sizeof "empty"; i < sizeof c.preamble; ++i) EXPECT_EQ(c.preamble[i], 0) << i;
    for (std::uint8_t b : c.reserved) EXPECT_EQ(b, 0xFF);
    EXPECT_EQ(c.day + c.month + c.year + c.week + c.hour + c.min + c.sec + c.flag, 0);
    EXPECT_EQ(c.callee, 0u);
    EXPECT_EQ(c.caller, 0u);
    EXPECT_EQ(c.pream_flag + c.moh_flag + c.multi_lang, 0);
    EXPECT_EQ(c.link_idx, 0);
    EXPECT_EQ(c.link_cnt, 0);
    EXPECT_EQ(c.link[0], 0);
    EXPECT_EQ(c.rx_flag, 0);
    EXPECT_EQ(c.tx_flag, 0);
    EXPECT_EQ(c.state, 0);
    EXPECT_EQ(c.frame_size, 0);
    EXPECT_EQ(c.seq, 0);
    EXPECT_EQ(c.stop, 0);
    EXPECT_EQ(c.buf[0], 0x42);  // the buffer is never cleared
    const HostSpeechFrame& f = gHostSpeechFrame[ch];
    EXPECT_EQ(f.total, 0u);
    EXPECT_EQ(f.count, 0);
    EXPECT_EQ(f.size, 0);
    EXPECT_EQ(f.frag_pending, 0);
    // ASSERT ends this helper at the first wrong sample instead of reporting one failure for each.
    for (std::uint8_t b : f.samples) ASSERT_EQ(b, silence);
}

class ChannelRecord : public ::testing::Test {
protected:
    void TearDown() override {
        // Restored before the loop, because init_channel fills the samples with the current
        // NULL_DATA and these globals outlive the case.
        NULL_DATA = 0xD5;
        for (int ch = 0; ch < app::kChannels; ++ch) init_channel(ch);
    }
};

TEST_F(ChannelRecord, FlagsResetKeepsConnectionIndicationAndThread) {
    for (std::uint8_t silence : {std::uint8_t{0xD5}, std::uint8_t{0xFF}}) {
        SCOPED_TRACE(silence);
        NULL_DATA = silence;
        // Dirtied again on each pass, since the reset of the first pass would otherwise hide a
        // field the second one missed.
        dirty(3);
        init_channel_flags(3);
        expect_play_record_part_reset(3, silence);
        EXPECT_EQ(g_uiConId[3], 3);
        EXPECT_EQ(vsf_chan[3].ind_word, 0x1111);
        EXPECT_EQ(vsf_chan[3].created, 1);
        EXPECT_EQ(vsf_chan[3].buf_len, 0);
        EXPECT_EQ(vsf_chan[3].buf_pos, 0);
    }
}

TEST_F(ChannelRecord, FullResetDropsTheConnectionAndKeepsBufferCounts) {
    NULL_DATA = 0xFF;
    dirty(5);
    init_channel(5);
    expect_play_record_part_reset(5, 0xFF);
    EXPECT_EQ(g_uiConId[5], -1);
    EXPECT_EQ(vsf_chan[5].ind_word, app::kIndicationEof);
    EXPECT_EQ(vsf_chan[5].created, 0);
    EXPECT_EQ(vsf_chan[5].buf_len, 500);
    EXPECT_EQ(vsf_chan[5].buf_pos, 100);
}

TEST_F(ChannelRecord, ChannelNumbersOutsideTheBoardChangeNothing) {
    for (int ch = 0; ch < app::kChannels; ++ch) dirty(ch);
    // 8 and 9 lie past the last channel, -1 before the first, and 255 is -1 cut to a byte. With
    // all channels dirty, a number wrapped onto a real one, such as 9 onto 1, would show.
    for (int bad : {8, 9, -1, 255}) {
        init_channel(bad);
        init_channel_flags(bad);
    }
    for (int ch = 0; ch < app::kChannels; ++ch) {
        EXPECT_EQ(vsf_chan[ch].num, 77) << ch;
        EXPECT_EQ(g_uiConId[ch], ch) << ch;
    }
}

}  // namespace
