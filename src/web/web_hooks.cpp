#include "web/web_hooks.h"

#include <cstdio>
#include <cstring>

#include "platform/restart.h"
#include "web/web_trace.h"
#include "web/page_subst.h"
#include "web/voice_import.h"

std::atomic<std::uint8_t> tr3_Flag{0};

namespace {

std::uint16_t default_nation() { return 0x1FFF; }
int default_send_event(int, int, const std::uint8_t*, int) { return -1; }
void default_forget(int) {}
void default_uptime(char* out) { out[0] = '\0'; }
void default_prompt_version(int, char* out) { std::snprintf(out, kSubstValueSize, "NO PROMPT"); }
void default_language(int, char* out) { std::snprintf(out, kSubstValueSize, "N/A"); }
void default_revision(char* out) { std::snprintf(out, kSubstValueSize, "%s - %s, %s", "1.0Fd", __TIME__, __DATE__); }
[[noreturn]] void default_reset(const char* cause) { platform::restart(cause); }
void default_prompt_versions() {}

const WebBoardHooks kDefaults{default_nation,         default_send_event, VSF_SystemGreetingDlProcess,
                              default_forget,         default_uptime,     default_prompt_version,
                              default_language,       default_revision,   default_reset,
                              default_prompt_versions};
WebBoardHooks g_hooks = kDefaults;

template <typename T>
void take(T& slot, T given, T fallback) {
    slot = given ? given : fallback;
}

}  // namespace

void install_web_board_hooks(const WebBoardHooks& h) {
    take(g_hooks.nation, h.nation, kDefaults.nation);
    take(g_hooks.send_event, h.send_event, kDefaults.send_event);
    take(g_hooks.export_greeting_pack, h.export_greeting_pack, kDefaults.export_greeting_pack);
    take(g_hooks.forget_prompt_nation, h.forget_prompt_nation, kDefaults.forget_prompt_nation);
    take(g_hooks.uptime, h.uptime, kDefaults.uptime);
    take(g_hooks.prompt_version, h.prompt_version, kDefaults.prompt_version);
    take(g_hooks.language_type, h.language_type, kDefaults.language_type);
    take(g_hooks.software_revision, h.software_revision, kDefaults.software_revision);
    take(g_hooks.reset_gw, h.reset_gw, kDefaults.reset_gw);
    take(g_hooks.send_prompt_versions, h.send_prompt_versions, kDefaults.send_prompt_versions);
}

const WebBoardHooks& web_board_hooks() { return g_hooks; }
