#include "vapi/t38_switchover.h"

#include <gtest/gtest.h>

#include <cstring>

#include "vapi/vapi_board.h"

namespace {

std::vector<std::uint16_t> codes(const std::vector<sim::DspCommand>& log) {
    std::vector<std::uint16_t> out;
    for (const auto& c : log) out.push_back(c.function_code);
    return out;
}

class T38 : public test::VapiBoard {
protected:
    vapi::FoipDefaults* fax_channel(std::uint32_t connection_id, std::uint16_t dsp_channel) {
        emu.state_next_channel(dsp_channel);
        EXPECT_EQ(VAPI_CreateConnection(0, connection_id, vapi::kChannelTypeFoip, dsp_channel, 0, nullptr, 0), 0);
        emu.clear_commands();
        vapi::ChannelRecord* ch = DMGR_GetConnection(connection_id);
        return ch != nullptr ? static_cast<vapi::FoipDefaults*>(ch->parameters) : nullptr;
    }
    // Options equal to what a fax block holds.
    static vapi::T38Options same_as(const vapi::FoipDefaults& f) {
        vapi::T38Options t{};
        std::memcpy(t.fax_options, f.fax_options, sizeof f.fax_options);
        t.fax_level = f.fax_level;
        return t;
    }
};

TEST_F(T38, OptionsOnAVoiceConnectionAreStoredWithoutACommand) {
    connect(1, 2);
    auto* voip = static_cast<vapi::VoipDefaults*>(DMGR_GetConnection(1)->parameters);
    vapi::T38Options t{};
    t.fax_options[0] = 2;
    t.fax_options[8] = 5;
    t.fax_level = 9;
    t.auto_switch = 1;
    t.switch_events = 0x21;
    ASSERT_EQ(VAPI_ConfigureT38Options(1, &t, nullptr), 0);
    EXPECT_EQ(voip->fax_options[0], 2);
    EXPECT_EQ(voip->fax_options[8], 5);
    EXPECT_EQ(voip->fax_level, 9);
    EXPECT_EQ(voip->t38_auto_switch, 1);
    EXPECT_EQ(voip->t38_switch_events, 0x21);

    // Kept options: only the automatic switch changes.
    t.keep = 1;
    t.fax_level = 3;
    t.auto_switch = 0;
    ASSERT_EQ(VAPI_ConfigureT38Options(1, &t, nullptr), 0);
    EXPECT_EQ(voip->fax_level, 9);
    EXPECT_EQ(voip->t38_auto_switch, 0);
    EXPECT_TRUE(emu.commands().empty());
}

TEST_F(T38, OptionsOnAFaxChannelSendOnlyWhatChanged) {
    vapi::FoipDefaults* f = fax_channel(9, 4);
    ASSERT_NE(f, nullptr);
    struct Case {
        const char* name;
        void (*change)(vapi::T38Options&);
        std::vector<std::uint16_t> sent;
    };
    const Case cases[] = {
        {"nothing changed", [](vapi::T38Options&) {}, {}},
        {"kept", [](vapi::T38Options& t) { t.keep = 1; t.fax_level ^= 1; t.fax_options[0] ^= 1; }, {}},
        {"level", [](vapi::T38Options& t) { t.fax_level ^= 1; }, {0x8026}},
        {"options", [](vapi::T38Options& t) { t.fax_options[5] ^= 1; }, {0x8003}},
        {"both", [](vapi::T38Options& t) { t.fax_options[6] ^= 1; t.fax_level ^= 2; }, {0x8003, 0x8026}},
    };
    for (const Case& c : cases) {
        emu.clear_commands();
        vapi::T38Options t = same_as(*f);
        c.change(t);
        ASSERT_EQ(VAPI_ConfigureT38Options(9, &t, nullptr), 0) << c.name;
        EXPECT_EQ(codes(emu.commands()), c.sent) << c.name;
        if (t.keep == 0) {
            EXPECT_EQ(f->fax_level, t.fax_level) << c.name;
            EXPECT_EQ(std::memcmp(f->fax_options, t.fax_options, sizeof f->fax_options), 0) << c.name;
        }
    }
    // A refused option command leaves the level unsent.
    emu.clear_commands();
    emu.set_behaviour(0x8003, {.status = 5});
    vapi::T38Options t = same_as(*f);
    t.fax_options[5] ^= 1;
    t.fax_level ^= 1;
    EXPECT_EQ(VAPI_ConfigureT38Options(9, &t, nullptr), -5);
    EXPECT_EQ(codes(emu.commands()), (std::vector<std::uint16_t>{0x8003}));
}

TEST_F(T38, OptionRefusalsAtTheEntryPoint) {
    connect(1, 2);
    vapi::T38Options t{};
    EXPECT_EQ(VAPI_ConfigureT38Options(1, nullptr, nullptr), vapi::kStatusNullPointer);
    EXPECT_EQ(VAPI_ConfigureT38Options(5, &t, nullptr), vapi::kStatusInvalidConnection);
    EXPECT_TRUE(emu.commands().empty());
}

}  // namespace
