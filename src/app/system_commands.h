// System commands of the call server that concern the board itself: status (0), restart with
// network settings (1), LED flash (4), board attributes with nation and clock (7) and the
// download order (8); the status and prompt-version messages; the DiffServ settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern char FTP_ROM_FILENAME[8];  // image code of the FTP download ("73Q", "48J")

namespace app {

inline constexpr std::size_t kStatusPayload = 72;
inline constexpr std::size_t kPromptVersionsPayload = 26;
// The boot environment's server address in fixed mode, and the fixed-mode fallbacks.
inline constexpr const char* kFixedServerAddress = "192.168.123.29";
inline constexpr const char* kFallbackAddress = "10.10.10.246";
inline constexpr const char* kFallbackGateway = "10.10.10.1";
inline constexpr const char* kFallbackNetmask = "255.255.255.0";

std::vector<std::uint8_t> status_payload();
// Element 0F with the versions of the three prompt sets (26 bytes).
std::vector<std::uint8_t> prompt_versions_element();
// True when a download order's file name may become a path and an FTP argument.
bool upgrade_file_name_ok(const std::string& name);

}  // namespace app

void send_vstatus_msg();
void send_prompt_version_event();
[[noreturn]] void cmd_restart(int channel, const std::uint8_t* payload, int length);
void process_led_flash(std::uint8_t flag);
void set_board_attributes(const std::uint8_t* payload, int length);
void setSystemTime(const std::uint8_t* t);
void set_systemUptime(const std::uint8_t* t);
void config_upgrade(const std::uint8_t* payload, int length, int commit);
void _InitializeDiffServParam();
void SetDiffServCodePointAll(std::uint8_t code_point);
int Send_CabinetCheck_Msg(int length, const std::uint8_t* data);
