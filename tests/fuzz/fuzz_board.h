// The scratch board of the fuzz targets that run board code on files: a fresh root laid out
// as provisioning does, files written at board paths, and stored messages.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/provision.h"
#include "platform/root.h"
#include "vsf/message_header.h"

namespace fuzz_board {

// A fresh board root under /tmp, provisioned.
inline void scratch_root() {
    char tmpl[] = "/tmp/vmboard-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    platform::set_root(tmpl);
    std::filesystem::create_directories(std::string(tmpl) + "/sim");
    std::string error;
    platform::provision_root(&error);
}

// Writes (replaces) the file at a board path, making its directory.
inline void write_file(const std::string& board_path, const std::uint8_t* data, std::size_t size) {
    const std::string path = platform::map_path(board_path);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}
inline void write_file(const std::string& board_path, const std::vector<std::uint8_t>& bytes) {
    write_file(board_path, bytes.data(), bytes.size());
}

// A stored message for callee from caller 203, with its preamble path ("empty" for none)
// and two frames of silence.
inline std::vector<std::uint8_t> message(const char* callee, const char* preamble) {
    vsf::UsrMsgHeader h;
    std::snprintf(h.callee_str, sizeof h.callee_str, "%s", callee);
    std::snprintf(h.caller_str, sizeof h.caller_str, "%s", "203");
    std::snprintf(h.preamble, sizeof h.preamble, "%s", preamble);
    const auto head = vsf::encode_msg_header(h);
    std::vector<std::uint8_t> out(head.begin(), head.end());
    out.resize(out.size() + 320, 0xD5);
    return out;
}

}  // namespace fuzz_board
