// What the application core takes from the folders above it (voice-mail engine, delivery, web,
// console): command handlers, start-up steps and channel queries. The board's main installs them; a member left null is a step that does
// nothing, a query that answers "idle", and a command code that is ignored with one log line.
#pragma once

#include <cstdint>
#include <span>

namespace app {

// One call-server command as the dispatcher hands it on.
struct Command {
    int channel = 0;
    std::span<const std::uint8_t> command;  // the message from its code byte on
    std::span<const std::uint8_t> payload;  // what was received of the payload
    std::uint16_t length = 0;               // payload bytes usable (declared, cut to received)
    std::uint8_t slot = 0;                  // the message's slot byte
};
using CommandHandler = void (*)(const Command&);

// Installs the handler of a table code (one the table lists for an upper folder); false for a
// code the table has no such entry for. Null removes it.
bool install_command_handler(int code, CommandHandler handler);

// Prompt-set versions as the prompt store reads them.
struct PromptVersions {
    char text[3][32] = {};
    std::uint16_t ncode[3] = {};
};

struct Extensions {
    // Start-up steps, in the order main runs them.
    void (*console_start)() = nullptr;      // console lines and maintenance thread
    void (*prompt_dirs)() = nullptr;        // factory and working prompt directories
    void (*web_start)() = nullptr;          // web server thread
    void (*delivery_start)() = nullptr;     // FTP upload and mail threads
    void (*reset_upper_state)() = nullptr;  // channel records, mail and upload slots
    // Slot queries and the prompt store.
    int (*mail_slot_state)(int slot) = nullptr;   // 0 free
    int (*upload_slot_state)(int slot) = nullptr; // 0 free
    void (*read_prompt_versions)(PromptVersions* out) = nullptr;
    void (*mem_full_led)() = nullptr;  // lights the memory-full LED when the drives are nearly full
    // Download threads of the download order.
    void (*ftp_app_download)() = nullptr;
    void (*ftp_prompt_download)() = nullptr;
    void (*tftp_download)() = nullptr;
};
void install_extensions(const Extensions&);
const Extensions& extensions();

}  // namespace app
