// The DSP's stand-in behind the encapsulation socket: listens on a SOCK_SEQPACKET path, takes
// the board's records (24-byte address, count, 1,508-byte command buffers), logs every
// command decoded, and answers each command of a record with one buffer in one record.
// A new connection from the board resets the device state, as a reboot resets the DSP. An
// emulator started again while the board runs is the same DSP seen again after its Ethernet
// came back: a channel the board addresses that this emulator never made was made before, and
// is taken as in use, so that it is not handed out a second time.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "dsp/voice_model.h"

namespace sim {

inline constexpr std::array<std::uint8_t, 6> kDspMac = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
inline constexpr std::array<std::uint8_t, 6> kUnknownMac = {0x00, 0xDE, 0xAD, 0x00, 0x00, 0x01};
inline constexpr std::uint16_t kCreateChannel = 0x0010;
inline constexpr std::uint16_t kDestroyChannel = 0x0011;
inline constexpr unsigned kDspChannelCount = 400;
inline constexpr std::uint8_t kChannelClass = 0x02;  // commands that address one channel
// Answer statuses of the channel allocator: no channel left to make, none of that number.
inline constexpr std::uint16_t kNoFreeChannel = 0x0021;
inline constexpr std::uint16_t kNoSuchChannel = 0x0022;
// Conferences mixed in the DSP: 64 of them, ids 0 to 63; their participants are channels.
inline constexpr std::uint16_t kCreateConference = 0x9310;
inline constexpr std::uint16_t kDestroyConference = 0x9311;
inline constexpr std::uint16_t kCreateParticipant = 0x9312;
inline constexpr std::uint16_t kDestroyParticipant = 0x9313;
inline constexpr unsigned kDspConferenceCount = 64;
// Commands of a device in its boot ROM: the single form, whose byte 2 is the boot class.
inline constexpr std::uint8_t kBootRomClass = 0x04;
inline constexpr std::uint16_t kNoFreeConference = 0x0023;
// The firmware version query (device class): answered with the status word, then the SPU,
// MSP and T.38 code versions, each text ended by a 0 byte.
inline constexpr std::uint16_t kFirmwareVersionQuery = 0x000A;
inline constexpr const char* kSpuCodeVersion = "4.2.6";
inline constexpr const char* kMspCodeVersion = "2.30.14";
inline constexpr const char* kT38CodeVersion = "1.5.0";
inline constexpr std::uint16_t kNoSuchConference = 0x0024;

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
    // A device on a host-order interface (1 PCI, 2 POS; 0 the Ethernet encapsulation): its
    // device id and the message as it came, whose words are those above.
    std::uint8_t interface_type = 0;
    std::uint32_t device_id = 0;
    std::vector<std::uint8_t> message;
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
    // While off, the emulator takes nothing from the board's connection, and the board's
    // send queue is kept full (as the module's queue is when the DSP stops taking frames),
    // so that the board's next send fails at once. Switched on again, it drops its filler
    // and answers what the board sent before, in order.
    void set_reading(bool reading);
    // Called with each command decoded (on the emulator's thread), e.g. to print it.
    void set_command_sink(std::function<void(const DspCommand&)> sink);

    // Off: commands are answered but not kept (long runs).
    void set_keep_log(bool keep);
    std::vector<DspCommand> commands() const;
    void clear_commands();
    bool wait_for_commands(std::size_t count, std::chrono::milliseconds timeout) const;
    std::size_t connections() const;             // board connections accepted so far
    bool wait_for_board(std::chrono::milliseconds timeout) const;  // until a board is connected
    std::set<std::uint16_t> allocated_channels() const;
    // Conferences the DSP holds, each with the channels of its participants.
    std::map<std::uint16_t, std::set<std::uint16_t>> conferences() const;
    // The next conference creation answers with this id, allocated or not (64 or more is
    // answered but not kept).
    void state_next_conference(std::uint16_t conference);
    // The next channel creation answers with this channel number, allocated or not (a number
    // of 400 or more is answered but not kept).
    void state_next_channel(std::uint16_t channel);
    // The next answer record of more than one buffer carries this status in the buffer at
    // this position (from 0), whatever its command's behaviour says.
    void inject_buffer_status(unsigned position, std::uint16_t status);
    // After a good answer to a caller-ID message command (0x8039, 0x803B) the DSP reports the
    // end of the generation (event 0x803D) this long after the answer; none: never.
    void set_generation_end(std::optional<std::chrono::milliseconds> delay);
    // A DSP that stops answering: the first `records` command records of a connection are
    // answered, every later one is taken and left unanswered. nullopt answers all.
    void set_silent_after(std::optional<std::size_t> records);
    // One answer of this function code, after skip more of them, carries this status (a
    // step refused in the middle of a sequence that sends the same command twice).
    void fail_once(std::uint16_t function_code, unsigned skip, std::uint16_t status);
    // The texts the version query answers with (any bytes; the answer is cut to its 255-byte length).
    void set_firmware_versions(const std::string& spu, const std::string& msp, const std::string& t38);

    // Sends one raw record to the connected board (24-byte address and whole buffers).
    bool send_record(const std::array<std::uint8_t, 24>& address, const std::vector<std::uint8_t>& buffers);
    // The address of a frame from the DSP to the board: frame kind 1 (a command), 2 or 3
    // (error frames), for a channel.
    std::array<std::uint8_t, 24> board_address(std::uint16_t kind, std::uint16_t channel) const;
    // One unsolicited command from the DSP: parameters from command byte 8 on (the reserved
    // word is 0). Events are type 3; class 2 addresses a channel, 6 the device.
    bool send_event(std::uint16_t channel, std::uint16_t function_code, const std::vector<std::uint16_t>& params,
                    std::uint8_t cmd_class = 2, std::uint8_t type = 3, std::uint16_t frame_kind = 1);
    // The DSP's Ethernet link report (0x9333 on the supervisory channel).
    bool send_link_status(bool up);
    // The DSP's memory alarm (class 0xC1, type 0x75).
    bool send_memory_alarm(std::uint16_t channel);
    // One recorded speech frame: a single SYNCEOF when it fits one command, else SYNCDAT
    // segments of at most segment payload bytes each, ended by a SYNCEOF.
    bool send_speech(std::uint16_t channel, const std::vector<std::uint8_t>& payload, std::size_t segment = 0);
    // An error frame (kind 2 or 3) carrying one command.
    bool send_error_frame(std::uint16_t kind, std::uint16_t channel);

    // Record mode (dsp_speech_host.cpp): a channel put into record mode by the host's
    // channel-mode command sends this many frames of this payload size, one SYNCEOF each.
    void set_record_frames(std::size_t frames, std::size_t payload);
    // A channel in play mode without a play source (the host's speech conversion) sends each
    // frame it is given back as converted speech, unchanged.

    // The boot ROM (dsp_boot_rom.cpp), keyed by command code: no_answer, delay and index as for
    // commands; a status other than 0 answers with a code no step expects.
    void set_boot_behaviour(std::uint8_t command, const DspBehaviour& b);
    // The device memory the ROM loads and reads (zero where nothing was written).
    void write_memory(std::uint32_t address, const std::vector<std::uint8_t>& data);
    std::vector<std::uint8_t> read_memory(std::uint32_t address, std::size_t count) const;
    std::optional<std::array<std::uint8_t, 6>> assigned_mac() const;  // of the last mass assignment
    bool program_started() const;
    std::size_t downloads() const;  // download commands taken
    // The word the started firmware reports in its supervisor-ready event (0xFFFF, ready);
    // none: it never reports.
    void set_supervisor_ready(std::optional<std::uint16_t> word);
    // The devices on the host-order interfaces (dsp_host_bus.cpp), PCI and POS, behind the
    // same connection: the boot ROM above in host byte order (a PCI device answers its run
    // command only with the started firmware's report), and the POS command set, whose
    // behaviours are keyed by sub-command. They share the memory above.
    void set_pos_behaviour(std::uint32_t subcommand, const DspBehaviour& b);
    // The two result words of every checksum run from now on (none: the ROM's good result).
    void set_checksum_result(std::optional<std::array<std::uint16_t, 2>> words);
    std::optional<std::uint32_t> assigned_phy_id() const;  // of the last POS PHY id assignment
    // One record of the host-order kind as if the board had sent it (fuzzing).
    void take_host_order_record(std::span<const std::uint8_t, 24> address, std::span<const std::uint8_t> buffers);

    static std::string describe(const DspCommand& c);

    // The voice path. A channel here is the DSP channel id the board's commands address (the
    // one this emulator allocated). Every speech frame the board sends to a channel is kept
    // in its played store and fills its playout buffer, which drains at the playout rate; the
    // answer to the frame's command waits until the frame fits, so the board is paced as by a
    // real DSP. A gap is a buffer that ran empty while a play was in progress: from the first
    // frame after the channel entered play mode until it leaves play mode. The store and the
    // figures last for the emulator's life (across board restarts) unless cleared.
    using PlayoutStats = sim::PlayoutStats;
    void set_playout_rate(std::size_t bytes_per_second);  // 0: frames answered at once, no gaps
    void set_playout_buffer(std::size_t bytes);
    // Off: speech is counted but not stored (long runs); on by default.
    void set_keep_played(bool keep);
    std::vector<std::uint8_t> played(std::uint16_t channel) const;
    void clear_played(std::uint16_t channel);
    bool wait_for_played(std::uint16_t channel, std::size_t bytes, std::chrono::milliseconds timeout) const;
    PlayoutStats playout_stats(std::uint16_t channel) const;
    // Until the channel's figures satisfy done (checked under the lock: keep it short).
    bool wait_for_playout(std::uint16_t channel, const std::function<bool(const PlayoutStats&)>& done,
                          std::chrono::milliseconds timeout) const;
    // The played store as an 8 kHz 8-bit WAV file: mu-law (format 7) or A-law (6).
    bool write_playout_wav(std::uint16_t channel, const std::string& path, bool mu_law) const;
    // Channels that were sent any speech, in order.
    std::vector<std::uint16_t> played_channels() const;
    // The law the channel's last mode command stated (FIFO word 0x4xx mu-law, 0x5xx A-law).
    std::optional<bool> played_mu_law(std::uint16_t channel) const;
    ChannelMode channel_mode(std::uint16_t channel) const;

    // While the channel is in record mode, these bytes go to the board as recorded speech,
    // frame_bytes a frame, paced at the playout rate (8,000 bytes/s when that is 0), until
    // record mode ends or the bytes are used up. Each entry into record mode starts from the
    // first byte. A frame is one SYNCEOF with its frame header (byte position, count 1, size)
    // up to 234 bytes; a larger one goes as send_speech splits it. Resets the count of frames sent.
    void set_record_source(std::uint16_t channel, std::vector<std::uint8_t> bytes, std::size_t frame_bytes = 160);
    std::uint64_t record_frames_sent(std::uint16_t channel) const;  // frames the board's socket took
    bool wait_for_record_frames(std::uint16_t channel, std::uint64_t frames, std::chrono::milliseconds timeout) const;

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        std::vector<std::uint8_t> record;
    };
    void run();
    void accept_board();
    void take_record();
    void answer(const std::vector<DspCommand>& cmds, const std::array<std::uint8_t, 24>& request_addr,
                std::chrono::steady_clock::time_point hold);
    // Mode and speech commands into the channels' voice state; when the record may be answered.
    std::chrono::steady_clock::time_point voice_locked(const std::vector<DspCommand>& cmds,
                                                       std::chrono::steady_clock::time_point now);
    void advance_voice_locked(std::chrono::steady_clock::time_point now);
    std::optional<std::chrono::steady_clock::time_point> next_deadline_locked() const;
    bool send_buffer_locked(const std::array<std::uint8_t, 24>& address, const std::vector<std::uint8_t>& buffer);
    std::array<std::uint8_t, 24> board_address_locked(std::uint16_t kind, std::uint16_t channel) const;
    void wake();
    void send_locked(const std::vector<std::uint8_t>& record);
    void fill_board_queue_locked();
    void drop_fillers_locked();
    // A free channel (or the stated one) into *channel; the answer's status.
    std::uint16_t allocate_locked(std::uint16_t* channel);
    // Channel commands for channels never made since the board connected: made before.
    void adopt_channels_locked(const std::vector<DspCommand>& cmds);
    void record_mode_locked(const std::vector<DspCommand>& cmds, const std::array<std::uint8_t, 24>& addr,
                            std::chrono::steady_clock::time_point after);
    void boot_rom_answer_locked(const DspCommand& c, const std::array<std::uint8_t, 24>& request_addr);
    // The ROM's memory commands of either bus (zero fill, word write and read, memory read),
    // their answer's parameters into *params; false for another code.
    bool rom_memory_locked(std::uint8_t code, const std::vector<std::uint16_t>& w, std::vector<std::uint8_t>* params,
                           bool exchange);
    static std::uint32_t pair(const std::vector<std::uint16_t>& w, std::size_t hi);  // words hi, hi + 1
    // One record of the host-order kind: a part of a message, logged and answered once it is
    // whole; the command then.
    std::optional<DspCommand> host_order_record_locked(std::span<const std::uint8_t, 24> address, std::span<const std::uint8_t> buffers);
    void host_order_answer_locked(const DspCommand& c);
    void send_host_order_locked(const DspCommand& to, std::uint8_t flags, std::uint16_t channel,
                                const std::vector<std::uint8_t>& message, const DspBehaviour& b);
    static std::vector<std::uint8_t> boot_answer(std::uint8_t index, std::uint8_t code,
                                                 const std::vector<std::uint8_t>& params);
    void poke_locked(std::uint32_t address, std::uint8_t value);
    std::uint8_t peek_locked(std::uint32_t address) const;
    // The conference commands (dsp_conference.cpp): the answer's status, and into *result
    // the id a creation answers with. False for any other command.
    bool conference_answer_locked(const DspCommand& c, std::uint16_t* status, std::uint16_t* result);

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
    std::set<std::uint16_t> made_;  // every channel made (or adopted) since the board connected
    std::optional<std::uint16_t> stated_channel_;
    std::map<std::uint16_t, std::set<std::uint16_t>> conferences_;
    std::map<std::uint16_t, std::vector<std::uint8_t>> converting_;  // channel: frame so far
    std::size_t record_frames_ = 0;
    std::size_t record_payload_ = 160;
    // The boot ROM's: memory by 4 KiB page.
    std::map<std::uint8_t, DspBehaviour> boot_behaviours_;
    std::map<std::uint32_t, std::vector<std::uint8_t>> memory_;
    std::optional<std::array<std::uint8_t, 6>> assigned_mac_;
    bool program_started_ = false;
    std::size_t downloads_ = 0;
    std::optional<std::uint16_t> supervisor_ready_{0xFFFF};
    std::map<std::uint32_t, DspBehaviour> pos_behaviours_;
    std::map<std::uint32_t, std::vector<std::uint8_t>> host_parts_;  // device id: message so far
    std::optional<std::uint32_t> phy_id_;
    std::uint32_t dword_address_ = 0;
    std::optional<std::array<std::uint16_t, 2>> checksum_result_;
    std::optional<std::uint16_t> stated_conference_;
    std::optional<std::pair<unsigned, std::uint16_t>> buffer_status_;
    std::map<std::uint16_t, std::pair<unsigned, std::uint16_t>> fail_once_;  // skip, status
    std::vector<std::uint8_t> firmware_versions_;
    std::vector<Pending> pending_;
    std::optional<std::chrono::milliseconds> generation_end_{std::chrono::milliseconds(0)};
    std::optional<std::size_t> silent_after_;  // guarded by mu_
    std::size_t records_answered_ = 0;         // of this connection; guarded by mu_
    std::function<void(const DspCommand&)> sink_;
    std::array<std::uint8_t, 6> board_mac_{};
    bool board_mac_known_ = false;
    std::size_t fillers_ = 0;  // filler records still in the board's queue
    bool keep_log_ = true;
    VoiceChannel::Playout playout_;
    std::map<std::uint16_t, VoiceChannel> voices_;
};

// Frame kind of the filler records that keep a board's send queue full; never a real kind.
inline constexpr std::uint16_t kFillerFrameKind = 0xF111;

}  // namespace sim
