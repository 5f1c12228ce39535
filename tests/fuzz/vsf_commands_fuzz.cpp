// The voice-mail engine's call-server commands as the dispatcher hands them on: the prompt
// command 160, the play and stop commands with their element walks, the delete and store
// commands (2, 33, 34, 46, 165, 171, 172) and the element reads of the record commands,
// on a scratch board with a few messages and greetings stored. Input: handler selector,
// channel, then the command from its code byte (exact size, so a read past it is caught).
// No channel is ever voice-connected, so a play ends before a feeder starts; the record
// commands' DSP step is left out and only their element reads run. Command 177 reads its two
// stations with the element reader 171 uses, then scans the whole store (thousands of opens a
// run), so it is left to the unit tests.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/board_control.h"
#include "app/voice_channel.h"
#include "app/voice_connect.h"
#include "platform/provision.h"
#include "platform/root.h"
#include "vsf/command_fields.h"
#include "vsf/free_space.h"
#include "vsf/greeting_commands.h"
#include "vsf/message_header.h"
#include "vsf/message_store.h"
#include "vsf/play_record.h"
#include "vsf/prompt_command.h"
#include "vsf/voice_engine.h"
#include "tests/fuzz/fuzz_board.h"

namespace {

struct Restarted : std::runtime_error {
    Restarted() : std::runtime_error("restart") {}
};

// The store every run starts from: messages on two drives (one with a preamble), greetings
// of the renumbering pairs, and the older stores' messages.
void lay_out_store() {
    using fuzz_board::message;
    using fuzz_board::write_file;
    write_file("/mnt/nand21/1.usr", message("201", "/mnt/nand21/1.pre"));
    write_file("/mnt/nand21/1.pre", std::vector<std::uint8_t>(160, 0xD5));
    write_file("/mnt/nand22/2.usr", message("0202", "empty"));
    write_file("/mnt/nand1/stg/1_21.sys", std::vector<std::uint8_t>(160, 0xD5));
    write_file("/mnt/nand1/stg/2_72.sys", std::vector<std::uint8_t>(160, 0xD5));
    write_file("/mnt/nand1/msg/7.usr", message("201", "empty"));
    write_file("/mnt/nand2/8.usr", message("201", "empty"));
}

bool setup() {
    fuzz_board::scratch_root();
    {
        std::ofstream conf(platform::sim_path("board.conf"), std::ios::app);
        for (const char* d : {"/mnt/nand1/stg", "/mnt/nand21", "/mnt/nand22", "/mnt/nand31", "/mnt/nand32"})
            conf << "\nfree_kb:" << d << " = 1000000";
        conf << "\n";
    }
    app::set_sleeper([](unsigned) {});
    app::set_restart_hook([](const char*) { throw Restarted(); });
    g_oboard_type = 1;
    vsf::install_voice_engine();
    vsf::reset_channel_records();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool once = setup();
    (void)once;
    if (size < 2) return 0;
    const int which = data[0];
    const int channel = static_cast<int>(data[1] % 10) - 1;  // -1 and 8 are out of range
    const std::vector<std::uint8_t> in(data + 2, data + size);  // exact size
    const vsf::CommandBytes command(in);
    const vsf::CommandBytes payload = vsf::command_payload(command);
    const int length = static_cast<int>(payload.size());

    lay_out_store();
    // A channel the DSP has a connection for, but never voice-connected: plays open their
    // file and end at once without a feeder.
    if (app::valid_voice_channel(channel)) g_uiConId[channel] = channel;
    try {
        switch (which % 16) {
            case 0: process_ppt_msg(channel, command); break;
            case 1: play_start(channel, command); break;
            case 2: moh_play_start(channel, command); break;
            case 3: play_stop(channel, command); break;
            case 4: record_stop(channel, command); break;
            case 5: preamble_record_stop(channel, command); break;
            case 6: delete_msg(channel, command); break;
            case 7: kolb_change_msg_info(channel, command); break;
            case 8: process_channel_state(length, payload.data()); break;
            case 9:
                check_2277_compatibility(command);
                check_system_greeting(channel);
                mem_full_check(channel);
                break;
            case 10: check_message_exist(channel, command); break;
            case 11: kolb_jw_specific(payload, length); break;
            case 12: kolb_delete_vp_msg(channel, command, length); break;
            default: {
                // The record commands up to their DSP step: the element reads and the memory check.
                std::uint8_t type = 0, set = 0, status = 0;
                get_msg_type_lang(command, &type, &set);
                if (app::valid_voice_channel(channel)) {
                    memory_check(channel, &status, type);
                    set_channel_record_info(channel, command);
                }
                break;
            }
        }
    } catch (const Restarted&) {
    }
    vsf::reset_channel_records();
    return 0;
}
