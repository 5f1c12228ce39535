// Integrity constants of the call-server link: the four MAC masks, the three fixed key values
// and the guard words of the link threads' stop messages. Both ends of the link must hold the
// same values, so they are provisioned: one owner-only file under the board root, read once.
// The built-in defaults are used only when that file is absent. The values are never printed.
#pragma once

#include <cstdint>
#include <string>

namespace cslink {

struct LinkIntegrity {
    // Masks of the MAC's main loop. A and B non-zero, C holds every bit of A and D every bit
    // of B, so neither F nor G can ever be 0.
    std::uint16_t mask_a = 0;
    std::uint16_t mask_b = 0;
    std::uint16_t mask_c = 0;
    std::uint16_t mask_d = 0;
    // Fixed key addresses (used like an IPv4 address, first octet in the top byte) of PPPP
    // packets, MPMP packets and short-MAC acknowledgements.
    std::uint32_t key_pppp = 0;
    std::uint32_t key_mpmp = 0;
    std::uint32_t key_ack = 0;
    // The two words a stop message of the receive or transmit thread must carry.
    std::uint32_t stop_guard1 = 0;
    std::uint32_t stop_guard2 = 0;

    bool operator==(const LinkIntegrity&) const = default;
};

// Board path of the provisioning file (mapped under the board root).
inline constexpr const char* kLinkIntegrityBoardPath = "/etc/linkauth";

LinkIntegrity default_link_integrity();
// True when the masks satisfy the rule above and every key's bytes 0/3 and 1/2 differ.
bool link_integrity_is_sound(const LinkIntegrity& k);

// Reads a provisioning file (host path). false with a reason when it is missing, unreadable,
// malformed or unsound; the reason never holds a value.
bool load_link_integrity_file(const std::string& host_path, LinkIntegrity* out, std::string* error);
// Writes a provisioning file (host path) with mode 0600, by temporary file and rename.
bool write_link_integrity_file(const std::string& host_path, const LinkIntegrity& k, std::string* error);
// Provisioning step: writes the built-in defaults to the board root's file unless one exists.
bool provision_link_integrity(std::string* error);

// The constants in force: the board root's file, read on first use, or the defaults when it is
// absent. A file that exists but is unusable is reported once (no values) and gives values
// held by nobody else, so the link authenticates nothing instead of trusting the built-in
// secret. reload_link_integrity() reads the file again (tests, emulators).
LinkIntegrity link_integrity();
void reload_link_integrity();
// For tests and emulators that hold their own values.
void set_link_integrity(const LinkIntegrity& k);

}  // namespace cslink
