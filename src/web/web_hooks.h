// What the web server needs of the application core and the voice-mail engine, which sit
// above it. The application installs the real calls at start-up; a null member keeps the
// default named beside it. Unit tests install fakes.
#pragma once

#include <cstdint>

struct WebBoardHooks {
    // The nation code (0x1FFF selects mu-law for stored voice). Default 0x1FFF.
    std::uint16_t (*nation)();
    // Sends an event of a channel to the call server; the send result. Default: nothing, -1.
    int (*send_event)(int channel, int event, const std::uint8_t* payload, int length);
    // Builds the greeting export pack /home/http/<name>; 1 success, 2 no greetings, 3 no
    // space, else failure. Default: the board's exporter (VSF_SystemGreetingDlProcess).
    int (*export_greeting_pack)(const char* name);
    // Marks the nation of prompt set 1..3 unknown after its prompts were removed. Default none.
    void (*forget_prompt_nation)(int set);
    // The up-time text, the prompt version and language of set 0..2 (into 200 bytes).
    // Defaults: empty, "NO PROMPT", "N/A".
    void (*uptime)(char* out);
    void (*prompt_version)(int set, char* out);
    void (*language_type)(int set, char* out);
    // The software revision text. Default: the program's own version and build time.
    void (*software_revision)(char* out);
    // Restarts the board with a cause; does not return on the board. Default: the platform's
    // restart. Callers end what they were doing should a test's stand-in return.
    void (*reset_gw)(const char* cause);
    // Sends the versions of the three prompt sets to the call server after a prompt import.
    // Default: nothing.
    void (*send_prompt_versions)();
};
void install_web_board_hooks(const WebBoardHooks& hooks);
const WebBoardHooks& web_board_hooks();
