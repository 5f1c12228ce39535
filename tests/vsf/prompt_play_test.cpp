// Command 160 on a connected channel against the in-process DSP: what the caller hears, the
// channel's state while it plays, and the events of the plays that do not start.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "vsf_fixture.h"
#include "prompt_command_bytes.h"
#include "platform/provision.h"
#include "app/board_control.h"
#include "vsf/greeting_commands.h"
#include "vsf/channel_record.h"
#include "vsf/phrases.h"
#include "vsf/play_record.h"
#include "vsf/prompt_command.h"
#include "vsf/prompt_sets.h"

namespace {

using namespace voice_test;
using vsf_test::prompt_command;

class PromptPlay : public vsf_test::VsfVoiceTest {
protected:
    void SetUp() override {
        vsf_test::VsfVoiceTest::SetUp();
        // A-law nation: prompts reach the DSP as they are stored.
        g_nation = 0x82FF;
        NULL_DATA = 0xD5;
    }

    void connect(int ch) {
        jw_connect_voice(ch);
        ASSERT_EQ(g_uiConId[ch], ch);
        emu.clear_commands();
    }
    // Prompt n of a set, with bytes of its own.
    Bytes put_prompt(int set, int n, std::size_t size = 300) {
        Bytes b = pattern(size, static_cast<std::uint8_t>(n * 3 + set));
        put_file("/mnt/nand1/msg/" + std::to_string(set) + "/" + std::to_string(n) + ".ppt", b);
        return b;
    }
    void set_nation(int set, const char* version) {
        put_file("/mnt/nand1/msg/" + std::to_string(set) + "/prompt.ver", Bytes(version, version + std::strlen(version)));
        check_ppt_versions();
    }

    // Events sent since the last call, with their channel (from the call id) kept apart.
    struct Event {
        int code;
        Bytes payload;
        bool operator==(const Event&) const = default;
    };
    std::vector<Event> take_events() {
        for (const auto& m : sent())
            if (m.size() >= 9) events_.push_back({m[6], Bytes(m.begin() + 9, m.end())});
        std::vector<Event> out;
        out.swap(events_);
        return out;
    }
    bool wait_event(int code) {
        return wait_for([&] {
            for (const auto& m : sent())
                if (m.size() >= 9) events_.push_back({m[6], Bytes(m.begin() + 9, m.end())});
            return std::any_of(events_.begin(), events_.end(), [&](const Event& e) { return e.code == code; });
        });
    }
    void wait_played(int ch) {
        ASSERT_TRUE(wait_event(164));
        ASSERT_TRUE(wait_for([&] { return app::feeder_finished(ch); }));
        check_fcdTxRx_reset();
    }
    // True when the files were heard in this order, nothing else but silence around them.
    static bool heard_in_order(const Bytes& heard, const std::vector<Bytes>& files) {
        auto at = heard.begin();
        for (const Bytes& f : files) {
            auto found = std::search(at, heard.end(), f.begin(), f.end());
            if (found == heard.end()) return false;
            if (std::any_of(at, found, [](std::uint8_t b) { return b != 0xD5; })) return false;
            at = found + static_cast<std::ptrdiff_t>(f.size());
        }
        return std::all_of(at, heard.end(), [](std::uint8_t b) { return b == 0xD5; });
    }

    static Event failure(int code, std::uint16_t p) {
        return {code, {17, static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)}};
    }

    // A field of a channel whose feeder may be ending its play: read under the record's lock,
    // under which the feeder resets it.
    template <typename F>
    static auto locked(int ch, F field) {
        std::lock_guard<std::mutex> hold(vsf_chan[ch].file_lock);
        return field(vsf_chan[ch]);
    }

    std::vector<Event> events_;
};

TEST_F(PromptPlay, SinglePromptPlaysAndReportsItsEnd) {
    connect(2);
    const Bytes ten = put_prompt(1, 10);
    process_ppt_msg(2, prompt_command(10, {}, 1));
    wait_played(2);
    EXPECT_TRUE(heard_in_order(played(), {ten}));
    // The end reports the play's type and number: prompt 10 played as a prompt.
    EXPECT_EQ(take_events(), (std::vector<Event>{failure(164, 10)}));
    EXPECT_EQ(vsf_chan[2].num, 0);
    EXPECT_EQ(vsf_chan[2].link_cnt, 0);
}

TEST_F(PromptPlay, PhraseOfTheSetsNationPlaysFileAfterFile) {
    connect(0);
    set_nation(2, "CN0100_001");
    const Bytes nine = put_prompt(2, 9), closing = put_prompt(2, 233);
    put_prompt(1, 9);
    process_ppt_msg(0, prompt_command(9, {}, 2));
    wait_played(0);
    EXPECT_TRUE(heard_in_order(played(), {nine, closing}));
    EXPECT_EQ(take_events(), (std::vector<Event>{failure(164, 9)}));
}

TEST_F(PromptPlay, ASecondCommandWhileAPhrasePlaysIsIgnored) {
    connect(1);
    std::vector<Bytes> files;
    for (int n : {19, 89, 136, 130, 88, 137, 87, 277}) put_prompt(1, n, 2000);
    for (int n : {19, 89, 136, 130, 19, 88, 137, 130, 19, 87, 277, 130})
        files.push_back(file("/mnt/nand1/msg/1/" + std::to_string(n) + ".ppt"));
    process_ppt_msg(1, prompt_command(244, {}, 3));  // counts 5, 4 and 3 in set 1 whatever the set byte
    ASSERT_EQ(locked(1, [](VsfChan& c) { return c.num; }), 19);
    logs_.take();
    process_ppt_msg(1, prompt_command(10, {}, 1));
    EXPECT_TRUE(logged("process_ppt_msg is now working \r\n"));
    wait_played(1);
    EXPECT_TRUE(heard_in_order(played(), files));
    EXPECT_EQ(take_events(), (std::vector<Event>{failure(164, 19)}));
}

TEST_F(PromptPlay, APhraseWithAMissingPromptIsNotStarted) {
    connect(3);
    for (int n : {19, 85}) put_prompt(1, n);  // 136 and 129 are missing
    process_ppt_msg(3, prompt_command(19, {0, 1, 0, 0}, 1));
    EXPECT_EQ(take_events(), (std::vector<Event>{failure(166, 19), failure(164, 19)}));
    EXPECT_EQ(vsf_chan[3].num, 0);
    EXPECT_EQ(vsf_chan[3].link_cnt, 0);
    EXPECT_EQ(vsf_chan[3].state, app::kStateIdle);
    EXPECT_TRUE(speech().empty());

    // Refused commands and refusing builders end the same way, whatever prompts exist.
    put_prompt(1, 128);
    for (const auto& [command, p] : std::vector<std::pair<Bytes, std::uint16_t>>{
             {Bytes{160, 0, 1, 0, 10}, 10}, {prompt_command(19, {0, 1}, 1), 19}, {prompt_command(133, {0xD0}, 1), 133}}) {
        process_ppt_msg(3, command);
        EXPECT_EQ(take_events(), (std::vector<Event>{failure(166, p), failure(164, p)})) << p;
        EXPECT_EQ(vsf_chan[3].num, 0);
    }
    // A position phrase in a nation without it ends with 164 alone.
    set_nation(2, "AR0100_001");
    process_ppt_msg(3, prompt_command(177, {5}, 2));
    EXPECT_EQ(take_events(), (std::vector<Event>{failure(164, 177)}));
}

TEST_F(PromptPlay, NoConnectionMeansNoPlayAndNoEvent) {
    put_prompt(1, 10);
    process_ppt_msg(4, prompt_command(10, {}, 1));
    EXPECT_TRUE(logged("F> dsp[4] is not ready to play prompt message\r\n"));
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(vsf_chan[4].num, 0);
    process_ppt_msg(8, prompt_command(10, {}, 1));
    process_ppt_msg(-1, prompt_command(10, {}, 1));
    EXPECT_TRUE(take_events().empty());
}

TEST_F(PromptPlay, TraceNamesTheChannelAndPrompt) {
    connect(5);
    put_prompt(1, 10);
    tr_bt_Flag = 1;
    process_ppt_msg(5, prompt_command(10, {}, 1));
    tr_bt_Flag = 0;
    EXPECT_TRUE(logged("process_ppt_msg ( ch(5), ppt_num(10))\r\n"));
    wait_played(5);
}

TEST_F(PromptPlay, PlayAllQueuesTheFirst255PromptsInOrder) {
    connect(6);
    // 300 of them (7, 57, ... 307 are missing); the first long enough to be playing still.
    for (int n = 1; n <= 314; ++n)
        if (n % 50 != 7) put_prompt(3, n, n == 1 ? 60000 : 1);
    put_file("/mnt/nand1/msg/3/315.ppt", {1});
    ppt_PLAY_ALL(6, 3, 241);
    std::vector<std::uint16_t> want;
    for (int n = 1; want.size() < 255; ++n)
        if (n % 50 != 7) want.push_back(static_cast<std::uint16_t>(n));
    EXPECT_EQ(locked(6, [](VsfChan& c) { return std::vector<std::uint16_t>(c.link, c.link + c.link_cnt); }), want);
    EXPECT_EQ(locked(6, [](VsfChan& c) { return c.num; }), 241);
    play_stop(6, Bytes{164, 0, 3, 17, 0, 241});
    take_events();

    ppt_PLAY_ALL(6, 2, 241);  // nothing in set 2: 166 alone
    EXPECT_EQ(take_events(), (std::vector<Event>{failure(166, 241)}));
    EXPECT_EQ(vsf_chan[6].num, 0);
}

// Prompt 241 without a parameter part plays every prompt of the set its low byte names.
TEST_F(PromptPlay, PlayAllIsTheCommandWithoutParameters) {
    connect(6);
    const Bytes five = put_prompt(241, 5), nine = put_prompt(241, 9);
    process_ppt_msg(6, Bytes{160, 0, 2, 0, 241});
    wait_played(6);
    EXPECT_TRUE(heard_in_order(played(), {five, nine}));
    EXPECT_EQ(take_events(), (std::vector<Event>{failure(164, 241)}));
}

// Command 2: a channel the call server sees free (1) is forced idle here; the reply says which
// channels are idle, or repeats what the call server said of a busy one.
TEST_F(PromptPlay, ChannelStateForcesFreeChannelsIdle) {
    connect(0);
    put_prompt(1, 10, 60000);
    process_ppt_msg(0, prompt_command(10, {}, 1));
    ASSERT_EQ(vsf_chan[0].state, app::kStatePlay);
    EXPECT_EQ(app::led_bits_now() & kLedPlay, 0u);  // the LEDs light with a cleared bit
    take_events();

    const std::uint8_t busy[] = {2, 2};
    process_channel_state(sizeof busy, busy);
    EXPECT_EQ(take_events(), (std::vector<Event>{{2, {2, 1, 0, 0, 0, 0, 0, 0}}}));
    EXPECT_EQ(vsf_chan[0].state, app::kStatePlay);

    vsf_chan[3].state = app::kStateRecord;  // as a recording leaves it
    const std::uint8_t free_all[] = {1, 2, 9, 1, 1, 1, 1, 1, 1, 1};
    process_channel_state(sizeof free_all, free_all);
    EXPECT_EQ(take_events(), (std::vector<Event>{{2, {1, 1, 1, 1, 1, 1, 1, 1}}}));
    EXPECT_EQ(vsf_chan[0].state, app::kStateIdle);
    EXPECT_EQ(vsf_chan[0].num, 0);
    EXPECT_EQ(vsf_chan[3].state, app::kStateIdle);
    EXPECT_TRUE(app::feeder_finished(0));
    EXPECT_NE(app::led_bits_now() & kLedPlay, 0u);

    process_channel_state(0, nullptr);
    EXPECT_EQ(take_events(), (std::vector<Event>{{2, Bytes(8, 0)}}));
}

// The sample prompt set as provisioning lays it: the board says "you have twenty-one new
// messages", and every prompt the default grammar's phrases use has words of its own.
TEST_F(PromptPlay, SampleSetSpeaksTheCountPhrase) {
    std::string error;
    ASSERT_TRUE(platform::provision_prompt_sets(&error)) << error;
    check_pptdir_2nd();
    check_ppt_versions();
    connect(7);
    process_ppt_msg(7, prompt_command(19, {0, 21, 0, 0}, 1));
    std::vector<Bytes> files;
    for (int n : {19, 104, 85, 136, 130}) files.push_back(file("/mnt/nand1/msg/1/" + std::to_string(n) + ".ppt"));
    wait_played(7);
    EXPECT_TRUE(heard_in_order(played(), files));
}

}  // namespace
