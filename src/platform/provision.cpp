/*
 * Fills a board root on the host with directories, default configuration, web pages, console
 * secrets and prompt sets. provision_root and provision_prompt_sets both need a root set first,
 * keep the files they find, and stop at a failure with a reason, leaving finished steps in place
 * for the next run to build on. provision_root creates the directories before the files that go
 * into them; provision_prompt_sets makes its own and can run alone. Board paths become host paths
 * through map_path and sim_path.
 */
#include "platform/provision.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/console_secrets.h"
#include "platform/journal.h"
#include "platform/root.h"
#include "platform/sim_files.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

// Board paths, mapped under the root before use. The directories of the single prompt sets below
// /mnt/nand1/ppt are absent because provision_prompt_sets creates them.
const char* const kBoardDirs[] = {
    "/home", "/home/http", "/mnt/nand1", "/mnt/nand1/msg", "/mnt/nand1/ppt", "/mnt/nand1/stg",
    "/mnt/nand21", "/mnt/nand22", "/mnt/nand31", "/mnt/nand32", "/mnt/usb", "/etc", "/tmp", "/sim",
};

// Written only when board.conf is absent, so a change here does not reach roots that already have
// one.
const char kBoardConf[] =
    "# Fixed inputs of the simulated board.\n"
    "# board_type: 0 auto-attendant board, 1 voice-mail board\n"
    "board_type = 1\n"
    "pld_version = 0x12\n"
    "service_switch = 0\n"
    "watchdog_timeout_ms = 10000\n"
    "# MAC of the board's DSP interface eth1 (locally administered)\n"
    "dsp_interface_mac = 02:00:c0:a8:65:07\n";

std::string default_bootenv() {
    std::string s = "# simulated boot environment of the board\n";
    s += std::string("ident.lan_address=") + kDefaultLanAddress + "\n";
    s += std::string("ident.lan_router=") + kDefaultLanRouter + "\n";
    s += std::string("ident.lan_netmask=") + kDefaultLanNetmask + "\n";
    s += std::string("ident.internal_address=") + kDefaultInternalAddress + "\n";
    s += std::string("ident.server_address=") + kDefaultServerAddress + "\n";
    // Locally administered addresses: never a vendor's.
    s += "ident.lan_mac=02:00:c0:a8:64:07\n";
    s += "ident.internal_mac=02:00:0a:01:01:07\n";
    s += "var.bootcmd=nboot 0x20000000 0 0x80000; bootm\n";
    s += "var.board_name=torb\n";
    s += "var.board_version=1.0\n";
    s += "var.format=stop\n";
    return s;
}

// The board's own web pages, shipped in the source tree's data/http (VMBOARD_DATA_DIR moves it).
fs::path web_pages_dir() {
    const char* env = std::getenv("VMBOARD_DATA_DIR");
    return fs::path(env && *env ? env : VMBOARD_DATA_DIR) / "http";
}

bool copy_web_pages(std::string* error) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(web_pages_dir(), ec)) {
        if (!e.is_regular_file(ec)) continue;
        const fs::path to = fs::path(map_path("/home/http")) / e.path().filename();
        // symlink_status does not follow links, so even a dangling link counts as present and is
        // not copied through.
        if (fs::exists(fs::symlink_status(to, ec))) continue;
        if (!fs::copy_file(e.path(), to, ec)) {
            if (error) *error = "cannot copy " + e.path().string() + ": " + ec.message();
            return false;
        }
    }
    return true;
}

fs::path prompt_set_dir() {
    const char* env = std::getenv("VMBOARD_PROMPT_SET_DIR");
    return fs::path(env && *env ? env : VMBOARD_PROMPT_SET_DIR);
}

constexpr const char* kPromptSets[] = {"1", "2", "3"};
// Marks a set as complete, so it must be the last file copied into a target.
constexpr const char* kPromptVersionFile = "prompt.ver";

bool copy_missing(const fs::path& from, const fs::path& to, std::string* error) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec))) return true;
    if (!fs::copy_file(from, to, ec)) {
        if (error) *error = "cannot copy " + from.string() + ": " + ec.message();
        return false;
    }
    return true;
}

bool write_if_missing(const std::string& path, const std::string& content, std::string* error) {
    std::error_code ec;
    if (fs::exists(path, ec)) return true;
    if (!write_file_atomic(path, content)) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace

bool provision_prompt_sets(std::string* error) {
    if (!has_root()) {
        if (error) *error = "no board root set";
        return false;
    }
    const fs::path from_root = prompt_set_dir();
    std::error_code ec;
    // The samples are all checked before anything is written, so that a missing set 3 does not
    // leave sets 1 and 2 laid by a call that failed.
    for (const char* set : kPromptSets) {
        const fs::path from = from_root / set;
        if (!fs::exists(from / kPromptVersionFile, ec)) {
            if (error) *error = "no sample prompt set " + from.string() + " (build the target prompt_set)";
            return false;
        }
    }
    for (const char* set : kPromptSets) {
        const fs::path from = from_root / set;
        const fs::path to = fs::path(map_path("/mnt/nand1/ppt")) / set;
        if (fs::exists(to / kPromptVersionFile, ec)) continue;
        fs::create_directories(to, ec);
        if (ec) {
            if (error) *error = "cannot create " + to.string() + ": " + ec.message();
            return false;
        }
        for (const auto& e : fs::directory_iterator(from, ec)) {
            if (!e.is_regular_file(ec) || e.path().filename() == kPromptVersionFile) continue;
            if (!copy_missing(e.path(), to / e.path().filename(), error)) return false;
        }
        // A directory that cannot be opened gives an iterator equal to the end, so the loop runs
        // zero times and ec alone tells. Without this test prompt.ver could mark an empty set
        // complete.
        if (ec) {
            if (error) *error = "cannot read " + from.string() + ": " + ec.message();
            return false;
        }
        if (!copy_missing(from / kPromptVersionFile, to / kPromptVersionFile, error)) return false;
    }
    journal("provision_prompt_sets", {{"from", from_root.string()}});
    return true;
}

bool provision_root(std::string* error) {
    if (!has_root()) {
        if (error) *error = "no board root set";
        return false;
    }
    std::error_code ec;
    for (const char* d : kBoardDirs) {
        const std::string host = map_path(d);
        // /mnt/usb may be the mounted stick (a link); leave it as it is.
        if (fs::exists(fs::symlink_status(host, ec))) continue;
        fs::create_directories(host, ec);
        if (ec) {
            if (error) *error = "cannot create " + host + ": " + ec.message();
            return false;
        }
    }
    // Needs the /sim directory from the loop above, as copy_web_pages needs /home/http.
    if (!write_if_missing(sim_path("board.conf"), kBoardConf, error)) return false;
    if (!write_if_missing(sim_path("bootenv"), default_bootenv(), error)) return false;
    if (!copy_web_pages(error)) return false;
    if (!provision_console_secrets(error)) return false;
    journal("provision", {{"root", root().string()}});
    return true;
}

bool root_is_provisioned() {
    std::error_code ec;
    // has_root() comes first because without a root map_path returns paths in the host's own tree,
    // such as /mnt/nand1/msg.
    return has_root() && fs::is_directory(sim_path(""), ec) && fs::exists(sim_path("board.conf"), ec) &&
           fs::is_directory(map_path("/mnt/nand1/msg"), ec);
}

}  // namespace platform
