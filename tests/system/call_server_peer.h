// The call server of a whole-board run, in this process: it registers the board and answers
// its polls as `callserver serve` does, and keeps the board's events, each stamped with its
// arrival, for a test or a benchmark to wait on. Commands leave through command(), which gives
// the time they left, so that a command's answer can be timed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "callserver/call_server.h"
#include "link/link_integrity.h"

namespace system_test {

using namespace std::chrono_literals;

inline constexpr std::uint32_t kFirstCallId = 0x10000000;  // channel 0's call id in the answer
inline constexpr std::uint32_t kServerCallId = 0xAABBCCDD;
inline constexpr std::uint8_t kCodePolling = 29;
inline constexpr std::uint8_t kCodeRegistration = 31;
inline constexpr std::uint8_t kCodeEndOfConfiguration = 33;

struct Event {
    std::uint8_t code = 0;
    std::uint32_t call_id = 0;
    sim::Bytes payload;
    std::chrono::steady_clock::time_point at;  // arrival
};

class CallServerPeer {
public:
    using Clock = std::chrono::steady_clock;

    // In the peer namespace netns, with the link keys of the board root set in the platform.
    explicit CallServerPeer(const std::string& netns) : cs_(config(netns)) {}
    ~CallServerPeer() { stop(); }

    bool start() {
        if (!cs_.start()) return false;
        serving_ = true;
        thread_ = std::thread([this] { serve(); });
        return true;
    }
    void stop() {
        if (serving_.exchange(false) && thread_.joinable()) thread_.join();
        cs_.stop();
    }

    // Sends one command; the time it left.
    Clock::time_point command(std::uint32_t call_id, std::uint8_t code, const sim::Bytes& elements = {}) {
        const sim::Bytes m = sim::zolan_msg(call_id, code, elements);
        const auto at = Clock::now();
        cs_.send_command(m);
        return at;
    }

    // The first event that pred accepts and that arrived at or after `after`.
    std::optional<Event> wait_event(const std::function<bool(const Event&)>& pred, Clock::time_point after,
                                    std::chrono::milliseconds deadline) {
        const auto until = Clock::now() + deadline;
        std::unique_lock l(mu_);
        for (;;) {
            for (const auto& e : events_) {
                if (e.at >= after && pred(e)) return e;
            }
            if (cv_.wait_until(l, until) == std::cv_status::timeout) return std::nullopt;
        }
    }

private:
    static constexpr std::size_t kKeptEvents = 4096;
    static constexpr std::size_t kRecordLimit = 20000;  // datagrams

    static sim::CallServerConfig config(const std::string& netns) {
        sim::CallServerConfig cfg;
        cfg.netns = netns;
        cfg.mgmt_addr = 0;
        cfg.keys = cslink::link_integrity();
        return cfg;
    }

    void serve() {
        Clock::time_point seen_until{};
        while (serving_) {
            // Only what arrived since the last look (the emulator's record only grows). Every
            // packet is acknowledged at once, so the board sends each event once; a waiter takes
            // the first event after its command in any case. (No sequence numbers are kept: a
            // board started again numbers from the start.)
            const auto fresh = cs_.wait_for([&](const sim::Datagram& d) { return d.at > seen_until; }, 1, 20ms);
            if (fresh.empty()) continue;
            seen_until = fresh.back().at;
            // A long run would make that record large and each look long: it is let go now
            // and then, at once, which loses only what arrives within the microsecond between.
            looked_at_ += fresh.size();
            if (looked_at_ > kRecordLimit) {
                cs_.clear_received();
                looked_at_ = 0;
            }
            for (const auto& d : fresh) {
                auto ev = sim::board_event(d);
                if (!ev) continue;
                if (ev->code == kCodeRegistration) {
                    cs_.send_command(sim::registration_answer(ev->payload, kFirstCallId, cs_.config().own_addr));
                    cs_.send_command(sim::zolan_msg(kServerCallId, kCodeEndOfConfiguration, {}));
                } else if (ev->code == kCodePolling && !ev->payload.empty() && ev->payload[0] == 0xAA) {
                    const std::uint8_t aa = 0xAA;
                    cs_.send_command(sim::zolan_msg(ev->call_id, kCodePolling, std::span<const std::uint8_t>(&aa, 1)));
                }
                std::lock_guard l(mu_);
                events_.push_back(Event{ev->code, ev->call_id, std::move(ev->payload), d.at});
                if (events_.size() > kKeptEvents) events_.pop_front();
            }
            cv_.notify_all();
        }
    }

    sim::CallServer cs_;
    std::atomic<bool> serving_{false};
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Event> events_;  // guarded by mu_
    std::size_t looked_at_ = 0;  // the serving thread's own
};

}  // namespace system_test
