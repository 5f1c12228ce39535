// What the console's commands reach in parts of the board that sit beside the application
// core (the DSP pass-through and trace glue, the voice path, the prompt command, the upload
// client). The board's main installs them; a member left null keeps the default named beside it.
#pragma once

#include <atomic>
#include <cstdint>

namespace mnt {

struct ConsoleBoardHooks {
    // The voice-processor library's log threshold for every module. Default: the library's
    // UT_SetDebugLevel.
    void (*set_dbgmode)(int module, int level) = nullptr;
    // The DSP gain words the connection gain commands carry. Default: the application core's
    // g_usTxGain and g_usRxGain.
    std::atomic<std::int16_t>* tx_gain = nullptr;
    std::atomic<std::int16_t>* rx_gain = nullptr;
    // The upload client's trace switch. Default: a switch of the console's own.
    std::atomic<std::uint8_t>* upload_trace = nullptr;
    // The voice test's calls: a timeslot-attribute command and a prompt command for a channel.
    // Default: that step is left out.
    void (*ptt_attribute)(int channel, const std::uint8_t* command, int length) = nullptr;
    void (*prompt_command)(int channel, const std::uint8_t* command, int length) = nullptr;
};
void install_console_board_hooks(const ConsoleBoardHooks& hooks);
const ConsoleBoardHooks& console_board_hooks();

// The voice-mail engine's deletes the store commands call. A member left null keeps the
// plain file work named beside it.
struct ConsoleStoreHooks {
    // 1 removed, 0 missing or not removed. Default: opened first, then removed.
    int (*remove_file)(const char* board_path) = nullptr;
    // Every message and preamble of the four message drives. Default: every file but the
    // greeting-style ".sys" ones removed from each drive, then the memory-full LED off.
    void (*delete_all_usr_msg)() = nullptr;
    // Every greeting 1 to 100 of a set (1 to 3). Default: each that exists removed.
    void (*kolb_rm_sg_msgs)(int set) = nullptr;
    // Every greeting of the three sets, the memory-full LED off, the presence of each set
    // reported. Default: kolb_rm_sg_msgs of each set, the LED off, the three reports.
    void (*kolb_delete_all_sg)() = nullptr;
    // The greeting presence of one set to the call server. Default: nothing is sent.
    void (*web_check_system_greeting)(int set) = nullptr;
};
void install_console_store_hooks(const ConsoleStoreHooks& hooks);
const ConsoleStoreHooks& console_store_hooks();

}  // namespace mnt

// Switches the console sets that nothing else in the board owns.
extern std::atomic<std::uint8_t> g_MultiCmd;
