// The play and record commands and the link navigation, against the in-process DSP: what the
// DSP was sent, what the files hold, and the events the call server gets.
#include <gtest/gtest.h>

#include <cstring>

#include "app/board_control.h"
#include "sys/app_services.h"
#include "sys/g711.h"
#include "vsf/free_space.h"
#include "vsf/link_navigation.h"
#include "vsf/message_store.h"
#include "vsf/play_record.h"
#include "vsf/vsf_fixture.h"

namespace {

using vsf_test::Bytes;
using vsf_test::command;
using vsf_test::Event;
using vsf_test::pattern;

// Drives the play and record entry points on one voice channel at a time and compares the
// resulting bytes and events with expected ones. A play test connects, lays files into the
// fixture's flash tree, starts the play and waits for the feeder before it reads what was sent. A
// record test pushes speech frames in by hand, stops, and reads the file back. The tests share the
// channel table and the global law settings, so the fixture sets the law before each test. Reading
// the events also empties them, so each check covers only what happened since the previous read.
class PlayRecord : public vsf_test::VsfVoiceTest {
protected:
    void SetUp() override {
        vsf_test::VsfVoiceTest::SetUp();
        g_nation = 0x0052;  // A-law unless a test says otherwise: prompts go out as stored
        // The idle byte has to match the law: 0xD5 is A-law silence, and padded() assumes it by
        // default. A test that changes g_nation must change this too.
        NULL_DATA = 0xD5;
    }
    // Discards the commands and events of the connect itself, so that later checks see only what
    // the test caused. A failed ASSERT here leaves this helper, not the calling test.
    void connect(int ch) {
        jw_connect_voice(ch);
        ASSERT_EQ(g_uiConId[ch], ch);
        emu.clear_commands();
        events();
    }
    // Waits for the channel's play to end and returns the events meanwhile.
    std::vector<Event> until_played(int ch) {
        // Both conditions are needed: the flag shows that the play is over, the feeder check that
        // its thread is done with the channel. EXPECT is used because ASSERT cannot return from a
        // function with a result. The events are read after the reset check, so anything it posts
        // is included.
        EXPECT_TRUE(wait_for([&] { return vsf_chan[ch].tx_flag == 0 && app::feeder_finished(ch); }));
        check_fcdTxRx_reset();
        return events();
    }
    // The number goes high byte first, as in the commands: type 1 and number 300 give {1, 1, 44}.
    static Bytes type_number(std::uint8_t type, int number) {
        return {type, static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)};
    }
    // Rounds up to whole 160-byte frames and fills the tail with silence: 300 bytes become 320,
    // 160 stay 160, and an empty input stays empty.
    static Bytes padded(Bytes b, std::uint8_t silence = 0xD5) {
        b.resize((b.size() + 159) / 160 * 160, silence);
        return b;
    }
    static Bytes join(std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    // Builds a stored message: the encoded header, then the raw audio. The preamble is a full
    // path, or the word "empty" for a message without one, and must fit the header field because
    // strcpy does not check.
    static Bytes message_file(const char* preamble, const Bytes& audio) {
        vsf::UsrMsgHeader h;
        std::strcpy(h.preamble, preamble);
        const auto b = vsf::encode_msg_header(h);
        Bytes out(b.begin(), b.end());
        out.insert(out.end(), audio.begin(), audio.end());
        return out;
    }
    // The LED bits are active low: a cleared bit means lit.
    bool led_on(std::uint32_t led) { return (app::led_bits_now() & led) == 0; }
};

TEST_F(PlayRecord, PromptListPlaysInOrderAndSkipsAnEmptyPrompt) {
    connect(0);
    const Bytes p1 = pattern(300, 1), p3 = pattern(170, 9);
    put_file("/mnt/nand1/msg/2/11.ppt", p1);
    put_file("/mnt/nand1/msg/2/12.ppt", {});
    put_file("/mnt/nand1/msg/2/13.ppt", p3);
    VsfChan& c = vsf_chan[0];
    c.link[0] = 11;
    c.link[1] = 12;
    c.link[2] = 13;
    c.link_cnt = 3;
    c.num = 11;  // as the phrase builders leave it
    // Only existence counts here: 12.ppt has no bytes and still passes, while a missing file gives
    // 0 in the next test.
    ASSERT_EQ(check_all_ppt_exist(0, 2), 1);
    set_channel_flag_to_play(0, app::kTypePrompt, 2, 11);
    const auto ev = until_played(0);
    // Padding is applied per prompt, not across the list: 300 and 170 bytes each become 320, and
    // the empty prompt adds no silent frame.
    EXPECT_EQ(played(), join({padded(p1), padded(p3)}));
    ASSERT_EQ(ev.size(), 1u);
    // The whole list yields one end event, carrying the number of its first prompt.
    EXPECT_EQ(ev[0], (Event{164, type_number(17, 11)}));
    EXPECT_FALSE(led_on(kLedPlay));
}

TEST_F(PlayRecord, AMissingNextPromptEndsThePlay) {
    connect(1);
    const Bytes p1 = pattern(200);
    put_file("/mnt/nand1/msg/1/21.ppt", p1);
    put_file("/mnt/nand1/msg/1/23.ppt", pattern(200));
    VsfChan& c = vsf_chan[1];
    c.link[0] = 21;
    c.link[1] = 22;
    c.link[2] = 23;
    c.link_cnt = 3;
    // Prompt 22 is absent, so the check fails, but the play is started anyway to show that it
    // stops at the gap and does not reach 23, which exists.
    EXPECT_EQ(check_all_ppt_exist(1, 1), 0);
    set_channel_flag_to_play(1, app::kTypePrompt, 1, 21);
    const auto ev = until_played(1);
    EXPECT_EQ(played(), padded(p1));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, 164);
}

TEST_F(PlayRecord, PromptsAreSentInMuLawUnderTheMuLawNation) {
    connect(2);
    g_nation = 0x1FFF;
    NULL_DATA = 0xFF;
    const Bytes p = pattern(100, 4);
    put_file("/mnt/nand1/msg/3/5.ppt", p);
    vsf_chan[2].link_cnt = 1;
    vsf_chan[2].link[0] = 5;
    set_channel_flag_to_play(2, app::kTypePrompt, 3, 5);
    until_played(2);
    Bytes want = p;
    // Prompts are stored in A-law, so the expected bytes are converted first and padded
    // afterwards; the padding is already mu-law silence and must not be converted.
    for (auto& b : want) b = static_cast<std::uint8_t>(ConvertAtoUlaw(b));
    EXPECT_EQ(played(), padded(want, 0xFF));
}

TEST_F(PlayRecord, GreetingInSeveralLanguagesPlaysEachSelectedLanguage) {
    connect(3);
    const Bytes l1 = pattern(200, 1), l3 = pattern(90, 2);
    put_file("/mnt/nand1/stg/1_72.sys", l1);
    put_file("/mnt/nand1/stg/2_72.sys", pattern(90, 3));
    put_file("/mnt/nand1/stg/3_72.sys", l3);
    // The top bit of 0x85 marks the rest as a language set. Bits 0 and 2 select languages 1 and 3,
    // so the file for language 2 is present but must not be heard.
    play_start(3, command(163, {0, 0, 72, 0x85}));
    const auto ev = until_played(3);
    EXPECT_EQ(played(), join({padded(l1), padded(l3)}));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], (Event{164, type_number(0, 72)}));
}

TEST_F(PlayRecord, GreetingWithoutTheLanguageBitIsOneFile) {
    connect(3);
    // Without the top bit the byte is a plain language number, so 0x05 means 5_72.sys. That file
    // does not exist yet, and the first attempt must report 166.
    play_start(3, command(163, {0, 0, 72, 0x05}));
    EXPECT_STREQ(vsf_chan[3].fname, "");  // reset after the failure
    EXPECT_EQ(events(), (std::vector<Event>{{166, type_number(0, 72)}}));
    const Bytes g = pattern(100);
    put_file("/mnt/nand1/stg/5_72.sys", g);
    jw_disconnect_voice(3);  // the failure reset the frame size: the next call connects again
    connect(3);
    play_start(3, command(163, {0, 0, 72, 0x05}));
    until_played(3);
    EXPECT_EQ(played(), padded(g));
}

TEST_F(PlayRecord, MessagePlaysItsPreambleThenItselfFromByte132) {
    struct Case {
        const char* name;
        bool preamble_exists;
    };
    for (const Case c : {Case{"with its preamble", true}, Case{"preamble gone", false}}) {
        SCOPED_TRACE(c.name);
        connect(4);
        emu.clear_commands();
        const Bytes pre = pattern(150, 5), audio = pattern(333, 6);
        // The second pass has to delete the file that the first one left; the message header still
        // names it.
        if (c.preamble_exists) put_file("/mnt/nand31/8.pre", pre);
        else std::filesystem::remove(root_.dir() / "mnt/nand31/8.pre");
        put_file("/mnt/nand22/8.usr", message_file("/mnt/nand31/8.pre", audio));
        play_start(4, command(163, {1, 0, 8}));
        const auto ev = until_played(4);
        // A missing preamble is skipped without failing the message. With it, 150 and 333 bytes
        // are padded separately to 160 and 480, and the header is not sent.
        EXPECT_EQ(played(), c.preamble_exists ? join({padded(pre), padded(audio)}) : padded(audio));
        // Preamble and message count as one play, so there is a single end event with the message
        // number.
        EXPECT_EQ(ev, (std::vector<Event>{{164, type_number(1, 8)}}));
        jw_disconnect_voice(4);
    }
}

TEST_F(PlayRecord, MessagesThatCannotBePlayed) {
    struct Case {
        const char* name;
        std::uint8_t board;
        Bytes file;
    };
    // An empty file entry means that no file is created. 131 bytes is one short of the 132-byte
    // header.
    const Case kCases[] = {
        {"no such message", 1, {}},
        {"shorter than its header", 1, Bytes(131, 0)},
        {"auto-attendant board", 0, message_file("empty", pattern(10))},
    };
    connect(5);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        g_oboard_type = c.board;
        std::filesystem::remove(root_.dir() / "mnt/nand21/9.usr");
        if (!c.file.empty()) put_file("/mnt/nand21/9.usr", c.file);
        play_start(5, command(163, {1, 0, 9}));
        EXPECT_EQ(events(), (std::vector<Event>{{166, type_number(1, 9)}}));
        // The number must return to 0 after a failure, since a nonzero one makes the next play
        // look busy.
        EXPECT_EQ(vsf_chan[5].num, 0);
    }
}

TEST_F(PlayRecord, PlayWithoutFrameSizeEndsAtOnce) {
    g_uiConId[6] = -1;
    connect(6);
    vsf_chan[6].frame_size = 0;  // as after a reset without a new voice connect
    put_file("/mnt/nand1/stg/1_3.sys", pattern(100));
    play_start(6, command(163, {0, 0, 3, 1}));
    // The file exists, yet the play reports 166 and then 164, in that order, and leaves no open
    // file behind.
    EXPECT_EQ(events(), (std::vector<Event>{{166, type_number(0, 3)}, {164, type_number(0, 3)}}));
    EXPECT_EQ(vsf_chan[6].created, 0);
    EXPECT_EQ(vsf_chan[6].fd, -1);
}

TEST_F(PlayRecord, PlayIsRefusedWithoutConnectionOrWhileOneRuns) {
    play_start(7, command(163, {0, 0, 3, 1}));
    EXPECT_TRUE(logged("F> dsp[7] is not ready to play voice message\r\n"));
    connect(7);
    // A nonzero number alone marks the channel as playing, so no real play is needed to provoke
    // the refusal, which is logged but posts no event.
    vsf_chan[7].num = 3;
    play_start(7, command(163, {0, 0, 3, 1}));
    EXPECT_TRUE(logged("System Greeting is now working \r\n"));
    EXPECT_TRUE(events().empty());
}

TEST_F(PlayRecord, MusicOnHoldRepeatsUntilStopped) {
    connect(0);
    for (int n : {0, 101}) {
        moh_play_start(0, command(167, {0, 0, static_cast<std::uint8_t>(n), 1}));
        EXPECT_EQ(events(), (std::vector<Event>{{166, type_number(0, n)}})) << n;
    }
    // 320 bytes are exactly two frames, so no silence falls between rounds and byte i of the
    // output must equal byte i % 320 of the file.
    const Bytes g = pattern(320);
    put_file("/mnt/nand1/stg/1_100.sys", g);
    jw_disconnect_voice(0);
    connect(0);
    moh_play_start(0, command(167, {0, 0, 100, 1}));
    // 1600 bytes are five full rounds, enough to prove the repetition.
    ASSERT_TRUE(wait_for([&] { return played().size() >= 5 * 320; }));
    play_stop(0, command(164, {0, 0, 55}));  // the stop's own type and number are reported
    EXPECT_EQ(events(), (std::vector<Event>{{164, type_number(0, 55)}}));
    const Bytes got = played();
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], g[i % 320]) << i;
    // Checked without waiting: the stop must have finished with the feeder and closed the file by
    // the time it returns.
    EXPECT_EQ(vsf_chan[0].created, 0);
    EXPECT_EQ(vsf_chan[0].fd, -1);
    EXPECT_FALSE(led_on(kLedPlay));
}

TEST_F(PlayRecord, EndOfPlayIsReportedOnce) {
    connect(1);
    put_file("/mnt/nand1/stg/1_100.sys", pattern(320));
    moh_play_start(1, command(167, {0, 0, 100, 1}));
    ASSERT_TRUE(wait_for([&] { return !played().empty(); }));
    // Music on hold would repeat without end, so the end is requested directly in the channel.
    vsf_chan[1].end_requested = 1;
    const auto ev = until_played(1);
    // A second end call on a finished play must post nothing.
    kolb_end_play(1);
    EXPECT_EQ(ev, (std::vector<Event>{{164, type_number(0, 100)}}));
    EXPECT_TRUE(events().empty());
}

TEST_F(PlayRecord, ForcedPlayReleaseWaitsForTheFeederAndClosesTheFile) {
    connect(2);
    put_file("/mnt/nand1/stg/1_100.sys", pattern(320));
    moh_play_start(2, command(167, {0, 0, 100, 1}));
    ASSERT_TRUE(wait_for([&] { return !played().empty(); }));
    // Unlike an ordinary stop, the forced release posts no event; the channel must be idle and the
    // file closed on return.
    vsf_remove_play_lock_state(2);
    EXPECT_EQ(vsf_chan[2].created, 0);
    EXPECT_EQ(vsf_chan[2].fd, -1);
    EXPECT_EQ(vsf_chan[2].state, 0);
    EXPECT_TRUE(events().empty());
}

// A received speech frame as the library hands it on.
void receive(int ch, const Bytes& speech) {
    // A 20-byte header precedes the speech. Its first byte holds the total length, so speech above
    // 235 bytes would overflow it; a 160-byte frame gives 180.
    Bytes b(20, 0);
    b[0] = static_cast<std::uint8_t>(20 + speech.size());
    b[2] = 3;
    b[3] = 2;
    bytes::put_le16(b, 4, 0x9403);
    bytes::put_le16(b, 18, static_cast<std::uint16_t>(speech.size()));
    b.insert(b.end(), speech.begin(), speech.end());
    GtlMsg m{};
    // The message only points into the local buffer, which is gone once this function returns.
    m.data_length = static_cast<std::uint32_t>(b.size());
    m.fifo = b.data();
    app_mm_fcdRxHandle(static_cast<std::uint32_t>(ch), &m);
}

// Builds a record command for a message (type 1), with the optional caller elements after the
// number.
Bytes record_command(int number, const Bytes& elements) {
    Bytes p = {1, static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)};
    p.insert(p.end(), elements.begin(), elements.end());
    return command(161, p);
}

TEST_F(PlayRecord, RecordedMessageIsHeaderThenSpeech) {
    connect(3);
    // The room set here decides where the recording lands: nand32, although the old files lie on
    // other drives.
    set_free_kb("/mnt/nand32", 5000000);
    put_file("/mnt/nand21/12.usr", Bytes(500, 1));  // the old message goes first
    put_file("/mnt/nand22/12.pre", Bytes(50, 1));
    // Each element is an id, a length and that many bytes. Id 1 with length 6 holds the number 0,
    // 201 and then the four callee bytes, id 3 with length 3 holds "Bob", and id 12 with length 3
    // ends in 30, the seconds.
    const Bytes elements = {1, 6, 0, 201, 0x1A, 0x2B, 0, 0, 3, 3, 'B', 'o', 'b', 11, 4, 27, 12, 26, 6, 12, 3, 10, 20, 30};
    record_start(3, record_command(12, elements));
    EXPECT_FALSE(exists("/mnt/nand21/12.usr"));
    EXPECT_FALSE(exists("/mnt/nand22/12.pre"));
    ASSERT_EQ(vsf_chan[3].rx_flag, 1);
    EXPECT_TRUE(led_on(kLedRecord));
    EXPECT_EQ(sent_fc(0x9400).back().words.at(1), 0x501);  // record mode, A-law
    Bytes speech;
    for (int i = 0; i < 14; ++i) {
        const Bytes f = pattern(160, static_cast<std::uint8_t>(i));
        speech.insert(speech.end(), f.begin(), f.end());
        receive(3, f);
    }
    record_stop(3, command(162, {1, 0, 12}));
    const Bytes b = file("/mnt/nand32/12.usr");
    ASSERT_EQ(b.size(), 132u + speech.size());
    vsf::UsrMsgHeader h;
    ASSERT_TRUE(vsf::decode_msg_header(b, &h));
    EXPECT_STREQ(h.callee_str, "201");
    EXPECT_EQ(h.callee, 0x1A2B0000u);
    EXPECT_STREQ(h.cli_info, "Bob");
    EXPECT_STREQ(h.preamble, "empty");
    EXPECT_EQ(h.day, 27);
    EXPECT_EQ(h.sec, 30);
    EXPECT_EQ(Bytes(b.begin() + 132, b.end()), speech);
    EXPECT_EQ(events(), (std::vector<Event>{{162, type_number(1, 12)}}));
    EXPECT_FALSE(led_on(kLedRecord));
    receive(3, pattern(160));  // after the stop: not written
    EXPECT_EQ(file("/mnt/nand32/12.usr").size(), b.size());
}

TEST_F(PlayRecord, PreambleRecordingNamesItselfInTheMessage) {
    connect(4);
    // The preamble goes to nand21 while its message stays on nand31, which is why the header must
    // store the full path.
    set_free_kb("/mnt/nand21", 3000000);
    put_file("/mnt/nand31/6.usr", message_file("empty", pattern(40)));
    preamble_record_start(4, command(168, {1, 0, 6}));
    ASSERT_EQ(vsf_chan[4].rx_flag, 1);
    receive(4, pattern(100));
    preamble_record_stop(4, command(169, {1, 0, 6}));
    // A preamble file is bare speech without a header.
    EXPECT_EQ(file("/mnt/nand21/6.pre"), pattern(100));
    vsf::UsrMsgHeader h;
    ASSERT_TRUE(vsf::read_msg_header("/mnt/nand31/6.usr", &h));
    EXPECT_STREQ(h.preamble, "/mnt/nand21/6.pre");
    EXPECT_EQ(events(), (std::vector<Event>{{162, type_number(1, 6)}}));
}

TEST_F(PlayRecord, GreetingRecordReplacesTheOldGreeting) {
    connect(5);
    // The old greeting is longer than the new one, so any bytes left over from it would show in
    // the comparison.
    put_file("/mnt/nand1/stg/2_7.sys", pattern(999));
    record_start(5, command(161, {0, 0, 7, 2}));
    receive(5, pattern(160, 3));
    record_stop(5, command(162, {0, 0, 7, 2}));
    EXPECT_EQ(file("/mnt/nand1/stg/2_7.sys"), pattern(160, 3));
    EXPECT_EQ(events(), (std::vector<Event>{{162, type_number(0, 7)}}));
}

TEST_F(PlayRecord, TheWaitAndTheDeleteNothingCallsTouchNeitherFilesNorTheDsp) {
    // Static, so that the lambda can reach it without a capture; cleared because it outlives a
    // single run of the test.
    static std::vector<unsigned> slept;
    slept.clear();
    AppServices s{};
    s.msleep = [](unsigned ms) { slept.push_back(ms); };
    install_app_services(s);
    connect(4);
    put_file("/mnt/nand21/12.pre", Bytes(50, 7));
    put_file("/mnt/nand21/12.usr", Bytes(200, 7));
    preamble_msg_delete_before_record(1, 0, 12);
    send_null_data_twise(4);
    // The real services return before the checks, as the substitute sleep only records its
    // argument.
    install_app_services(AppServices{});
    EXPECT_EQ(slept, (std::vector<unsigned>{vsf::kNullDataWaitMs}));
    EXPECT_EQ(file("/mnt/nand21/12.pre"), Bytes(50, 7));
    EXPECT_EQ(file("/mnt/nand21/12.usr"), Bytes(200, 7));
    EXPECT_TRUE(emu.commands().empty());
    EXPECT_TRUE(events().empty());
}

TEST_F(PlayRecord, RecordingsThatAreRefused) {
    struct Case {
        const char* name;
        Bytes command;
        std::uint64_t user_each, stg;
        std::vector<Event> want;
        bool mem_led;
    };
    // User room is given per drive, so 200000 on four drives is 800000 in all and still too
    // little. A refusal sends 167 with a final 1, then 162. The memory LED follows the user drives
    // only: a full greeting store leaves it dark.
    const Case kCases[] = {
        {"message, user memory full", record_command(12, {}), 200000, 1000000, {{167, {1, 0, 12, 1}}, {162, {1, 0, 12}}}, true},
        {"greeting, store full", command(161, {0, 0, 7, 2}), 1000000, 2064, {{167, {0, 0, 7, 1}}, {162, {0, 0, 7}}}, false},
        {"preamble, user memory full", command(168, {1, 0, 12}), 200000, 1000000, {{167, {1, 0, 12, 1}}, {162, {1, 0, 12}}}, true},
        {"a prompt is never recorded", command(161, {17, 0, 7, 2}), 1000000, 1000000, {}, false},
    };
    connect(6);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        WriteLED(kLedMemFull, 0);
        // Laid down again for each case, to show that the room is checked before an old recording
        // is deleted.
        put_file("/mnt/nand21/12.usr", Bytes(200, 7));
        put_file("/mnt/nand1/stg/2_7.sys", Bytes(200, 7));
        for (const char* d : {"/mnt/nand21", "/mnt/nand22", "/mnt/nand31", "/mnt/nand32"}) set_free_kb(d, c.user_each);
        set_free_kb("/mnt/nand1/stg", c.stg);
        if (c.command[0] == 168) preamble_record_start(6, c.command);
        else record_start(6, c.command);
        EXPECT_EQ(events(), c.want);
        EXPECT_EQ(led_on(kLedMemFull), c.mem_led);
        EXPECT_EQ(vsf_chan[6].rx_flag, 0);
        EXPECT_EQ(file("/mnt/nand21/12.usr"), Bytes(200, 7));  // the old files stay
        EXPECT_EQ(file("/mnt/nand1/stg/2_7.sys"), Bytes(200, 7));
    }
}

TEST_F(PlayRecord, StopWritesTheBytesCollectedInTheCurrentBlock) {
    connect(7);
    record_start(7, record_command(3, {}));
    receive(7, pattern(100));
    // The speech is still in the channel's block buffer, and the header is not counted in this
    // position.
    EXPECT_EQ(vsf_chan[7].buf_pos, 100);
    // Copied before the stop, because the channel's name may be cleared by the reset.
    const std::string path = vsf_chan[7].fname;
    record_stop(7, command(162, {1, 0, 3}));
    const Bytes b = file(path);
    // Guards the iterator arithmetic below, which would run past the end of a shorter file.
    ASSERT_GE(b.size(), 132u);
    EXPECT_EQ(Bytes(b.begin() + 132, b.end()), pattern(100));
}

TEST_F(PlayRecord, AFullDriveStopsTheRecordingThroughTheRecordThread) {
    struct Case {
        const char* name;
        Bytes command;
        const char* dir;
    };
    const Case kCases[] = {
        {"message", record_command(4, {}), "/mnt/nand21"},
        {"greeting", command(161, {0, 0, 4, 1}), "/mnt/nand1/stg"},
    };
    connect(0);
    ASSERT_EQ(RecordThreadStart(), 0);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        set_free_kb("/mnt/nand1/stg", 1000000);
        // The other drives are kept nearly full so that the message is placed on nand21, the drive
        // the case later fills.
        for (const char* d : {"/mnt/nand22", "/mnt/nand31", "/mnt/nand32"}) set_free_kb(d, 100);
        set_free_kb("/mnt/nand21", 1000000);
        WriteLED(kLedMemFull, 0);
        record_start(0, c.command);
        ASSERT_EQ(vsf_chan[0].rx_flag, 1);
        receive(0, pattern(160));
        const std::string path = vsf_chan[0].fname;
        // The room vanishes only after one frame was accepted, so the recording starts normally
        // and fails midway.
        set_free_kb(c.dir, 2048);
        // Each frame now is dropped and marks the stop (again, should the record thread only
        // now have started and cleared the marks); the reset follows the events.
        ASSERT_TRUE(wait_for([&] {
            receive(0, pattern(160));
            return vsf_chan[0].state == app::kStateIdle;
        }));
        // A command has three bytes before its payload, so type is at index 3 and the low byte of
        // the number at 5.
        const std::uint8_t type = c.command[3];
        const int number = c.command[5];
        const auto ev = events();
        ASSERT_EQ(ev.size(), 2u);
        // The final byte is 3 for a recording cut short, against 1 for one refused at the start.
        EXPECT_EQ(ev[0], (Event{167, {type, 0, static_cast<std::uint8_t>(number), 3}}));
        EXPECT_EQ(ev[1], (Event{162, type_number(type, number)}));
        // Here the LED lights for the greeting store too, unlike a refusal at the start.
        EXPECT_TRUE(led_on(kLedMemFull));
        const Bytes b = file(path);
        EXPECT_EQ(Bytes(b.end() - 160, b.end()), pattern(160));  // what was collected is kept
    }
    app::record_thread_stop();
}

}  // namespace
