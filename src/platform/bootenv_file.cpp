/*
 * Translates between the text form of the boot environment and BootEnvFile, and measures how much
 * of the flash sector the variables take. The parser works line by line, keeps what is valid and
 * collects a reason for what it refuses, so one bad line does not cost the others. The formatter
 * writes the identity fields and then the variables in list order. An environment that came from
 * the parser reads back the same from the formatter's output.
 */
#include "platform/bootenv_file.h"

#include <arpa/inet.h>

#include <cstdio>
#include <optional>
#include <set>

#include "platform/bootenv_record.h"

namespace platform {
namespace {

// The boot loader's own overhead in the sector: the CRC word and the list's closing zero.
constexpr std::size_t kSectorOverhead = 4 + 1;

// The name, an equals sign, the value and a closing zero: a=bc takes 1 + 1 + 2 + 1 = 5 bytes.
std::size_t stored_bytes(const std::string& name, const std::string& value) {
    return name.size() + 1 + value.size() + 1;
}

std::optional<std::uint32_t> parse_ip(std::string_view s) {
    // inet_pton needs a terminated string, which a view into the file text is not.
    const std::string str(s);
    in_addr a{};
    if (inet_pton(AF_INET, str.c_str(), &a) != 1) return std::nullopt;
    return ntohl(a.s_addr);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly six two-digit hex bytes separated by colons.
std::optional<std::array<std::uint8_t, 6>> parse_mac(std::string_view s) {
    // Six pairs of digits and five colons make 17 characters. This check also keeps the indexes
    // below in range, the highest being 3 * 5 + 1 = 16.
    if (s.size() != 17) return std::nullopt;
    std::array<std::uint8_t, 6> mac{};
    for (std::size_t i = 0; i < 6; ++i) {
        const int hi = hex_digit(s[3 * i]), lo = hex_digit(s[3 * i + 1]);
        if (hi < 0 || lo < 0 || (i < 5 && s[3 * i + 2] != ':')) return std::nullopt;
        mac[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return mac;
}

// The pointer leads into env, so the parser can assign through it. nullptr means the key names no
// address, and the parser then tries the MAC fields.
std::uint32_t* ip_field(BootEnvFile& env, std::string_view key) {
    if (key == "lan_address") return &env.lan_address;
    if (key == "lan_router") return &env.lan_router;
    if (key == "lan_netmask") return &env.lan_netmask;
    if (key == "internal_address") return &env.internal_address;
    if (key == "server_address") return &env.server_address;
    return nullptr;
}

std::array<std::uint8_t, 6>* mac_field(BootEnvFile& env, std::string_view key) {
    if (key == "lan_mac") return &env.lan_mac;
    if (key == "internal_mac") return &env.internal_mac;
    return nullptr;
}

}  // namespace

std::string format_bootenv_ip(std::uint32_t v) {
    in_addr a{};
    a.s_addr = htonl(v);
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

std::string format_bootenv_mac(const std::array<std::uint8_t, 6>& m) {
    // Seventeen characters and the terminating zero.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

// Includes the fixed overhead, so the result compares directly with the sector size and an empty
// list counts 5. The parser adds up the same sum, so a set that passes this measure is not dropped
// for size at the next load.
std::size_t bootenv_stored_bytes(const BootEnvVariables& vars) {
    std::size_t n = kSectorOverhead;
    for (const auto& [name, value] : vars) n += stored_bytes(name, value);
    return n;
}

BootEnvParse parse_bootenv_file(std::string_view text) {
    BootEnvParse out;
    auto refuse = [&out](std::size_t line_no, const std::string& why) {
        out.refused.push_back("line " + std::to_string(line_no) + ": " + why);
    };
    std::set<std::string, std::less<>> names;
    std::size_t used = kSectorOverhead;
    std::size_t beyond = 0;
    std::string first_beyond;
    std::size_t line_no = 0;
    while (!text.empty()) {
        // Blank and comment lines count too, so a reported number matches the line in the file.
        ++line_no;
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.empty() || line.front() == '#') continue;
        // The first equals sign splits the line, so var.a=b=c gives the name a and the value b=c.
        // Nothing is trimmed: spaces stay part of the name or value.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            refuse(line_no, "no '='");
            continue;
        }
        const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key.starts_with("ident.")) {
            const std::string_view field = key.substr(6);
            if (std::uint32_t* ip = ip_field(out.env, field)) {
                // A refused value leaves the field as it was. Of several valid lines for one
                // identity field the last wins, while for variables the first does.
                if (auto v = parse_ip(value)) *ip = *v;
                else refuse(line_no, std::string(key) + " is no IPv4 address");
            } else if (auto* mac = mac_field(out.env, field)) {
                if (auto v = parse_mac(value)) *mac = *v;
                else refuse(line_no, std::string(key) + " is no MAC address");
            } else {
                refuse(line_no, "unknown identity field " + std::string(field));
            }
            continue;
        }
        if (!key.starts_with("var.")) {
            refuse(line_no, "neither ident.<field> nor var.<name>");
            continue;
        }
        const std::string name(key.substr(4));
        // A length equal to kText is refused because the record also needs room for the closing
        // zero.
        if (name.empty() || name.size() >= bootenv_record::kText || value.size() >= bootenv_record::kText) {
            refuse(line_no, "a variable's name (not empty) and value each take at most 255 bytes");
        } else if (name.find('\0') != std::string::npos || value.find('\0') != std::string_view::npos) {
            refuse(line_no, "a variable holds a zero byte");
        } else if (names.count(name) != 0) {
            refuse(line_no, "variable " + name + " given twice; the first stands");
        } else if (used + stored_bytes(name, std::string(value)) > kFlashSectorBytes) {
            // The scan goes on, as a shorter variable may still fit. With 10 bytes left, a 3-byte
            // name with an 8-byte value needs 13 and is passed over, while a later var.a=b needs 4
            // and is kept. These are counted for one summary instead of one report each.
            if (beyond++ == 0) first_beyond = name;
        } else {
            used += stored_bytes(name, std::string(value));
            names.insert(name);
            out.env.vars.emplace_back(name, value);
        }
    }
    if (beyond != 0) {
        out.refused.push_back(std::to_string(beyond) + " variables (the first " + first_beyond + ") do not fit the " +
                              std::to_string(kFlashSectorBytes) + "-byte environment sector");
    }
    return out;
}

std::string format_bootenv_file(const BootEnvFile& env) {
    std::string out = "# simulated boot environment of the board\n";
    out += "ident.lan_address=" + format_bootenv_ip(env.lan_address) + "\n";
    out += "ident.lan_router=" + format_bootenv_ip(env.lan_router) + "\n";
    out += "ident.lan_netmask=" + format_bootenv_ip(env.lan_netmask) + "\n";
    out += "ident.internal_address=" + format_bootenv_ip(env.internal_address) + "\n";
    out += "ident.server_address=" + format_bootenv_ip(env.server_address) + "\n";
    out += "ident.lan_mac=" + format_bootenv_mac(env.lan_mac) + "\n";
    out += "ident.internal_mac=" + format_bootenv_mac(env.internal_mac) + "\n";
    // Keeps the list order, on which lookups by index depend.
    for (const auto& [name, value] : env.vars) out += "var." + name + "=" + value + "\n";
    return out;
}

}  // namespace platform
