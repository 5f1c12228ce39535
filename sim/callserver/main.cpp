// callserver: the call-server emulator at a terminal. Run it in the peer namespace of a board
// (ip netns exec NAME-peer callserver ...), or give --netns NAME-peer.
//
//   callserver [--netns NS] [--addr 10.1.1.1] [--board 10.1.1.7] listen [SECONDS]
//       prints every datagram received and acknowledges reliable ones
//   callserver [...] send CODE [ELEMENTS-HEX] [--call-id HEX8]
//       sends one command (a ZolanMsg with that code) and prints what comes back for 2 s
//   callserver [...] raw HEX
//       sends bytes as they are from port 5588
//   callserver [...] serve [--poll-every MS] [--silent-after MS] [--seconds N] [--commands FILE]
//                          [--slot N] [--nation HEX4] [--bare]
//       the call server of a running board: answers its registration as a call server does a
//       freshly registered board (command 31 with its MAC, call ids, the server's address and
//       the board's slot, element 48, --slot, default 1; then the board attributes, command 7,
//       with the nation, --nation, default 1FFF, and the emulator's local date and time; then
//       command 33), answers its polls, optionally polls it, and prints every event. --bare
//       answers with the MAC, call ids and address alone, then command 33: no slot, no clock,
//       no nation. After --silent-after it answers nothing (ACKs included), so the board
//       loses its keep-alive. --commands follows FILE as it grows
//       (a person or a test appends to it) and acts on each whole line:
//           chN CODE [ELEMENTS-HEX]     command CODE on channel N's call id (0x10000000 + N)
//           CALLID CODE [ELEMENTS-HEX]  on that call id (8 hex digits)
//           silent | answer             stop answering (as --silent-after) | answer again
//       blank lines and lines starting with # are skipped
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "callserver/call_server.h"

namespace {

void print(const sim::Datagram& d, sim::Clock::time_point t0) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d.at - t0).count();
    const cslink::PtPktHeader h = d.header();
    std::printf("%7lld ms  %s:%u -> :%u  %s type %02x flags %02x seq %u ack %u  %s\n", static_cast<long long>(ms),
                sim::ipv4_text(d.src_addr).c_str(), d.src_port, d.local_port, d.valid ? "valid" : "INVALID",
                h.msg_type, h.flags, h.seq, h.ack_seq, sim::hex(d.payload()).c_str());
    std::fflush(stdout);
}

int usage() {
    std::fprintf(stderr,
                 "usage: callserver [--netns NS] [--addr A] [--board B] listen [SECONDS]\n"
                 "       callserver [...] send CODE [ELEMENTS-HEX] [--call-id HEX8]\n"
                 "       callserver [...] raw HEX\n"
                 "       callserver [...] serve [--poll-every MS] [--silent-after MS] [--seconds N]\n"
                 "                              [--commands FILE] [--slot N] [--nation HEX4] [--bare]\n");
    return 2;
}

constexpr std::uint32_t kFirstCallId = 0x10000000;

// One line of a command file.
struct ScriptLine {
    enum Kind { kSkip, kCommand, kSilent, kAnswer, kBad } kind = kSkip;
    std::uint32_t call_id = 0;
    std::uint8_t code = 0;
    sim::Bytes elements;
};

ScriptLine parse_script_line(const std::string& line) {
    ScriptLine l;
    std::istringstream in(line);
    std::string call, code, elements, extra;
    if (!(in >> call) || call[0] == '#') return l;
    if (call == "silent" || call == "answer") {
        l.kind = call == "silent" ? ScriptLine::kSilent : ScriptLine::kAnswer;
        return l;
    }
    l.kind = ScriptLine::kBad;
    if (!(in >> code) || (in >> elements && in >> extra)) return l;
    char* end = nullptr;
    if (call.size() > 2 && call.compare(0, 2, "ch") == 0) {
        const unsigned long ch = std::strtoul(call.c_str() + 2, &end, 10);
        if (*end != '\0' || ch > 255) return l;
        l.call_id = kFirstCallId + static_cast<std::uint32_t>(ch);
    } else {
        l.call_id = static_cast<std::uint32_t>(std::strtoul(call.c_str(), &end, 16));
        if (call.size() != 8 || *end != '\0') return l;
    }
    const unsigned long c = std::strtoul(code.c_str(), &end, 0);
    if (*end != '\0' || c > 255) return l;
    l.code = static_cast<std::uint8_t>(c);
    if (elements.size() % 2 != 0 || elements.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return l;
    l.elements = sim::from_hex(elements);
    l.kind = ScriptLine::kCommand;
    return l;
}

// The board's recent packets by sequence number. A retransmission repeats a packet's sequence
// number and bytes within seconds; a board that started again numbers from 1 again.
using RecentPackets = std::map<std::uint16_t, std::pair<sim::Clock::time_point, sim::Bytes>>;

bool is_retransmission(RecentPackets& seen, const sim::Datagram& d) {
    constexpr auto kRetransmitWindow = std::chrono::seconds(10);
    const sim::Bytes payload(d.payload().begin(), d.payload().end());
    auto& entry = seen[d.header().seq];
    const bool again = entry.first.time_since_epoch().count() != 0 && d.at - entry.first < kRetransmitWindow &&
                       entry.second == payload;
    if (!again) entry = {d.at, payload};
    return again;
}

// Follows a command file as it grows: the whole lines added since the last call.
class ScriptFollower {
public:
    explicit ScriptFollower(std::string path) : path_(std::move(path)) {}
    std::vector<std::string> new_lines() {
        std::vector<std::string> out;
        if (path_.empty()) return out;
        std::ifstream in(path_, std::ios::binary);
        if (!in) return out;
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A line still being written waits for its end.
        const auto last = chunk.rfind('\n');
        if (last == std::string::npos) return out;
        offset_ += last + 1;
        std::istringstream lines(chunk.substr(0, last + 1));
        for (std::string l; std::getline(lines, l);) out.push_back(l);
        return out;
    }

private:
    std::string path_;
    std::size_t offset_ = 0;
};

// What the serve mode tells a board that registers.
struct Welcome {
    bool bare = false;            // the answer's call ids and address only
    std::uint16_t slot = 1;       // element 48 of the answer
    std::uint16_t nation = 0x1FFF;  // element 12 of command 7
};

constexpr std::uint32_t kServerCallId = 0xAABBCCDD;

// The answer to a registration and what follows it; the line the serve mode prints.
std::string welcome_board(sim::CallServer& cs, const Welcome& w, std::span<const std::uint8_t> registration) {
    if (w.bare) {
        cs.send_command(sim::registration_answer(registration, kFirstCallId, cs.config().own_addr));
        cs.send_command(sim::zolan_msg(kServerCallId, 33, {}));
        return "answer, end of configuration";
    }
    cs.send_command(sim::registration_answer(registration, kFirstCallId, cs.config().own_addr, w.slot));
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    cs.send_command(sim::board_attributes(kServerCallId, w.nation, local));
    cs.send_command(sim::zolan_msg(kServerCallId, 33, {}));
    char text[96];
    std::snprintf(text, sizeof text, "answer with slot %u, attributes with nation %04x and the time, end of configuration",
                  w.slot, w.nation);
    return text;
}

// An event's elements after the slot element a board that was given a slot puts first.
std::span<const std::uint8_t> after_slot(std::span<const std::uint8_t> payload) {
    if (payload.size() >= 4 && payload[0] == 0x48 && payload[1] == 2) return payload.subspan(4);
    return payload;
}

}  // namespace

// The serve mode: registers the board, keeps it alive, prints its events.
int serve(sim::CallServer& cs, sim::Clock::time_point t0, int poll_every_ms, int silent_after_ms, int seconds,
          const std::string& commands, const Welcome& welcome) {
    ScriptFollower script(commands);
    const auto until = t0 + std::chrono::seconds(seconds);
    auto next_poll = t0 + std::chrono::milliseconds(poll_every_ms);
    bool silent = false;
    RecentPackets seen;  // a retransmission is one event
    std::size_t shown = 0;
    std::printf("serving board %s from %s\n", sim::ipv4_text(cs.config().board_addr).c_str(),
                sim::ipv4_text(cs.config().own_addr).c_str());
    std::fflush(stdout);
    while (sim::Clock::now() < until) {
        const auto now = sim::Clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - t0).count();
        if (!silent && silent_after_ms >= 0 && ms >= silent_after_ms) {
            silent = true;
            cs.set_default_answer({sim::Answer::kDrop, 0});
            std::printf("%7lld ms  going silent\n", static_cast<long long>(ms));
        }
        for (const auto& line : script.new_lines()) {
            const ScriptLine l = parse_script_line(line);
            if (l.kind == ScriptLine::kSilent && !silent) {
                silent = true;
                cs.set_default_answer({sim::Answer::kDrop, 0});
                std::printf("%7lld ms  going silent\n", static_cast<long long>(ms));
            } else if (l.kind == ScriptLine::kAnswer && silent) {
                silent = false;
                silent_after_ms = -1;
                cs.set_default_answer({sim::Answer::kAck, 0});
                std::printf("%7lld ms  answering again\n", static_cast<long long>(ms));
            } else if (l.kind == ScriptLine::kCommand) {
                const sim::Bytes msg = sim::zolan_msg(l.call_id, l.code, l.elements);
                const std::uint16_t seq = cs.send_command(msg);
                std::printf("%7lld ms  sent command %u call-id %08x seq %u: %s\n", static_cast<long long>(ms), l.code,
                            l.call_id, seq, sim::hex(l.elements).c_str());
            } else if (l.kind == ScriptLine::kBad) {
                std::printf("%7lld ms  bad command line: %s\n", static_cast<long long>(ms), line.c_str());
            }
        }
        if (!silent && poll_every_ms > 0 && now >= next_poll) {
            next_poll = now + std::chrono::milliseconds(poll_every_ms);
            cs.send_command(sim::zolan_msg(kServerCallId, 29, {}));
        }
        const auto all = cs.received();
        for (; shown < all.size(); ++shown) {
            const auto ev = sim::board_event(all[shown]);
            if (!ev || is_retransmission(seen, all[shown])) continue;
            const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(all[shown].at - t0).count();
            std::printf("%7lld ms  event %u call-id %08x: %s\n", static_cast<long long>(at), ev->code, ev->call_id,
                        sim::hex(ev->payload).c_str());
            if (silent) continue;
            if (ev->code == 31) {
                const std::string told = welcome_board(cs, welcome, ev->payload);
                std::printf("%7lld ms  registered the board (%s)\n", static_cast<long long>(at), told.c_str());
            } else if (const auto poll = after_slot(ev->payload); ev->code == 29 && !poll.empty() && poll[0] == 0xAA) {
                const std::uint8_t aa = 0xAA;
                cs.send_command(sim::zolan_msg(ev->call_id, 29, std::span<const std::uint8_t>(&aa, 1)));
            }
        }
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

int main(int argc, char** argv) {
    sim::CallServerConfig cfg;
    cfg.mgmt_addr = 0;
    std::uint32_t call_id = 0xAABBCCDD;
    int poll_every = 0, silent_after = -1, seconds = 31536000;
    std::string commands;
    Welcome welcome;
    int i = 1;
    std::vector<std::string> rest;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--netns") cfg.netns = next();
        else if (a == "--addr") cfg.own_addr = sim::ipv4(next().c_str());
        else if (a == "--board") cfg.board_addr = sim::ipv4(next().c_str());
        else if (a == "--poll-every") poll_every = std::atoi(next().c_str());
        else if (a == "--silent-after") silent_after = std::atoi(next().c_str());
        else if (a == "--seconds") seconds = std::atoi(next().c_str());
        else if (a == "--commands") commands = next();
        else if (a == "--slot") welcome.slot = static_cast<std::uint16_t>(std::strtoul(next().c_str(), nullptr, 10));
        else if (a == "--nation") welcome.nation = static_cast<std::uint16_t>(std::strtoul(next().c_str(), nullptr, 16));
        else if (a == "--bare") welcome.bare = true;
        else if (a == "--call-id") call_id = static_cast<std::uint32_t>(std::strtoul(next().c_str(), nullptr, 16));
        else rest.push_back(a);
    }
    if (rest.empty()) return usage();
    sim::CallServer cs(cfg);
    if (!cs.start()) {
        std::perror("callserver: sockets");
        return 1;
    }
    const auto t0 = sim::Clock::now();
    std::size_t shown = 0;
    auto show_for = [&](std::chrono::milliseconds span) {
        const auto until = sim::Clock::now() + span;
        while (sim::Clock::now() < until) {
            const auto all = cs.received();
            for (; shown < all.size(); ++shown) print(all[shown], t0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    if (rest[0] == "serve") return serve(cs, t0, poll_every, silent_after, seconds, commands, welcome);
    if (rest[0] == "listen") {
        const int secs = rest.size() > 1 ? std::atoi(rest[1].c_str()) : 3600;
        show_for(std::chrono::seconds(secs));
        return 0;
    }
    if (rest[0] == "send" && rest.size() >= 2) {
        const auto code = static_cast<std::uint8_t>(std::strtoul(rest[1].c_str(), nullptr, 0));
        const sim::Bytes el = rest.size() > 2 ? sim::from_hex(rest[2]) : sim::Bytes{};
        const sim::Bytes msg = sim::zolan_msg(call_id, code, el);
        const std::uint16_t seq = cs.send_command(msg);
        std::printf("sent command %u, seq %u: %s\n", code, seq, sim::hex(msg).c_str());
        const auto ans = cs.wait_answer(seq, std::chrono::seconds(2));
        std::printf("%s\n", ans ? ((ans->header().flags & cslink::kPktFlagAck) ? "ACK" : "NAK") : "no answer");
        show_for(std::chrono::seconds(2));
        return ans && (ans->header().flags & cslink::kPktFlagAck) ? 0 : 1;
    }
    if (rest[0] == "raw" && rest.size() >= 2) {
        const sim::Bytes b = sim::from_hex(rest[1]);
        cs.send_raw(b);
        show_for(std::chrono::seconds(2));
        return 0;
    }
    return usage();
}
