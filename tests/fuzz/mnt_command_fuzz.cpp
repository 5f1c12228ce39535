// The console's command parsing: bytes typed into the line editor as at the main prompt, each
// finished line's first word looked up in the command table and its words read by the
// commands' parsers (trace switches, gain word, network selector and address, log level,
// numbers, option search, memory widths, addresses and counts, shell lines, fault-log words,
// ping options, user-data trace words, store paths).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "mnt/command_loop.h"
#include "mnt/memory_commands.h"
#include "mnt/network_commands.h"
#include "mnt/status_commands.h"
#include "mnt/store_commands.h"
#include "mnt/system_commands.h"
#include "sys/line/line_editor.h"
#include "sys/text_numbers.h"

namespace {

class NullEcho : public line::EchoSink {
public:
    void put(char) override {}
    void puts(const char*, int len) override {
        if (len < 0) __builtin_trap();
    }
};

void judge(ParArgs* rec) {
    if (rec->argc <= 0) return;
    char* first = rec->argv[0];
    for (char* p = first; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    (void)mnt::find_console_command(first);
    const mnt::TraceRequest t = mnt::parse_trace(*rec);
    if (t.valid && rec->argc < 2) __builtin_trap();
    const std::uint16_t g = mnt::gain_word(rec->argv[2]);
    if (rec->argv[2][0] == 0 && g != 0xFFFF) __builtin_trap();
    const char* key = mnt::ns_key(rec->argv[1]);
    if (key && std::strncmp(key, "IF0IP", 5) != 0) __builtin_trap();
    const int level = mnt::dbg_level(*rec);
    if (level < 0 || level > 7) __builtin_trap();
    (void)mnt::uart_check_ipaddr(rec->argv[rec->argc - 1]);
    (void)char2num(rec->argv[1]);
    for (const char* opt : {"-n", "-c", "-i", "-w"}) {
        const char* at = mnt::mnt_getargline(rec, opt);
        if (at && std::strncmp(at, opt, 2) != 0) __builtin_trap();
    }
    (void)mnt::uart_check_vlanid(rec->argv[1]);
    (void)mnt::uart_check_ptag(rec->argv[1]);
    if (mnt::mnt_GetAIpLength(rec->argv[1]) > 3) __builtin_trap();

    const int width = mnt::memory_width(rec->argv[0]);
    if (width != 0 && width != 1 && width != 2 && width != 4) __builtin_trap();
    if (rec->argc >= 2) {
        const mnt::DumpRequest d = mnt::parse_dump(*rec);
        if (d.width != 0 && (d.units == 0 || d.address % static_cast<std::uint32_t>(d.width) != 0 || d.page_lines < 0))
            __builtin_trap();
    }
    (void)mnt::memory_number(rec->argv[rec->argc - 1], false);

    const mnt::ShellLine s = mnt::parse_shell_line(*rec);
    if ((s.kind == mnt::ShellKind::kUsage) != (rec->argc < 2)) __builtin_trap();
    if (s.kind == mnt::ShellKind::kProcSys && s.b.rfind("/proc/sys/", 0) != 0) __builtin_trap();
    if (mnt::df_text(rec->line).size() > mnt::kDfTextMax) __builtin_trap();
    (void)mnt::parse_log(*rec);

    const mnt::PingRequest p = mnt::parse_ping(*rec);
    if (p.valid && p.typed[0] == '-') __builtin_trap();
    const mnt::UdRequest u = mnt::parse_ud(*rec);
    if (u.kind == mnt::UdRequest::kSpu && !u.error && (u.port > 8 || u.value > 1)) __builtin_trap();
    if (u.direction > 1) __builtin_trap();

    (void)mnt::cat_as_text(rec->argv[1]);
    if (mnt::removable_path(rec->argv[1]) && std::strlen(rec->argv[1]) < 4) __builtin_trap();
    (void)mnt::listable_dir(rec->argv[1]);
    (void)mnt::is_password_key(rec->argv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ParHistory hist;
    static bool made = par_init(&hist, kMntPrompt, 10) == 0;
    if (!made) return 0;
    ParArgs rec;
    NullEcho echo;
    // One editor a line, as the console's line reader makes one for each line it reads.
    std::optional<line::LineEditor> editor;
    editor.emplace(&rec, false, false, &hist, &echo);
    for (std::size_t i = 0; i < size; ++i) {
        if (editor->feed(data[i]) == line::LineEditor::kMore) continue;
        judge(&rec);
        editor.emplace(&rec, false, false, &hist, &echo);
    }
    return 0;
}
