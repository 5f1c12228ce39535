/*
 * Emulates a DSP on a Unix SEQPACKET socket, with one thread that polls a wake pipe, the listening
 * socket and the board's connection. A record read from the board is decoded into commands,
 * applied to the channel and voice state, shown to the sink and then answered, at once or through
 * the pending_ queue when a delay applies. The same thread sends queued records and advances the
 * voices at their deadlines. The state is shared with the caller's threads under mu_: methods
 * ending in _locked expect it held, and most others take it themselves. A setter that can change
 * what the thread waits for writes to the wake pipe afterwards, and a new connection resets what
 * the board had built up.
 */
#include "dsp/dsp_emulator.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/bytes.h"
#include "platform/dsp_socket.h"
#include "sys/wav_header.h"
#include "vapi/host_order_frame.h"

namespace sim {
namespace {

// Lengths count command bytes, not buffer bytes. The buffer carries an extra word count at byte 6,
// so command offset n, from 6 on, lies at buffer byte n + 2: the status at offset 8 is written at
// byte 12 - 2 = 10.
constexpr std::size_t kAnswerLength = 10;         // header, reserved word, status
constexpr std::size_t kCreateAnswerLength = 12;   // ... and the new channel at offset 10
constexpr std::uint16_t kFrameKindCommand = 1;

// A type 0 command is answered with type 2 and other types with 4; type 5 does not get here,
// because answer() skips it.
std::uint8_t answer_type(std::uint8_t type) { return type == 0 ? 2 : 4; }

// The index before the given one, passing over 0: 7 gives 6, while 1 and 0 both give 255. An
// answer with index 0 is the separate kZero behaviour.
std::uint8_t stale(std::uint8_t index) { return index <= 1 ? 255 : static_cast<std::uint8_t>(index - 1); }

}  // namespace

// Opens nothing: the socket and the thread come with start(). The default version texts are packed
// here so that a version query can be answered without any set-up.
DspEmulator::DspEmulator(std::string socket_path) : path_(std::move(socket_path)) {
    set_firmware_versions(kSpuCodeVersion, kMspCodeVersion, kT38CodeVersion);
}

// The thread uses the members, so it has to be joined before they are destroyed; stop() returns at
// once if start() never succeeded.
DspEmulator::~DspEmulator() { stop(); }

// Listens on the path and starts the thread. On failure it returns false with the reason in error,
// if given, and no thread runs, so a later stop() does nothing.
bool DspEmulator::start(std::string* error) {
    platform::UnixSocketPath addr;
    if (!addr.open(path_, error)) return false;
    ::unlink(path_.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // The pipe comes last in the chain, so after a failure the listening socket is the one
    // descriptor that may need closing.
    if (listen_fd_ < 0 || ::bind(listen_fd_, addr.addr(), addr.length()) != 0 || ::listen(listen_fd_, 4) != 0 ||
        ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        // The message is built before the close below, which could change errno.
        if (error) *error = "cannot listen on " + path_ + ": " + std::strerror(errno);
        if (listen_fd_ >= 0) ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    {
        // Cleared here so that the emulator can be started again after a stop().
        std::lock_guard<std::mutex> hold(mu_);
        stop_ = false;
    }
    // The socket is listening by now, so a board may connect as soon as start() returns; its
    // connection waits in the backlog until run() accepts it.
    thread_ = std::thread([this] { run(); });
    return true;
}

// The order matters: set the flag, wake the poll, join, and close the descriptors only when the
// thread can no longer use them. A second call finds no joinable thread and returns.
void DspEmulator::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> hold(mu_);
        stop_ = true;
    }
    const char b = 1;
    (void)!::write(wake_[1], &b, 1);
    // Joined without mu_ held: run() takes the mutex to read stop_, so holding it here would
    // deadlock.
    thread_.join();
    std::lock_guard<std::mutex> hold(mu_);
    if (conn_fd_ >= 0) ::close(conn_fd_);
    conn_fd_ = -1;
    ::close(listen_fd_);
    listen_fd_ = -1;
    for (int& fd : wake_) {
        ::close(fd);
        // With -1 here a later wake() writes nothing, rather than writing to a descriptor number
        // that may have been reused.
        fd = -1;
    }
    ::unlink(path_.c_str());
}

// Stays in force until it is replaced or cleared. The status applies to each command with this
// code, but delay, index, duplicate, no_answer and the address changes count only when the command
// is the first of its record.
void DspEmulator::set_behaviour(std::uint16_t function_code, const DspBehaviour& b) {
    std::lock_guard<std::mutex> hold(mu_);
    behaviours_[function_code] = b;
}

// Also drops failures armed with fail_once(). An injected buffer status, the silence limit and the
// generation-end delay are left as set.
void DspEmulator::clear_behaviours() {
    std::lock_guard<std::mutex> hold(mu_);
    behaviours_.clear();
    boot_behaviours_.clear();
    pos_behaviours_.clear();
    fail_once_.clear();
}

// Switching off fills the board's send queue, so that its sends meet a full queue at once instead
// of after many records; switching on takes the filler away again.
void DspEmulator::set_reading(bool reading) {
    {
        std::lock_guard<std::mutex> hold(mu_);
        reading_ = reading;
        if (!reading) fill_board_queue_locked();
        else drop_fillers_locked();
    }
    // The thread may be polling with the old descriptor set; waking it makes it build the set
    // again now rather than up to a second later.
    wake();
}

// The pipe does not block. If it is full the byte is lost, which does no harm, since the bytes
// already in it wake the poll.
void DspEmulator::wake() {
    const char b = 1;
    if (wake_[1] >= 0) (void)!::write(wake_[1], &b, 1);
}

// The sink runs on the emulator's thread without mu_ held, so it may call the locking setters. It
// runs before the answer is made, so a slow sink delays the answer.
void DspEmulator::set_command_sink(std::function<void(const DspCommand&)> sink) {
    std::lock_guard<std::mutex> hold(mu_);
    sink_ = std::move(sink);
}

// With the log off, take_record() appends no commands, and wait_for_commands(), which counts log
// entries, sees no progress from them.
void DspEmulator::set_keep_log(bool keep) {
    std::lock_guard<std::mutex> hold(mu_);
    keep_log_ = keep;
}

std::vector<DspCommand> DspEmulator::commands() const {
    std::lock_guard<std::mutex> hold(mu_);
    return log_;
}

void DspEmulator::clear_commands() {
    std::lock_guard<std::mutex> hold(mu_);
    log_.clear();
}

// Counts the entries now in the log, that is, those since the last clear_commands(), not commands
// arriving after the call. Returns false if the timeout passes first.
bool DspEmulator::wait_for_commands(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, timeout, [&] { return log_.size() >= count; });
}

// Counts accepted connections over the emulator's life; unlike the channel state it is not reset
// when a board connects again.
std::size_t DspEmulator::connections() const {
    std::lock_guard<std::mutex> hold(mu_);
    return connections_;
}

std::set<std::uint16_t> DspEmulator::allocated_channels() const {
    std::lock_guard<std::mutex> hold(mu_);
    return channels_;
}

// Holds for one allocation, whether of a channel or of a conference participant, and is forgotten
// when a board connects. The number is handed out even if it is already in use.
void DspEmulator::state_next_channel(std::uint16_t channel) {
    std::lock_guard<std::mutex> hold(mu_);
    stated_channel_ = channel;
}

// Used by the next record of more than one command that gets as far as being answered.
// Single-command records leave it armed; a position beyond the record uses it up without effect.
void DspEmulator::inject_buffer_status(unsigned position, std::uint16_t status) {
    std::lock_guard<std::mutex> hold(mu_);
    buffer_status_ = std::make_pair(position, status);
}

// Packs the three texts one after another, each closed by a zero byte, as the version answer
// carries them. There is room for 255 - 10 = 245 bytes, so texts of more than 242 characters
// together lose their end, closing zero included.
void DspEmulator::set_firmware_versions(const std::string& spu, const std::string& msp, const std::string& t38) {
    std::vector<std::uint8_t> text;
    for (const std::string* t : {&spu, &msp, &t38}) {
        text.insert(text.end(), t->begin(), t->end());
        text.push_back(0);
    }
    // The answer's length is one byte.
    text.resize(std::min<std::size_t>(text.size(), 0xFF - kAnswerLength));
    std::lock_guard<std::mutex> hold(mu_);
    firmware_versions_ = std::move(text);
}

// Lets skip answers with this code pass and then fails one: skip 0 fails the next, skip 2 the
// third. A second call for the same code replaces the first, and a new connection forgets it.
void DspEmulator::fail_once(std::uint16_t function_code, unsigned skip, std::uint16_t status) {
    std::lock_guard<std::mutex> hold(mu_);
    fail_once_[function_code] = {skip, status};
}

// Gives the stated channel if there is one, else the lowest free number. Returns 0 as the status
// for success, or kNoFreeChannel with *channel left alone.
std::uint16_t DspEmulator::allocate_locked(std::uint16_t* channel) {
    if (stated_channel_) {
        *channel = *stated_channel_;
        stated_channel_.reset();
        // A stated number outside the pool is still reported to the board, but not recorded as
        // allocated.
        if (*channel < kDspChannelCount) {
            channels_.insert(*channel);
            made_.insert(*channel);
        }
        return 0;
    }
    for (std::uint16_t ch = 0; ch < kDspChannelCount; ++ch) {
        // insert() both tests and takes the number: second is false when the channel was already
        // in the set.
        if (channels_.insert(ch).second) {
            made_.insert(ch);
            *channel = ch;
            return 0;
        }
    }
    return kNoFreeChannel;
}

// Counts a channel the board uses without having created it on this connection as allocated. made_
// remembers numbers already seen, so one that was created and then destroyed is not brought back
// by a late command for it.
void DspEmulator::adopt_channels_locked(const std::vector<DspCommand>& cmds) {
    for (const auto& c : cmds) {
        if (c.cmd_class != kChannelClass || c.channel_id >= kDspChannelCount) continue;
        if (made_.insert(c.channel_id).second) channels_.insert(c.channel_id);
    }
}

// Takes mu_ itself, so code already holding it must use send_locked() or send_buffer_locked().
// False means that the record could not be encoded, no board is connected or the send failed.
bool DspEmulator::send_record(const std::array<std::uint8_t, 24>& address, const std::vector<std::uint8_t>& buffers) {
    std::vector<std::uint8_t> record(platform::kDspMaxRecord);
    const std::size_t n = platform::encode_dsp_record(address, buffers, record);
    if (n == 0) return false;
    record.resize(n);
    std::lock_guard<std::mutex> hold(mu_);
    if (conn_fd_ < 0) return false;
    return ::send(conn_fd_, record.data(), record.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(record.size());
}

std::string DspEmulator::describe(const DspCommand& c) {
    char head[160];
    std::snprintf(head, sizeof head, "record %llu.%u channel %u: class %02x type %02x fcode %04x index %u length %u words",
                  static_cast<unsigned long long>(c.record), c.position, c.channel_id, c.cmd_class, c.type,
                  c.function_code, c.index, c.length);
    std::string s = head;
    for (const std::uint16_t w : c.words) {
        // A space, four hex digits and the terminator take six of these eight bytes.
        char wb[8];
        std::snprintf(wb, sizeof wb, " %04x", w);
        s += wb;
    }
    return s;
}

// Each pass works out how long to wait, polls without the lock, then handles wake bytes, a new
// connection, at most one record, the queued answers that are due and the voices. Further records
// stay in the socket, and the next poll returns at once for them.
void DspEmulator::run() {
    for (;;) {
        pollfd fds[3];
        int nfds = 0;
        // At most a second's wait, less until the next answer, playout or record deadline.
        timespec wait{1, 0};
        {
            std::lock_guard<std::mutex> hold(mu_);
            if (stop_) return;
            // The positions are fixed: 0 is the wake pipe, 1 the listener, and 2 the board when it
            // is connected and being read. The checks after the poll rely on this.
            fds[nfds++] = {wake_[0], POLLIN, 0};
            fds[nfds++] = {listen_fd_, POLLIN, 0};
            // While reading is off the board's socket stays out of the set; its unread records
            // would otherwise make every poll return at once.
            if (conn_fd_ >= 0 && reading_) fds[nfds++] = {conn_fd_, POLLIN, 0};
            if (const auto due = next_deadline_locked()) {
                const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*due - std::chrono::steady_clock::now());
                // A deadline already past polls without waiting. One less than a second away goes
                // into the nanosecond field, which must stay below 1,000,000,000: 250 ms gives {0,
                // 250000000}. A later one keeps the one-second wait and is looked at again on the
                // next pass.
                if (left.count() <= 0) wait = {0, 0};
                else if (left < std::chrono::seconds(1)) wait = {0, static_cast<long>(left.count())};
            }
        }
        ::ppoll(fds, static_cast<nfds_t>(nfds), &wait, nullptr);
        if (fds[0].revents & POLLIN) {
            char drain[64];
            // The read end does not block, so the loop ends when the pipe is empty; several wakes
            // are taken in one pass.
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        if (fds[1].revents & POLLIN) accept_board();
        bool reading;
        {
            std::lock_guard<std::mutex> hold(mu_);
            reading = reading_;  // it may have been switched off while the poll waited
        }
        // Any event counts, not just readable data, so a hang-up also reaches take_record(), which
        // closes the connection. If accept_board() has just replaced the socket, take_record()
        // reads the new one without blocking.
        if (nfds > 2 && fds[2].revents && reading) take_record();
        std::lock_guard<std::mutex> hold(mu_);
        const auto now = std::chrono::steady_clock::now();
        // Entries due in the same pass go out in the order they were queued, not by due time,
        // which keeps an event behind the answer queued before it.
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->due <= now) {
                send_locked(it->record);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        advance_voice_locked(now);
    }
}

// The earliest time at which the thread has something to send or a voice to advance; empty if
// nothing is scheduled. advance_voice_locked() asks the voices the same question, so a deadline
// that ends the wait is also acted on.
std::optional<std::chrono::steady_clock::time_point> DspEmulator::next_deadline_locked() const {
    std::optional<std::chrono::steady_clock::time_point> due;
    const auto sooner = [&](std::chrono::steady_clock::time_point t) { due = due ? std::min(*due, t) : t; };
    for (const auto& p : pending_) sooner(p.due);
    for (const auto& [channel, voice] : voices_)
        if (const auto t = voice.next_deadline(playout_)) sooner(*t);
    return due;
}

void DspEmulator::accept_board() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard<std::mutex> hold(mu_);
    // The board's next boot: the DSP starts again from nothing.
    if (conn_fd_ >= 0) ::close(conn_fd_);
    // The new connection takes the old one's place; one board is served at a time.
    conn_fd_ = fd;
    // The connection count, the log and the record numbering run on across connections, as do the
    // behaviours; what follows is the state a board builds up itself or arms for its next
    // commands.
    ++connections_;
    channels_.clear();
    made_.clear();
    stated_channel_.reset();
    conferences_.clear();
    stated_conference_.reset();
    converting_.clear();
    memory_.clear();
    host_parts_.clear();
    phy_id_.reset();
    assigned_mac_.reset();
    program_started_ = false;
    downloads_ = 0;
    buffer_status_.reset();
    fail_once_.clear();
    // Answers still waiting belong to the old connection and must not reach the new one. The
    // filler count goes too, since the filler was in the old socket's queue.
    pending_.clear();
    fillers_ = 0;
    records_answered_ = 0;
    const auto now = std::chrono::steady_clock::now();
    // The voices are reset in place rather than erased, so the map keeps its entries for the
    // channels.
    for (auto& [channel, voice] : voices_) voice.reset(playout_, now);
    cv_.notify_all();
}

// Returns true at once if a board is already connected.
bool DspEmulator::wait_for_board(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, timeout, [&] { return conn_fd_ >= 0; });
}

// Reads one record and carries it through decoding, state, log, sink and answer. mu_ is released
// around the receive and the sink, and taken again by answer().
void DspEmulator::take_record() {
    // One byte more than the largest record: a SEQPACKET receive cuts off what does not fit, and
    // without the spare byte an oversized record would look like one of the largest legal size.
    std::vector<std::uint8_t> record(platform::kDspMaxRecord + 1);
    int fd;
    {
        std::lock_guard<std::mutex> hold(mu_);
        fd = conn_fd_;
    }
    if (fd < 0) return;
    const ssize_t n = ::recv(fd, record.data(), record.size(), MSG_DONTWAIT);
    // Zero means that the board closed its end. The channels, voices and log stay readable until
    // the next board connects.
    if (n == 0) {
        std::lock_guard<std::mutex> hold(mu_);
        if (conn_fd_ == fd) {
            ::close(conn_fd_);
            conn_fd_ = -1;
        }
        return;
    }
    // Nothing to read is no error: drop_fillers_locked() may have emptied the queue since the
    // poll.
    if (n < 0) return;
    const auto view = platform::decode_dsp_record(std::span<const std::uint8_t>(record.data(), static_cast<std::size_t>(n)));
    // A malformed record costs only itself; the connection stays open.
    if (!view) {
        std::fprintf(stderr, "dspsim: malformed record of %zd bytes dropped\n", n);
        return;
    }
    std::array<std::uint8_t, 24> addr;
    std::copy(view->address.begin(), view->address.end(), addr.begin());
    // Records with a host-order address have their own handler, which gives back a command for the
    // sink or nothing; the voice and answer steps below are not run for them.
    if (vapi::is_host_order_address(view->address)) {
        std::optional<DspCommand> c;
        std::function<void(const DspCommand&)> sink;
        {
            std::lock_guard<std::mutex> hold(mu_);
            c = host_order_record_locked(view->address, view->buffers);
            sink = sink_;
        }
        cv_.notify_all();
        if (c && sink) sink(*c);
        return;
    }
    // Filler from fill_board_queue_locked() that has reached the front of the queue. It is neither
    // logged nor answered, only counted off.
    if (bytes::get_le16(addr, 20) == kFillerFrameKind) {
        std::lock_guard<std::mutex> hold(mu_);
        if (fillers_ > 0) --fillers_;
        return;
    }
    std::vector<DspCommand> cmds;
    std::function<void(const DspCommand&)> sink;
    std::chrono::steady_clock::time_point hold_answer;
    {
        std::lock_guard<std::mutex> hold(mu_);
        ++records_;
        // Address bytes 14 to 19 are the sender's MAC. It is kept so that events the emulator
        // sends unasked go to the board's own address.
        std::copy_n(addr.begin() + 14, 6, board_mac_.begin());
        board_mac_known_ = true;
        for (unsigned i = 0; i < view->count; ++i) {
            const auto b = view->buffer(i);
            DspCommand c;
            c.record = records_;
            c.position = i;
            c.channel_id = bytes::get_le16(view->address, 22);
            std::copy_n(view->address.begin() + 8, 6, c.dest_mac.begin());
            std::copy_n(view->address.begin() + 14, 6, c.src_mac.begin());
            c.index = b[0];
            c.length = b[1];
            c.cmd_class = b[2];
            c.type = b[3];
            c.function_code = bytes::get_le16(b, 4);
            // The count comes from the record, so it is limited to the words the buffer holds
            // after its 8-byte head; a larger one would read past the buffer.
            const std::size_t words = std::min<std::size_t>(bytes::get_le16(b, 6), (platform::kDspBufferSize - 8) / 2);
            // Buffer byte 8 is command offset 6, the reserved word. So words[0] is the reserved
            // word and words[1] the first parameter, at command offset 8.
            for (std::size_t w = 0; w < words; ++w) c.words.push_back(bytes::get_le16(b, 8 + 2 * w));
            cmds.push_back(c);
            if (keep_log_) log_.push_back(c);
        }
        // Comes before answer(), so that an allocation there does not hand out a channel this
        // record already uses.
        adopt_channels_locked(cmds);
        // The time before which the answer must not go out; it is the present moment when no
        // speech command asks for more.
        hold_answer = voice_locked(cmds, std::chrono::steady_clock::now());
        sink = sink_;
    }
    cv_.notify_all();
    // Called on copies with the lock released, and before answer(), so a behaviour the sink sets
    // still applies to the command it was just shown.
    if (sink)
        for (const auto& c : cmds) sink(c);
    answer(cmds, addr, hold_answer);
}

namespace {
// Declared ahead because answer() needs it; the definition is further down, in the same unnamed
// namespace.
std::vector<std::uint8_t> event_buffer(std::uint8_t cmd_class, std::uint8_t type, std::uint16_t fc,
                                       const std::vector<std::uint16_t>& words_from_6);
// A successful class 2 command with either of the first two codes, leading its record, makes
// answer() send an event with the third.
constexpr std::uint16_t kCidMessageLead = 0x8039;
constexpr std::uint16_t kCidMessage = 0x803B;
constexpr std::uint16_t kGenerationEnd = 0x803D;
}  // namespace

// The delay counts from the moment the answer is due, not from the command's arrival. An empty
// value turns the event off; zero sends it right behind the answer.
void DspEmulator::set_generation_end(std::optional<std::chrono::milliseconds> delay) {
    std::lock_guard<std::mutex> hold(mu_);
    generation_end_ = delay;
}

// After this many records on a connection nothing more is answered; 0 silences the emulator from
// the start and an empty value lifts the limit. The count starts again with each board.
void DspEmulator::set_silent_after(std::optional<std::size_t> records) {
    std::lock_guard<std::mutex> hold(mu_);
    silent_after_ = records;
}

// Answers a whole record with one record, holding one buffer per command except indications. The
// first command's behaviour, lead, decides the delay, duplication, index and address, while the
// status is worked out for each command.
void DspEmulator::answer(const std::vector<DspCommand>& cmds, const std::array<std::uint8_t, 24>& request_addr,
                         std::chrono::steady_clock::time_point hold_until) {
    std::lock_guard<std::mutex> hold(mu_);
    if (silent_after_ && records_answered_ >= *silent_after_) return;
    // Counted before no_answer is looked at, so a withheld answer also uses up the silence limit.
    ++records_answered_;
    // A code with no behaviour set gets a default DspBehaviour.
    const auto find = [&](std::uint16_t fc) {
        const auto it = behaviours_.find(fc);
        return it == behaviours_.end() ? DspBehaviour{} : it->second;
    };
    // A device in its boot ROM answers in the ROM's single form.
    if (cmds.front().cmd_class == kBootRomClass) {
        for (const auto& c : cmds) boot_rom_answer_locked(c, request_addr);
        return;
    }
    const DspBehaviour lead = find(cmds.front().function_code);
    if (lead.no_answer) return;
    std::vector<std::uint8_t> buffers;
    std::optional<std::pair<unsigned, std::uint16_t>> injected;
    // A status aimed at one buffer waits for a record with several commands.
    if (cmds.size() > 1 && buffer_status_) {
        injected = buffer_status_;
        buffer_status_.reset();
    }
    for (const auto& c : cmds) {
        if (c.type == 5) continue;  // indications are never answered
        const DspBehaviour b = find(c.function_code);
        std::vector<std::uint8_t> buf(platform::kDspBufferSize, 0);
        std::uint8_t index = c.index;
        if (c.position == 0 && lead.index == DspBehaviour::Index::kStale) index = stale(c.index);
        if (c.position == 0 && lead.index == DspBehaviour::Index::kZero) index = 0;
        const bool device = c.cmd_class == 6;
        const bool create = device && (c.function_code == kCreateChannel || c.function_code == kCreateConference ||
                                       c.function_code == kCreateParticipant);
        const bool version = device && c.function_code == kFirmwareVersionQuery;
        const std::size_t len = create ? kCreateAnswerLength
                                : version ? kAnswerLength + firmware_versions_.size()
                                          : kAnswerLength;
        std::uint16_t status = b.status;
        std::uint16_t made = 0;
        // The order of the tests matters. A non-zero behaviour status fails the command before any
        // state changes. conference_answer_locked() returns true for the codes it handles,
        // participants included, so only a create it does not know, the plain channel, goes on to
        // allocate_locked().
        if (status == 0 && device && !conference_answer_locked(c, &status, &made) && create)
            status = allocate_locked(&made);
        if (status == 0 && device && c.function_code == kDestroyChannel) {
            // The channel number is the word at command offset 8 (the second from the reserved word).
            const std::uint16_t gone = c.words.size() > 1 ? c.words[1] : 0xFFFF;
            if (channels_.erase(gone) == 0) status = kNoSuchChannel;
        }
        // The injected status replaces whatever was worked out above, and an armed fail_once()
        // below has the last word.
        if (injected && injected->first == c.position) status = injected->second;
        // Each answer with this code counts skip down by one; at zero the failure is given once
        // and removed.
        if (const auto once = fail_once_.find(c.function_code); once != fail_once_.end()) {
            if (once->second.first == 0) {
                status = once->second.second;
                fail_once_.erase(once);
            } else {
                --once->second.first;
            }
        }
        buf[0] = index;
        buf[1] = static_cast<std::uint8_t>(len);
        buf[2] = c.cmd_class;
        buf[3] = answer_type(c.type);
        bytes::put_le16(buf, 4, c.function_code);
        // The word count from command offset 6 on, with the length first rounded up to a multiple
        // of four. Lengths 10 and 12 both give (12 - 6) / 2 = 3 words; a version answer of 19
        // bytes gives (20 - 6) / 2 = 7.
        bytes::put_le16(buf, 6, static_cast<std::uint16_t>((((len + 3) & ~std::size_t{3}) - 6) / 2));
        bytes::put_le16(buf, 10, status);  // command offset 8
        if (create && status == 0) bytes::put_le16(buf, 12, made);  // command offset 10
        if (version) std::copy(firmware_versions_.begin(), firmware_versions_.end(), buf.begin() + 12);
        buffers.insert(buffers.end(), buf.begin(), buf.end());
    }
    // A record made up only of indications gets no answer.
    if (buffers.empty()) return;
    std::array<std::uint8_t, 24> addr{};
    bytes::put_le16(addr, 0, static_cast<std::uint16_t>(platform::kDspFamily));
    bytes::put_be16(addr, 2, platform::kDspProtocol);
    std::copy_n(request_addr.begin() + 4, 4, addr.begin() + 4);
    std::copy_n(request_addr.begin() + 14, 6, addr.begin() + 8);  // back to the board's MAC
    // From the device the board addressed, so that every device of one socket has its own;
    // a record that names none is the board's DSP's.
    const bool named = std::any_of(request_addr.begin() + 8, request_addr.begin() + 14, [](std::uint8_t b) { return b != 0; }) &&
                       !std::all_of(request_addr.begin() + 8, request_addr.begin() + 14, [](std::uint8_t b) { return b == 0xFF; });
    if (lead.unknown_mac) std::copy(kUnknownMac.begin(), kUnknownMac.end(), addr.begin() + 14);
    else if (named) std::copy_n(request_addr.begin() + 8, 6, addr.begin() + 14);
    else std::copy(kDspMac.begin(), kDspMac.end(), addr.begin() + 14);
    bytes::put_le16(addr, 20, kFrameKindCommand);
    const std::uint16_t channel = bytes::get_le16(request_addr, 22);
    // One past the request's channel, so that the answer matches no request on it; 0xFFFF wraps to
    // 0.
    bytes::put_le16(addr, 22, lead.wrong_channel ? static_cast<std::uint16_t>(channel + 1) : channel);
    std::vector<std::uint8_t> record(platform::kDspMaxRecord);
    record.resize(platform::encode_dsp_record(addr, buffers, record));
    const auto now = std::chrono::steady_clock::now();
    // The later of the two wins: the configured delay, or the time until which the speech in the
    // record holds its answer back.
    const auto due = std::max(now + lead.delay, hold_until);
    record_mode_locked(cmds, addr, due);
    for (int copies = lead.duplicate ? 2 : 1; copies > 0; --copies) {
        if (due > now) pending_.push_back({due, record});
        else send_locked(record);
    }
    const DspCommand& first = cmds.front();
    const bool message = first.function_code == kCidMessageLead || first.function_code == kCidMessage;
    // The event follows only a class 2 message that was not set up to fail, and only while a delay
    // is set.
    if (!message || first.cmd_class != 2 || find(first.function_code).status != 0 || !generation_end_) return;
    std::vector<std::uint8_t> event(platform::kDspMaxRecord);
    // Uses the answer's address, so a changed channel or MAC applies to the event as well. The two
    // zero words are the reserved word and one parameter.
    event.resize(platform::encode_dsp_record(addr, event_buffer(2, 3, kGenerationEnd, {0, 0}), event));
    // A delayed answer sends even an event without delay through the queue; sent directly, it
    // would overtake its answer.
    if (due > now || generation_end_->count() > 0) pending_.push_back({due + *generation_end_, event});
    else send_locked(event);
}

// A SEQPACKET send fails only once the sender's queue is full, which takes some ninety
// records; the module's queue in front of a DSP that stopped reading is full already. So the
// emulator fills the board's queue itself: it takes a duplicate of the board's socket (the
// peer process's descriptor whose peer is this emulator's path) and sends filler records on
// it until the queue takes no more. Without the right to do that it leaves the queue as is.
void DspEmulator::fill_board_queue_locked() {
    if (conn_fd_ < 0) return;
    // The kernel names the process at the other end, whose descriptors are searched below.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(conn_fd_, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return;
    sockaddr_un own{};
    socklen_t own_len = sizeof own;
    // The board's socket is recognised by its peer name being this listening address.
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&own), &own_len) != 0) return;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, peer.pid, 0));
    if (pidfd < 0) return;
    const std::string dir = "/proc/" + std::to_string(peer.pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    std::vector<std::uint8_t> filler(platform::kDspRecordHeader + platform::kDspBufferSize, 0);
    bytes::put_le16(filler, 20, kFillerFrameKind);
    // A buffer count of one makes the filler a well-formed record, as take_record() decodes a
    // record before it looks at the frame kind.
    bytes::put_le32(filler, platform::kDspAddressSize, 1);
    // If the directory could not be opened the loop body does not run, and nothing is filled.
    for (dirent* e = d ? ::readdir(d) : nullptr; e != nullptr; e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        // Makes a duplicate in this process: closing it leaves the board's own descriptor open,
        // and a send on it goes into the same queue. It fails if the descriptor has been closed
        // since the listing or if access is refused.
        const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::atoi(e->d_name), 0));
        if (fd < 0) continue;
        sockaddr_un to{};
        socklen_t to_len = sizeof to;
        int type = 0;
        socklen_t type_len = sizeof type;
        // The type, the connection and the peer name must all match, so that nothing is written to
        // the process's other descriptors.
        const bool board = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) == 0 && type == SOCK_SEQPACKET &&
                           ::getpeername(fd, reinterpret_cast<sockaddr*>(&to), &to_len) == 0 && to_len == own_len &&
                           std::memcmp(&to, &own, own_len) == 0;
        // Counts the records that went in before the queue was full; take_record() and
        // drop_fillers_locked() count them off again.
        unsigned sent = 0;
        while (board && ::send(fd, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) ++sent;
        ::close(fd);
        fillers_ += sent;
        if (sent > 0) break;  // a socket whose far end has gone takes nothing: not the live one
    }
    if (d) ::closedir(d);
    ::close(pidfd);
}

// Takes the filler off the front of the queue at once, so the board's next send has room as
// soon as reading is on again; records the board sent before the filler stay for the thread.
void DspEmulator::drop_fillers_locked() {
    std::vector<std::uint8_t> head(platform::kDspMaxRecord + 1);
    while (fillers_ > 0 && conn_fd_ >= 0) {
        // Looks without taking, so that a record from the board is left in place for
        // take_record().
        const ssize_t n = ::recv(conn_fd_, head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
        // Stops at the first record that is not filler, or when nothing is there. Filler behind a
        // board's record is counted off later by take_record().
        if (n < static_cast<ssize_t>(platform::kDspAddressSize) || bytes::get_le16(head, 20) != kFillerFrameKind) break;
        (void)::recv(conn_fd_, head.data(), head.size(), MSG_DONTWAIT);
        --fillers_;
    }
}

// A record that finds the queue full is dropped without report, so the thread does not block on a
// board that is not reading. An empty record is what a failed encoding leaves behind.
void DspEmulator::send_locked(const std::vector<std::uint8_t>& record) {
    if (conn_fd_ < 0 || record.empty()) return;
    (void)::send(conn_fd_, record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace sim

namespace sim {

std::array<std::uint8_t, 24> DspEmulator::board_address(std::uint16_t kind, std::uint16_t channel) const {
    std::lock_guard<std::mutex> hold(mu_);
    return board_address_locked(kind, channel);
}

// The address of a record going to the board: family at 0, protocol at 2 (big-endian), interface
// at 4, the board's MAC at 8, the DSP's at 14, frame kind at 20 and channel at 22.
std::array<std::uint8_t, 24> DspEmulator::board_address_locked(std::uint16_t kind, std::uint16_t channel) const {
    std::array<std::uint8_t, 24> addr{};
    bytes::put_le16(addr, 0, static_cast<std::uint16_t>(platform::kDspFamily));
    bytes::put_be16(addr, 2, platform::kDspProtocol);
    bytes::put_le32(addr, 4, static_cast<std::uint32_t>(platform::kDspInterfaceIndex));
    std::uint8_t mac[6] = {};
    // Until the board has sent an ordinary record its MAC is not known, and the interface's own is
    // used.
    if (board_mac_known_) std::copy(board_mac_.begin(), board_mac_.end(), mac);
    else platform::dsp_interface_mac(platform::kDspInterfaceName, mac);
    std::copy(mac, mac + 6, addr.begin() + 8);
    std::copy(kDspMac.begin(), kDspMac.end(), addr.begin() + 14);
    bytes::put_le16(addr, 20, kind);
    bytes::put_le16(addr, 22, channel);
    return addr;
}

namespace {

// One command buffer in the adapter's layout; words from command byte 6 on.
std::vector<std::uint8_t> event_buffer(std::uint8_t cmd_class, std::uint8_t type, std::uint16_t fc,
                                       const std::vector<std::uint16_t>& words_from_6) {
    std::vector<std::uint8_t> b(platform::kDspBufferSize, 0);
    const std::size_t n = std::min<std::size_t>(words_from_6.size(), (platform::kDspBufferSize - 8) / 2);
    b[0] = 0;
    // The length in command bytes: the 6-byte header and the words, so two words give 10. The
    // limit keeps it within one byte.
    b[1] = static_cast<std::uint8_t>(std::min<std::size_t>(6 + 2 * n, 254));
    b[2] = cmd_class;
    b[3] = type;
    bytes::put_le16(b, 4, fc);
    bytes::put_le16(b, 6, static_cast<std::uint16_t>(n));
    for (std::size_t i = 0; i < n; ++i) bytes::put_le16(b, 8 + 2 * i, words_from_6[i]);
    return b;
}

// Packs bytes low half first, the form event_buffer() takes. An odd last byte gets a zero high
// half: 1, 2, 3 becomes 0x0201, 0x0003.
std::vector<std::uint16_t> words_of(const std::vector<std::uint8_t>& bytes_from_6) {
    std::vector<std::uint16_t> w((bytes_from_6.size() + 1) / 2, 0);
    for (std::size_t i = 0; i < bytes_from_6.size(); ++i)
        w[i / 2] = static_cast<std::uint16_t>(w[i / 2] | (bytes_from_6[i] << (8 * (i % 2))));
    return w;
}

constexpr std::uint16_t kSyncDat = 0x9402;
constexpr std::uint16_t kSyncEof = 0x9403;
constexpr std::size_t kFirstSegmentHeader = 20;  // command header, 3 words, 8-byte frame header
constexpr std::size_t kLaterSegmentHeader = 8;
constexpr std::size_t kMaxCommand = 254;

}  // namespace

// Puts the reserved word in front, so the first parameter lands at command offset 8. Both calls
// below take mu_ in turn, so the caller must not hold it.
bool DspEmulator::send_event(std::uint16_t channel, std::uint16_t function_code, const std::vector<std::uint16_t>& params,
                             std::uint8_t cmd_class, std::uint8_t type, std::uint16_t frame_kind) {
    std::vector<std::uint16_t> words{0};
    words.insert(words.end(), params.begin(), params.end());
    return send_record(board_address(frame_kind, channel), event_buffer(cmd_class, type, function_code, words));
}

bool DspEmulator::send_link_status(bool up) { return send_event(0xFFFF, 0x9333, {static_cast<std::uint16_t>(up ? 1 : 0)}, 6); }

bool DspEmulator::send_memory_alarm(std::uint16_t channel) { return send_event(channel, 0, {0}, 0xC1, 0x75); }

// A plain class 2 event whose frame kind is the caller's choice.
bool DspEmulator::send_error_frame(std::uint16_t kind, std::uint16_t channel) {
    return send_event(channel, 0x8001, {0}, 2, 3, kind);
}

namespace {

// The command buffers of one recorded frame: a single SYNCEOF when it fits one command, else
// SYNCDAT segments of at most segment payload bytes each, ended by a SYNCEOF. The first
// carries 3 zero words and the frame header (position, count, payload length).
std::vector<std::vector<std::uint8_t>> speech_buffers(const std::vector<std::uint8_t>& payload, std::size_t segment,
                                                      std::uint32_t position, std::uint16_t count) {
    // Room for payload is 254 - 20 = 234 bytes in the first command and 254 - 8 = 246 in a later
    // one. With no segment limit a 600-byte frame goes as 234, 246 and 120 bytes: two SYNCDAT and
    // a SYNCEOF.
    const std::size_t first_room = kMaxCommand - kFirstSegmentHeader;
    const std::size_t later_room = kMaxCommand - kLaterSegmentHeader;
    const std::size_t first = std::min(payload.size(), segment ? std::min(segment, first_room) : first_room);
    // Command bytes 6 to 19: three zero words, then the position at 6, the count at 10 and the
    // length at 12 within the body.
    std::vector<std::uint8_t> body(14, 0);
    bytes::put_le32(body, 6, position);
    bytes::put_le16(body, 10, count);
    // The length of the whole frame, not of this segment.
    bytes::put_le16(body, 12, static_cast<std::uint16_t>(payload.size()));
    body.insert(body.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(first));
    std::size_t at = first;
    std::vector<std::vector<std::uint8_t>> out;
    for (;;) {
        // True at once for an empty payload, which so gives a single SYNCEOF with just the frame
        // header.
        const bool last = at >= payload.size();
        out.push_back(event_buffer(2, 3, last ? kSyncEof : kSyncDat, words_of(body)));
        if (last) break;
        const std::size_t n = std::min(payload.size() - at, segment ? std::min(segment, later_room) : later_room);
        body.assign(2, 0);  // the reserved word, then payload from command byte 8
        body.insert(body.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                    payload.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
    return out;
}

// The command bytes from byte 6 on, as the board wrote them.
std::vector<std::uint8_t> bytes_from_6(const DspCommand& c) {
    // Undoes the word reading of take_record(). The size is even, so voice_locked() passes the
    // command's own length along with speech.
    std::vector<std::uint8_t> b(2 * c.words.size());
    for (std::size_t i = 0; i < c.words.size(); ++i) bytes::put_le16(b, 2 * i, c.words[i]);
    return b;
}

}  // namespace

bool DspEmulator::send_speech(std::uint16_t channel, const std::vector<std::uint8_t>& payload, std::size_t segment) {
    bool ok = true;
    // Each segment is a record of its own. After a failed send the rest are not sent, and the
    // result is false.
    for (const auto& b : speech_buffers(payload, segment, 0, 0)) ok = ok && send_record(board_address(1, channel), b);
    return ok;
}

// Unlike send_locked() it reports whether the record went out, which advance_voice_locked() needs
// to count frames. It does not block: a full queue gives false.
bool DspEmulator::send_buffer_locked(const std::array<std::uint8_t, 24>& address, const std::vector<std::uint8_t>& buffer) {
    std::vector<std::uint8_t> record(platform::kDspMaxRecord);
    const std::size_t n = platform::encode_dsp_record(address, buffer, record);
    if (n == 0 || conn_fd_ < 0) return false;
    return ::send(conn_fd_, record.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(n);
}

// Applies a record's commands to the voices before it is answered, and returns the time its answer
// has to wait for.
std::chrono::steady_clock::time_point DspEmulator::voice_locked(const std::vector<DspCommand>& cmds,
                                                                std::chrono::steady_clock::time_point now) {
    auto hold = now;
    for (const auto& c : cmds) {
        // A destroy names its channel in the first parameter, not in the record's address.
        if (c.cmd_class == 6 && c.type == 0 && c.function_code == kDestroyChannel && c.words.size() > 1) {
            if (const auto it = voices_.find(c.words[1]); it != voices_.end()) it->second.reset(playout_, now);
            continue;
        }
        if (c.cmd_class != 2 || c.type != 0) continue;
        const auto from6 = bytes_from_6(c);
        std::optional<bool> mu_law;
        if (const auto mode = mode_of_command(c.cmd_class, c.type, c.function_code, from6, &mu_law)) {
            // The first mode command for a channel creates its voice.
            voices_[c.channel_id].enter(*mode, mu_law, playout_, now);
        } else if (c.function_code == kSpeechData || c.function_code == kSpeechEnd) {
            // One answer covers the whole record, so the latest time asked for by any of its
            // speech commands holds.
            hold = std::max(hold, voices_[c.channel_id].take_speech(c.function_code, c.length, from6, playout_, now));
        }
    }
    return hold;
}

// Moves on the voices whose deadline has come and sends the recorded frames they give.
void DspEmulator::advance_voice_locked(std::chrono::steady_clock::time_point now) {
    bool changed = false;  // a gap counted or a frame sent: waiters look again
    for (auto& [channel, voice] : voices_) {
        const auto due = voice.next_deadline(playout_);
        if (!due || *due > now) continue;
        changed = true;
        for (const auto& frame : voice.advance(playout_, now)) {
            const auto address = board_address_locked(1, channel);
            bool ok = true;
            // After a failed segment the remaining ones are still tried, but the frame is not
            // counted as sent.
            for (const auto& b : speech_buffers(frame.payload, 0, frame.position, 1))
                ok = send_buffer_locked(address, b) && ok;
            if (ok) voice.note_record_frame_sent();
        }
    }
    if (changed) cv_.notify_all();
}

void DspEmulator::set_playout_rate(std::size_t bytes_per_second) {
    {
        std::lock_guard<std::mutex> hold(mu_);
        playout_.rate = bytes_per_second;
    }
    // A new rate can bring a deadline forward, so the thread has to work out its wait again.
    wake();
}

void DspEmulator::set_keep_played(bool keep) {
    std::lock_guard<std::mutex> hold(mu_);
    playout_.keep = keep;
}

void DspEmulator::set_playout_buffer(std::size_t bytes) {
    {
        std::lock_guard<std::mutex> hold(mu_);
        playout_.buffer = bytes;
    }
    wake();
}

// Returns a copy, empty for a channel without a voice.
std::vector<std::uint8_t> DspEmulator::played(std::uint16_t channel) const {
    std::lock_guard<std::mutex> hold(mu_);
    const auto it = voices_.find(channel);
    return it == voices_.end() ? std::vector<std::uint8_t>{} : it->second.played();
}

void DspEmulator::clear_played(std::uint16_t channel) {
    std::lock_guard<std::mutex> hold(mu_);
    if (const auto it = voices_.find(channel); it != voices_.end()) it->second.clear_played();
}

// Looks at the bytes kept now, so clear_played() starts the count again. A channel without a voice
// does not satisfy it, even for 0 bytes.
bool DspEmulator::wait_for_played(std::uint16_t channel, std::size_t bytes, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, timeout, [&] {
        const auto it = voices_.find(channel);
        return it != voices_.end() && it->second.played().size() >= bytes;
    });
}

PlayoutStats DspEmulator::playout_stats(std::uint16_t channel) const {
    std::lock_guard<std::mutex> hold(mu_);
    const auto it = voices_.find(channel);
    return it == voices_.end() ? PlayoutStats{} : it->second.stats();
}

// The predicate runs with mu_ held, so it must not call the emulator's own methods. A channel
// without a voice shows it default statistics.
bool DspEmulator::wait_for_playout(std::uint16_t channel, const std::function<bool(const PlayoutStats&)>& done,
                                   std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, timeout, [&] {
        const auto it = voices_.find(channel);
        return done(it == voices_.end() ? PlayoutStats{} : it->second.stats());
    });
}

// played() takes the lock and copies, so the file is written without holding up the emulator's
// thread.
bool DspEmulator::write_playout_wav(std::uint16_t channel, const std::string& path, bool mu_law) const {
    const std::vector<std::uint8_t> data = played(channel);
    // The header's sizes are 32-bit, so data that would exceed them together with the header is
    // refused before the file is touched.
    if (data.size() > 0xFFFFFFFFu - kVoiceWavHeaderSize) return false;
    std::uint8_t header[kVoiceWavHeaderSize];
    make_g711_wav_header(header, static_cast<std::uint32_t>(data.size()), mu_law);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Closed before the test below, so that an error in writing out the last buffered bytes also
    // gives false.
    out.close();
    return static_cast<bool>(out);
}

std::vector<std::uint16_t> DspEmulator::played_channels() const {
    std::lock_guard<std::mutex> hold(mu_);
    std::vector<std::uint16_t> out;
    for (const auto& [channel, voice] : voices_)
        if (voice.stats().frames > 0 || !voice.played().empty()) out.push_back(channel);
    return out;
}

// Empty if the channel has no voice, or if its voice has no coding law to report.
std::optional<bool> DspEmulator::played_mu_law(std::uint16_t channel) const {
    std::lock_guard<std::mutex> hold(mu_);
    const auto it = voices_.find(channel);
    return it == voices_.end() ? std::nullopt : it->second.mu_law();
}

ChannelMode DspEmulator::channel_mode(std::uint16_t channel) const {
    std::lock_guard<std::mutex> hold(mu_);
    const auto it = voices_.find(channel);
    return it == voices_.end() ? ChannelMode::kIdle : it->second.mode();
}

// Creates the channel's voice if need be, so a source can be set before the board uses the
// channel. The wake makes the thread take account of any new frame deadline.
void DspEmulator::set_record_source(std::uint16_t channel, std::vector<std::uint8_t> bytes, std::size_t frame_bytes) {
    {
        std::lock_guard<std::mutex> hold(mu_);
        voices_[channel].set_record_source(std::move(bytes), frame_bytes, playout_, std::chrono::steady_clock::now());
    }
    wake();
}

std::uint64_t DspEmulator::record_frames_sent(std::uint16_t channel) const {
    std::lock_guard<std::mutex> hold(mu_);
    const auto it = voices_.find(channel);
    return it == voices_.end() ? 0 : it->second.record_frames_sent();
}

// Counts frames whose segments were all sent, as advance_voice_locked() notes them; a channel
// without a voice keeps it waiting until the timeout.
bool DspEmulator::wait_for_record_frames(std::uint16_t channel, std::uint64_t frames,
                                         std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, timeout, [&] {
        const auto it = voices_.find(channel);
        return it != voices_.end() && it->second.record_frames_sent() >= frames;
    });
}

}  // namespace sim
