/*
 * Turns a prompt command into a list of prompt numbers on a voice channel and starts playing it.
 * process_ppt_msg turns away a channel that is not ready or is already playing, then
 * plan_prompt_command parses the bytes and picks a builder without being given the channel. The
 * plan goes either to finish_phrase, which copies the phrase into link / link_cnt, or to
 * ppt_PLAY_ALL, which fills the same list from the files it finds. Both start the play at link[0],
 * and both reset the channel and report a failure when the list is empty.
 */
#include "vsf/prompt_command.h"

#include <fcntl.h>

#include <algorithm>
#include <array>

#include "app/app_state.h"
#include "app/pass_through.h"
#include "app/voice_channel.h"
#include "app/zolan_msg.h"
#include "platform/bytes.h"
#include "sys/logger.h"
#include "sys/vm_file.h"
#include "vsf/channel_record.h"
#include "vsf/dispatch_table.h"
#include "vsf/link_navigation.h"
#include "vsf/message_store.h"
#include "vsf/play_record.h"
#include "vsf/prompt_sets.h"

namespace vsf {
namespace {

constexpr std::size_t kPromptAt = 3;
constexpr std::size_t kParamsAt = 5;

// The demonstration prompts: a fixed phrase of another builder, always in set 1.
struct Demonstration {
    // The number matched against the command; the builder is handed as_prompt in its place.
    std::uint16_t prompt;
    std::uint16_t as_prompt;
    PhraseBuilder build;
    std::array<std::uint8_t, 7> params;  // the set byte 1 last
    // How many leading bytes of params the builder receives, and its length argument too: the row
    // for 244 passes all seven, six parameter bytes and the set byte.
    std::uint16_t length;
};
const Demonstration kDemonstrations[] = {
    {244, 19, ppt_YOU_HAVE, {0, 5, 0, 4, 0, 3, 1}, 7},
    {245, 264, ppt_PRESS_X, {9, 1}, 1},
    {246, 269, ppt_VERTICAL_NEW_269, {0x49, 1}, 2},
    {247, 292, ppt_VERTICAL_NEW_269, {0x12, 0x34, 0x56, 0x78, 1}, 5},
    {248, 297, ppt_VERTICAL_NEW_297, {23, 59, 1, 31, 1}, 5},
    {249, 309, ppt_VERTICAL_NEW_309, {0, 9, 12, 18, 1}, 5},
};
constexpr std::uint8_t kDemonstrationSet = 1;

// The number goes out high byte first: prompt 300 gives the payload 17, 1, 44.
void send_failure(int channel, std::uint8_t code, std::uint16_t number) {
    const std::uint8_t payload[3] = {kPromptMessageType, static_cast<std::uint8_t>(number >> 8),
                                     static_cast<std::uint8_t>(number)};
    send_event_to_pelx(channel, code, sizeof payload, payload);
}

}  // namespace

bool read_prompt_command(std::span<const std::uint8_t> command, PromptCommand* out) {
    PromptCommand c;
    if (command.size() >= kPromptAt) c.length = bytes::get_be16(command, 1);
    // Bytes that did not arrive read as 0, so a command cut short still yields a number for the
    // failure events.
    const auto at = [&](std::size_t i) -> std::uint8_t { return i < command.size() ? command[i] : 0; };
    c.prompt = static_cast<std::uint16_t>(at(kPromptAt) << 8 | at(kPromptAt + 1));
    // The set byte is the command's last (with L = 2 the prompt number's low byte): a length
    // without a whole prompt number, or one that runs past what arrived, names no set.
    const bool ok = command.size() >= kPromptAt && c.length >= kMinPromptLength &&
                    command.size() >= kPromptCommandHead + c.length;
    if (ok) {
        // With L = 4 the command takes 7 bytes: the set is byte 6 and params covers bytes 5 and 6,
        // so the set byte is also the last of params. With L = 2 params is empty. It is a view
        // into the caller's bytes, which must outlive it.
        c.set = command[kPromptCommandHead + c.length - 1];
        c.params = command.subspan(kParamsAt, c.length - 2u);
    }
    if (out) *out = c;
    return ok;
}

PromptPlan plan_prompt_command(std::span<const std::uint8_t> command, std::uint8_t (*nation_of)(int set)) {
    PromptPlan plan;
    PromptCommand c;
    if (!read_prompt_command(command, &c)) {
        // The set stays 0 here; finish_phrase answers this plan with the failure events alone.
        plan.phrase = PhraseOutcome{PhraseOutcome::Kind::kReject, {}, c.prompt};
        return plan;
    }
    // Searched before route_prompt, so these numbers never reach the dispatch table, and the
    // command's own set and parameters are ignored.
    for (const Demonstration& d : kDemonstrations) {
        if (d.prompt != c.prompt) continue;
        plan.set = kDemonstrationSet;
        plan.builder = "demonstration";
        PhraseArgs args{nation_of(kDemonstrationSet), d.as_prompt, std::span(d.params).first(d.length), d.length};
        plan.phrase = d.build(args);
        return plan;
    }
    const auto length = static_cast<std::uint16_t>(c.length - 2);
    const int nation_id = nation_of(c.set);
    const PromptRoute route = route_prompt(c.prompt, nation_id, length);
    plan.set = c.set;
    plan.builder = route.name;
    // Refuse before building: the builders read their fixed bytes whatever the length says.
    // The set byte is no parameter byte.
    const std::size_t parameter_bytes = length > 0 ? length - 1u : 0u;
    // With L = 4, length is 2 and one parameter byte remains, so a route that needs two is
    // refused. With L = 2, length is 0, and the test above keeps the subtraction from wrapping to
    // a huge count.
    if (route.fixed_bytes_for(nation_id) > parameter_bytes) {
        plan.phrase = PhraseOutcome{PhraseOutcome::Kind::kReject, {}, c.prompt};
    } else if (!route.build) {
        plan.play_all = true;
        plan.phrase.number = c.prompt;
    } else {
        plan.phrase = route.build(PhraseArgs{nation_id, c.prompt, c.params, length});
    }
    return plan;
}

void finish_phrase(int channel, std::uint8_t set, const PhraseOutcome& phrase) {
    if (!app::valid_voice_channel(channel)) return;
    VsfChan& ch = vsf_chan[channel];
    // A phrase of this kind reports only the end of a play: no 166, and the channel's prompt list
    // is left as it was.
    if (phrase.kind == PhraseOutcome::Kind::kEndOnly) {
        init_channel_flags(channel);
        send_failure(channel, kEvtPlayEnded, phrase.number);
        return;
    }
    // A phrase longer than the channel's list is cut to fit. The list must be filled before
    // check_all_ppt_exist, which is given only the channel and the set.
    const std::size_t n = std::min(phrase.prompts.size(), app::kLinkEntries);
    std::copy_n(phrase.prompts.begin(), n, ch.link);
    ch.link_cnt = static_cast<std::uint16_t>(n);
    // An empty phrase has nothing to start: it fails as a missing prompt does.
    if (phrase.kind == PhraseOutcome::Kind::kPlay && n > 0 && check_all_ppt_exist(channel, set) == 1) {
        // Events for this play are to carry the phrase's number, while the play itself starts from
        // the first list entry.
        ch.num = phrase.number;
        set_channel_flag_to_play(channel, kPromptMessageType, set, ch.link[0]);
        return;
    }
    init_channel_flags(channel);
    send_failure(channel, kEvtCannotPlay, phrase.number);
    send_failure(channel, kEvtPlayEnded, phrase.number);
}

}  // namespace vsf

using namespace vsf;

void process_ppt_msg(int channel, std::span<const std::uint8_t> command) {
    if (!app::valid_voice_channel(channel)) return;
    // This refusal and the next one only log: no event is sent and the channel is left alone, so a
    // running play goes on undisturbed.
    if (g_uiConId[channel].load() < 0) {
        mt_printf("F> dsp[%d] is not ready to play prompt message\r\n", channel);
        return;
    }
    if (app::running_play_number(channel) != 0) {
        mt_printf("process_ppt_msg is now working \r\n");
        return;
    }
    PromptCommand c;
    // Read here only for the trace line, so the result is ignored; the plan parses the command
    // again and does the refusing.
    read_prompt_command(command, &c);
    if (tr_bt_Flag.load()) mt_printf("process_ppt_msg ( ch(%d), ppt_num(%d))\r\n", channel, c.prompt);
    const PromptPlan plan = plan_prompt_command(command, get_nation_id);
    if (plan.play_all) ppt_PLAY_ALL(channel, plan.set, plan.phrase.number);
    else finish_phrase(channel, plan.set, plan.phrase);
}

void ppt_PLAY_ALL(int channel, std::uint8_t set, std::uint16_t prompt) {
    if (!app::valid_voice_channel(channel)) return;
    VsfChan& ch = vsf_chan[channel];
    std::size_t n = 0;
    for (int number = 1; number <= kLastScannedPrompt && n < app::kLinkEntries; ++number) {
        char path[kStorePath];
        prompt_path(path, set, number);
        // Opening serves as the existence test. Gaps are skipped: with files 1, 2 and 5 present
        // the list becomes 1, 2, 5.
        const int fd = VmFileOpen(path, O_RDONLY);
        if (fd < 0) continue;
        VmFileClose(fd);
        ch.link[n++] = static_cast<std::uint16_t>(number);
    }
    ch.link_cnt = static_cast<std::uint16_t>(n);
    ch.num = prompt;
    if (n > 0) {
        set_channel_flag_to_play(channel, kPromptMessageType, set, ch.link[0]);
        return;
    }
    init_channel_flags(channel);
    // Only 166 is sent here, whereas finish_phrase follows it with 164.
    send_failure(channel, kEvtCannotPlay, prompt);
}
