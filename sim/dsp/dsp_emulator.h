// The DSP's stand-in behind the encapsulation socket: listens on a SOCK_SEQPACKET path, takes
// the board's records (24-byte address, count, 1,508-byte command buffers), logs every
// command decoded, and answers each command of a record with one buffer in one record.
// A new connection from the board resets the device state, as a reboot resets the DSP.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sim {

inline constexpr std::array<std::uint8_t, 6> kDspMac = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
inline constexpr std::array<std::uint8_t, 6> kUnknownMac = {0x00, 0xDE, 0xAD, 0x00, 0x00, 0x01};
inline constexpr std::uint16_t kCreateChannel = 0x0010;
inline constexpr unsigned kDspChannelCount = 400;

// One command as the board sent it (buffer layout decoded).
struct DspCommand {
    std::uint64_t record = 0;   // number of the record it came in, from 1
    unsigned position = 0;      // its place in that record
    std::uint16_t channel_id = 0;
    std::uint8_t index = 0;
    std::uint8_t length = 0;
    std::uint8_t cmd_class = 0;
    std::uint8_t type = 0;
    std::uint16_t function_code = 0;
    std::vector<std::uint16_t> words;  // the parameters, from the reserved word on
    std::array<std::uint8_t, 6> dest_mac{};
    std::array<std::uint8_t, 6> src_mac{};
};

// How the emulator answers one function code.
struct DspBehaviour {
    enum class Index { kEcho, kStale, kZero };
    std::uint16_t status = 0;          // the answer's status word
    std::chrono::milliseconds delay{0};
    bool no_answer = false;
    Index index = Index::kEcho;
    bool duplicate = false;            // the answer record twice
    bool wrong_channel = false;        // the answer on the next channel id
    bool unknown_mac = false;          // the answer from a MAC the board does not know
};

class DspEmulator {
public:
    explicit DspEmulator(std::string socket_path);
    ~DspEmulator();
    DspEmulator(const DspEmulator&) = delete;
    DspEmulator& operator=(const DspEmulator&) = delete;

    bool start(std::string* error);
    void stop();

    void set_behaviour(std::uint16_t function_code, const DspBehaviour& b);
    void clear_behaviours();
    // While off, the emulator takes nothing from the board's connection.
    void set_reading(bool reading);
    // Called with each command decoded (on the emulator's thread), e.g. to print it.
    void set_command_sink(std::function<void(const DspCommand&)> sink);

    std::vector<DspCommand> commands() const;
    void clear_commands();
    bool wait_for_commands(std::size_t count, std::chrono::milliseconds timeout) const;
    std::size_t connections() const;             // board connections accepted so far
    std::set<std::uint16_t> allocated_channels() const;

    // Sends one raw record to the connected board (24-byte address and whole buffers).
    bool send_record(const std::array<std::uint8_t, 24>& address, const std::vector<std::uint8_t>& buffers);

    static std::string describe(const DspCommand& c);

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        std::vector<std::uint8_t> record;
    };
    void run();
    void accept_board();
    void take_record();
    void answer(const std::vector<DspCommand>& cmds, const std::array<std::uint8_t, 24>& request_addr);
    void send_locked(const std::vector<std::uint8_t>& record);

    std::string path_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    bool stop_ = false;  // guarded by mu_

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    int conn_fd_ = -1;
    bool reading_ = true;
    std::map<std::uint16_t, DspBehaviour> behaviours_;
    std::vector<DspCommand> log_;
    std::uint64_t records_ = 0;
    std::size_t connections_ = 0;
    std::set<std::uint16_t> channels_;
    std::vector<Pending> pending_;
    std::function<void(const DspCommand&)> sink_;
};

}  // namespace sim
