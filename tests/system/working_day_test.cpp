// One working day of the whole board, as its users run it: vmboard under its supervisor in the
// board namespace; the DSP emulator behind its DSP socket; in the peer namespace the call server
// (`callserver serve`, which takes its commands from a file the test appends to), the stock mail
// server (aiosmtpd) and FTP server (pyftpdlib), the scripted TFTP server (sim/tftpd: the board's
// download wants a CRC in every data packet), an administrator's browser (headless Chromium)
// and a maintenance engineer on TCP port 5003.
//
// Channels are counted from 1 here, as a person at the call server counts them; channel N is
// the board's channel N-1 and call id 0x10000000 + N-1. The DSP emulator gives each new
// connection its lowest free channel; the test keeps which channel got which.
//
// The test's output folder ($VMBOARD_TEST_OUTPUT, else test-output/ in the build directory)
// gets working_day/admin.png (the administrator's page), journal.jsonl (the journal without
// the watchdog, LED, prompt-bit and relay lines), channel1.wav (what channel 1 played, to listen to) and
// callserver.log (the call server's commands and the board's events). scripts/demo runs it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "callserver/call_server.h"
#include "platform/bytes.h"
#include "sys/g711.h"
#include "sys/wav_header.h"
#include "system/board_fixture.h"
#include "system/console_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using system_test::BoardFixture;
using system_test::Child;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kFirstCallId = 0x10000000;
constexpr char kWebPassword[] = "board pw";

std::string built(const std::string& rel) { return std::string(VMBOARD_BINARY_DIR) + "/" + rel; }
std::string source(const std::string& rel) { return std::string(VMBOARD_SOURCE_DIR) + "/" + rel; }

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
std::string read_text(const fs::path& p) {
    const Bytes b = read_file(p);
    return std::string(b.begin(), b.end());
}
void write_file(const fs::path& p, const Bytes& b) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
using sim::from_hex;
std::string hex(const Bytes& b) { return sim::hex(b); }
// A call-server element: tag, length, value.
Bytes ie(std::uint8_t tag, const Bytes& v) { return cat({{tag, static_cast<std::uint8_t>(v.size())}, v}); }
Bytes text(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}
Bytes port_bytes(int port) { return {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}; }

// A mu-law WAV file as the board writes them.
Bytes mu_law_wav(const Bytes& audio) {
    Bytes h(58);
    make_voice_wav_header(h, static_cast<std::uint32_t>(audio.size()), 0x1FFF);
    return cat({h, audio});
}

// The samples of a WAV file's data chunk and whether it says mu-law (format 7).
struct Wav {
    bool mu_law = false;
    Bytes data;
};
std::optional<Wav> parse_wav(const Bytes& f) {
    if (f.size() < 20 || std::memcmp(f.data(), "RIFF", 4) != 0 || std::memcmp(f.data() + 8, "WAVE", 4) != 0)
        return std::nullopt;
    Wav w;
    for (std::size_t at = 12; at + 8 <= f.size();) {
        const std::uint32_t len = bytes::get_le32(f, at + 4);
        if (std::memcmp(f.data() + at, "fmt ", 4) == 0 && at + 10 <= f.size()) w.mu_law = bytes::get_le16(f, at + 8) == 7;
        if (std::memcmp(f.data() + at, "data", 4) == 0) {
            if (at + 8 + len > f.size()) return std::nullopt;
            w.data.assign(f.begin() + static_cast<std::ptrdiff_t>(at + 8), f.begin() + static_cast<std::ptrdiff_t>(at + 8 + len));
            return w;
        }
        at += 8 + len + (len & 1);
    }
    return std::nullopt;
}

Bytes to_mu_law(Bytes a_law) {
    for (auto& b : a_law) b = static_cast<std::uint8_t>(ConvertAtoUlaw(b));
    return a_law;
}

// True when the files were heard whole and in this order, with no more than a few frames of
// fill before, between and after them (the feeders pad each file to whole frames).
bool heard_in_order(const Bytes& heard, const std::vector<Bytes>& files, std::string* why) {
    constexpr std::ptrdiff_t kFill = 3 * 160;
    auto at = heard.begin();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto found = std::search(at, heard.end(), files[i].begin(), files[i].end());
        if (found == heard.end()) {
            *why = "file " + std::to_string(i) + " not heard after byte " + std::to_string(at - heard.begin());
            return false;
        }
        if (found - at > kFill) {
            *why = "file " + std::to_string(i) + " heard only after " + std::to_string(found - at) + " other bytes";
            return false;
        }
        at = found + static_cast<std::ptrdiff_t>(files[i].size());
    }
    if (heard.end() - at > kFill) {
        *why = std::to_string(heard.end() - at) + " bytes heard after the last file";
        return false;
    }
    return true;
}

// What the record command below tells the board of its message, and the 132-byte header the
// board must write for it, laid out by hand: callee 201 (mailbox 102*), caller 7, the caller's
// name, 27 December 2026 01:35:05, a new message (flag 1); flag 0 is a message already heard.
const Bytes kRecordElements = {1, 6, 0x00, 0xC9, 0x1A, 0x2B, 0x00, 0x00,  // callee 201, 102*
                               2, 6, 0x00, 0x07, 0x70, 0x00, 0x00, 0x00,  // caller 7
                               3, 5, 'A', 'l', 'i', 'c', 'e',
                               11, 4, 27, 12, 26, 0,
                               12, 3, 1, 35, 5,
                               16, 1, 0x01};
Bytes message_header(const std::string& name, std::uint8_t flag = 0x01) {
    Bytes h(132, 0);
    std::memcpy(&h[0], "201", 3);
    h[6] = 0x00; h[7] = 0x00; h[8] = 0x2B; h[9] = 0x1A;  // 102* packed, little-endian
    std::memcpy(&h[10], "7", 1);
    h[16] = 0x00; h[17] = 0x00; h[18] = 0x00; h[19] = 0x70;
    std::memcpy(&h[20], name.data(), name.size());
    std::memcpy(&h[44], "empty", 5);
    for (int i = 84; i < 124; ++i) h[i] = 0xFF;
    const std::uint8_t tail[8] = {27, 12, 26, 0, 1, 35, 5, flag};
    std::memcpy(&h[124], tail, 8);
    return h;
}

// Steps of the day that the board cannot do yet, with what is missing. Each later step takes
// only what its own set-up lays down, so it runs without the steps before it.
const std::vector<std::pair<const char*, const char*>> kLeftOut = {};

// An event of the board as the call server printed it.
struct Event {
    unsigned code = 0;
    std::uint32_t call_id = 0;
    Bytes payload;
};

class WorkingDay : public BoardFixture {
protected:
    void SetUp() override {
        BoardFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const char* env = std::getenv("VMBOARD_TEST_OUTPUT");
        out_ = fs::path(env && *env ? env : built("test-output")) / "working_day";
        std::error_code ec;
        fs::remove_all(out_, ec);
        fs::create_directories(out_);
        scratch_ = root().parent_path() / "scratch";
        fs::create_directories(scratch_ / "wav");
        commands_ = scratch_ / "callserver.commands";
        std::ofstream(commands_).close();
    }
    void TearDown() override {
        if (!out_.empty() && !cs_.output.empty()) {
            std::ofstream(out_ / "callserver.log") << output_of(cs_);
        }
        if (!out_.empty() && fs::exists(root() / "sim/journal.jsonl")) {
            std::ofstream excerpt(out_ / "journal.jsonl");
            for (const auto& line : journal_lines())
                if (line.find("\"event\":\"watchdog") == std::string::npos &&
                    line.find("\"role\":\"led\"") == std::string::npos && line.find("prompt_bit") == std::string::npos &&
                    line.find("ip_filter_relay") == std::string::npos)
                    excerpt << line << "\n";
        }
        BoardFixture::TearDown();
    }

    // The call server: one command line appended to its file.
    void order_line(const std::string& line) { std::ofstream(commands_, std::ios::app) << line << "\n"; }
    void order(int channel, int code, const Bytes& elements = {}) {
        order_line("ch" + std::to_string(channel - 1) + " " + std::to_string(code) + (elements.empty() ? "" : " " + hex(elements)));
    }

    std::vector<Event> events() const {
        std::vector<Event> out;
        std::istringstream in(output_of(cs_));
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find(" ms  event ");
            if (at == std::string::npos) continue;
            Event e;
            char payload[4096] = "";
            if (std::sscanf(line.c_str() + at, " ms  event %u call-id %x: %4095s", &e.code, &e.call_id, payload) < 2)
                continue;
            e.payload = from_hex(payload);
            // The slot the registration answer gave leads every event (48 02 and its two bytes).
            if (e.payload.size() >= 4 && e.payload[0] == 0x48 && e.payload[1] == 2)
                e.payload.erase(e.payload.begin(), e.payload.begin() + 4);
            out.push_back(e);
        }
        return out;
    }
    // A step starts here: wait_event looks at the events after this point only.
    void mark() { since_ = events().size(); }
    std::optional<Event> wait_event(unsigned code, int channel, std::chrono::milliseconds deadline = 30s) {
        const std::uint32_t call_id = channel > 0 ? kFirstCallId + static_cast<std::uint32_t>(channel - 1) : 0;
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            const auto all = events();
            for (std::size_t i = since_; i < all.size(); ++i)
                if (all[i].code == code && (channel <= 0 || all[i].call_id == call_id)) return all[i];
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
    }
    std::size_t count_in(const Child& c, const std::string& what) const {
        const std::string s = output_of(c);
        std::size_t n = 0;
        for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
        return n;
    }
    bool wait_count(const Child& c, const std::string& what, std::size_t n, std::chrono::milliseconds deadline) const {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (count_in(c, what) < n) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // The board registered once more than before: the call server answered a registration.
    bool wait_registered(std::size_t times, std::chrono::milliseconds deadline = 60s) {
        return wait_count(cs_, "registered the board", times, deadline);
    }
    bool wait_file_size(const fs::path& p, std::uintmax_t at_least, std::chrono::milliseconds deadline) const {
        const auto until = std::chrono::steady_clock::now() + deadline;
        std::error_code ec;
        for (;;) {
            const auto n = fs::file_size(p, ec);
            if (!ec && n >= at_least) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    bool wait_gone(const fs::path& p, std::chrono::milliseconds deadline) const {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (fs::exists(p)) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Connects the channel and waits for its voice enable at the DSP, which gives each new
    // connection its lowest free channel.
    void connect(int channel) {
        const int dsp = static_cast<int>(dsp_of_.size());
        const std::string enable = "channel " + std::to_string(dsp) + ": class 02 type 00 fcode 8000";
        const std::size_t before = count_in(dsp_, enable);
        order(channel, 66);
        ASSERT_TRUE(wait_count(dsp_, enable, before + 1, 20s)) << "channel " << channel << " not connected\n" << board_log();
        dsp_of_[channel] = dsp;
    }
    // Connects an already connected channel again, as the call server does before each play:
    // the end of a play or recording leaves the channel without its frame settings until the
    // next connect. The freed DSP channel is the lowest free one, so the channel keeps it.
    void reconnect(int channel) {
        const int dsp = dsp_of_.at(channel);
        const std::string enable = "channel " + std::to_string(dsp) + ": class 02 type 00 fcode 8000";
        const std::size_t before = count_in(dsp_, enable);
        order(channel, 67);
        order(channel, 66);
        ASSERT_TRUE(wait_count(dsp_, enable, before + 1, 20s)) << "channel " << channel << " not connected again\n" << board_log();
    }
    void disconnect_all() {
        for (const auto& [channel, dsp] : dsp_of_) order(channel, 67);
        dsp_of_.clear();
    }
    // What the channel's DSP channel played since the DSP's last reset, from the emulator's WAV
    // file; its path in *path.
    std::optional<Wav> played(int channel, fs::path* path = nullptr) {
        const fs::path file = scratch_ / "wav" / ("ch" + std::to_string(dsp_of_.at(channel)) + ".wav");
        if (path) *path = file;
        std::error_code ec;
        fs::remove(file, ec);
        const std::size_t written = count_in(dsp_, "dspsim: wrote ");
        ::kill(-dsp_.pid, SIGUSR1);
        if (!wait_count(dsp_, "dspsim: wrote ", written + 1, 10s)) return std::nullopt;
        // The files are written one after the other: ours may come after the first line.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (output_of(dsp_).find("wrote " + file.string()) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        return parse_wav(read_file(file));
    }

    // The engineer on the remote console: logs in, runs the commands and prints what each
    // answered, between lines "== COMMAND" and "== end".
    Child engineer(const std::vector<std::string>& commands, bool then_reset = false) {
        std::string script = system_test::kConsoleClientPrelude + R"(
login()
def run(cmd):
    global buf
    s.sendall(cmd.encode() + b"\r\n")
    text = b""
    while b"main> " not in buf:
        d = s.recv(4096)
        if not d:
            raise SystemExit("closed during " + cmd)
        buf += d
    text, buf = buf[:buf.index(b"main> ")], buf[buf.index(b"main> ") + 6:]
    print("== " + cmd + "\n" + text.decode(errors="replace") + "\n== end", flush=True)
)";
        for (const auto& c : commands) script += "run(\"" + c + "\")\n";
        if (then_reset) {
            script += "s.sendall(b\"reset\\r\\n\")\nuntil(b\" reset ...\")\nprint(\"reset sent\", flush=True)\n";
        } else {
            script += "s.sendall(b\"exit\\r\\n\")\nuntil(b\"Maintenance Utility\")\nprint(\"logged out\", flush=True)\n";
        }
        return start_in_peer({"/usr/bin/python3", "-c", script});
    }
    // What one command answered in an engineer's output.
    static std::string answer_of(const std::string& out, const std::string& command) {
        const auto at = out.find("== " + command + "\n");
        if (at == std::string::npos) return {};
        const auto end = out.find("\n== end", at);
        return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }

    // The administrator at the browser (see working_day_browser.py): with the greeting, sets the
    // web password, logs in and uploads it; without, logs in with the password. Its output.
    std::string browse(bool first) {
        std::vector<std::string> argv = {"timeout", "180", "/usr/bin/python3", source("tests/system/working_day_browser.py"),
                                         "http://192.168.100.7", kWebPassword, (out_ / "admin.png").string()};
        if (first) argv.push_back((scratch_ / "15.wav").string());
        auto browser = start_in_peer(argv);
        const auto status = wait_exit(browser, 200s);
        const std::string said = output_of(browser);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << said;
        EXPECT_NE(said.find("login_title=Log in\n"), std::string::npos) << said;
        EXPECT_NE(said.find("logged_in=True\n"), std::string::npos) << said;
        EXPECT_GT(fs::file_size(out_ / "admin.png"), 10'000u) << "a rendered page, not a blank one";
        return said;
    }

    // The board's log (its serial console is its standard output here).
    std::string board_log() const { return output_of(board_); }

    // Waits for the board's boot n; the DSP starts again with it.
    bool wait_boot(int n) {
        dsp_of_.clear();
        return wait_journal({"\"event\":\"boot\"", "\"boot\":" + std::to_string(n)}, 30s).has_value();
    }

    // A step runs unless the table of steps left out names it; those are reported at the end.
    bool take_step(const std::string& step) {
        for (const auto& [name, why] : kLeftOut) {
            if (step == name) {
                left_out_ += "\n  step " + step + ": " + why;
                std::printf("== step %s left out: %s\n", step.c_str(), why);
                return false;
            }
        }
        std::printf("== step %s\n", step.c_str());
        std::fflush(stdout);
        return true;
    }

    // The day's inputs: free space per drive, the caller's speech, Bob's message of yesterday
    // and the greeting of channels 3 to 8.
    void lay_out_the_day() {
        // One tick a millisecond: the lost keep-alive restarts the board after about 10 s.
        std::ofstream(root() / "sim/board.conf", std::ios::app)
            << "tick_ms = 1\n"
            // The message drives as the test states them: the recording goes to /mnt/nand31.
            << "free_kb:/mnt/nand21 = 900000\nfree_kb:/mnt/nand22 = 100\n"
            << "free_kb:/mnt/nand31 = 1500000\nfree_kb:/mnt/nand32 = 100\n";

        // The caller of channel 2 counts from zero to nine, again and again, for ten seconds: the
        // sample prompt set's digits, in the board's start-up law (mu-law).
        while (caller_.size() < 80000)
            for (int n = 84; n <= 93 && caller_.size() < 80000; ++n) {
                const Bytes digit = to_mu_law(read_file(root() / ("mnt/nand1/ppt/1/" + std::to_string(n) + ".ppt")));
                caller_.insert(caller_.end(), digit.begin(), digit.end());
            }
        caller_.resize(80000);
        write_file(scratch_ / "caller.ul", caller_);
        // Yesterday's message of mailbox 201, from Bob, heard and kept in the store: the upload
        // order takes only heard messages.
        bob_audio_ = to_mu_law(read_file(root() / "mnt/nand1/ppt/1/10.ppt"));
        bob_ = cat({message_header("Bob", 0x00), bob_audio_});
        write_file(root() / "mnt/nand21/15.usr", bob_);
        // The greeting channels 3 to 8 play: greeting 72 in language 1, 12 s of the sample set.
        Bytes greeting;
        for (int n = 1; greeting.size() < 96000; ++n) {
            const Bytes p = to_mu_law(read_file(root() / ("mnt/nand1/ppt/1/" + std::to_string(n) + ".ppt")));
            greeting.insert(greeting.end(), p.begin(), p.end());
        }
        greeting.resize(96000);
        write_file(root() / "mnt/nand1/stg/1_72.sys", greeting);

        // Where the recording lands; the greeting the administrator uploads (set 2's "invalid entry").
        message_ = root() / "mnt/nand31/42.usr";
        admin_greeting_ = to_mu_law(read_file(root() / "mnt/nand1/ppt/2/3.ppt"));
    }

    // ---- 1. The board boots, brings its DSP up and registers.
    void boot_and_register() {
        std::vector<std::string> dsp_args = {"--no-speech-log", "--playout-wav-dir", (scratch_ / "wav").string()};
        for (int ch = 0; ch < 8; ++ch) {
            dsp_args.push_back("--record-source");
            dsp_args.push_back(std::to_string(ch) + "=" + (scratch_ / "caller.ul").string());
        }
        dsp_ = start_dsp_emulator(10s, dsp_args);
        ASSERT_GT(dsp_.pid, 0) << output_of(dsp_);
        cs_ = start_in_peer({built("sim/callserver/callserver"), "serve", "--commands", commands_.string()});
        ASSERT_TRUE(wait_output(cs_, "serving board", 10s)) << output_of(cs_);
        board_ = start_supervised_board();
        boots_ = 1;
        ASSERT_TRUE(wait_boot(boots_)) << board_log();
        ASSERT_TRUE(wait_output(dsp_, "fcode 9332", 60s)) << "DSP bring-up\n" << output_of(dsp_) << board_log();
        ASSERT_TRUE(wait_registered(1)) << output_of(cs_) << board_log();
        ASSERT_TRUE(wait_event(0, 0, 20s)) << "the status after the registration answer\n" << output_of(cs_);
        EXPECT_EQ(journal_count({"dsp_bringup_timeout"}), 0u);
    }

    // ---- 2. Channel 1 says a date, a count and an extension for nation 0 (set 1, English
    // (US)), then for another nation (set 2, English (UK)).
    void say_a_date_a_count_and_an_extension() {
        mark();
        connect(1);
        ASSERT_FALSE(HasFatalFailure());
        struct Phrase {
            const char* says;
            std::uint16_t prompt;
            Bytes params;
            std::vector<int> files;
        };
        std::vector<Phrase> phrases = {{"the date is December twenty seventh", 132, {12, 27}, {132, 125, 104, 154}}};
        if (take_step("2, count and extension")) {
            phrases.push_back({"you have twenty one new messages", 19, {0, 21, 0, 0}, {19, 104, 85, 136, 130}});
            phrases.push_back({"extension two zero one", 133, {0x2A, 0x10}, {128, 86, 84, 85}});
        }
        std::vector<std::vector<Bytes>> heard_files;  // per set, A-law as stored
        std::vector<std::uint8_t> sets = {1};
        if (take_step("2, second nation")) sets.push_back(2);
        for (std::uint8_t set : sets) {
            std::vector<Bytes> files;
            for (const Phrase& p : phrases) {
                SCOPED_TRACE(std::string(p.says) + ", set " + std::to_string(set));
                if (!files.empty() || !heard_files.empty()) {
                    reconnect(1);
                    ASSERT_FALSE(HasFatalFailure());
                }
                mark();
                // The prompt, its parameter bytes and the set byte last (the message carries the length).
                order(1, 160, cat({{static_cast<std::uint8_t>(p.prompt >> 8), static_cast<std::uint8_t>(p.prompt)}, p.params, {set}}));
                const auto ended = wait_event(164, 1);
                ASSERT_TRUE(ended) << output_of(cs_) << board_log();
                EXPECT_EQ(ended->payload.at(0), 17) << "a prompt's end";
                EXPECT_FALSE(wait_event(166, 1, 0ms)) << "the phrase did not start\n" << board_log();
                for (int f : p.files)
                    files.push_back(read_file(root() / ("mnt/nand1/ppt/" + std::to_string(set) + "/" + std::to_string(f) + ".ppt")));
            }
            heard_files.push_back(files);
        }
        {
            fs::path file;
            const auto wav = played(1, &file);
            ASSERT_TRUE(wav) << output_of(dsp_);
            std::vector<Bytes> want;
            for (const auto& set : heard_files)
                for (const Bytes& f : set) want.push_back(wav->mu_law ? to_mu_law(f) : f);
            std::string why;
            EXPECT_TRUE(heard_in_order(wav->data, want, &why)) << why;
            EXPECT_TRUE(wav->mu_law) << "the board starts in the mu-law nation";
            fs::copy_file(file, out_ / "channel1.wav", fs::copy_options::overwrite_existing);
        }
    }

    // ---- 3. A caller leaves a 10-second message on channel 2 while channels 3 to 8 play
    // greetings.
    void record_a_message_beside_six_greetings() {
        mark();
        for (int ch = 1; ch <= 8; ++ch) {
            if (dsp_of_.count(ch)) continue;
            connect(ch);
            ASSERT_FALSE(HasFatalFailure());
        }
        for (int ch = 3; ch <= 8; ++ch) order(ch, 163, {0, 0, 72, 0x81});
        order(2, 161, cat({{1, 0, 42}, kRecordElements}));
        // The record writer keeps whole 2,048-byte blocks until the end: 39 of them are 79,872 bytes.
        ASSERT_TRUE(wait_file_size(message_, 132 + 39 * 2048, 30s)) << board_log();
        order(2, 67);
        ASSERT_TRUE(wait_file_size(message_, 132 + caller_.size(), 10s)) << board_log();
        {
            const Bytes m = read_file(message_);
            ASSERT_EQ(m.size(), 132 + caller_.size());
            if (take_step("3, message header")) {
                EXPECT_EQ(hex(Bytes(m.begin(), m.begin() + 132)), hex(message_header("Alice")));
            }
            EXPECT_TRUE(Bytes(m.begin() + 132, m.end()) == caller_) << "the caller's speech as the DSP sent it";
        }
        // The greetings were playing all along: each ends after the recording.
        for (int ch = 3; ch <= 8; ++ch) {
            const auto ended = wait_event(164, ch, 20s);
            ASSERT_TRUE(ended) << "greeting on channel " << ch << "\n" << output_of(cs_);
            EXPECT_EQ(ended->payload, (Bytes{0, 0, 72}));
        }
        disconnect_all();
    }

    // ---- 4. The message is mailed to the stock mail server; it is deleted once the server
    // took it.
    void mail_the_message() {
        mark();
        const fs::path mails = scratch_ / "smtp";
        fs::create_directories(mails);
        auto smtp = start_in_peer({"/usr/bin/python3", source("tests/delivery/smtp_peer.py"), mails.string(), "--listen",
                                   "192.168.100.1"});
        ASSERT_TRUE(wait_output(smtp, "port ", 20s)) << output_of(smtp);
        const std::string said = output_of(smtp);
        const int port = std::stoi(said.substr(said.find("port ") + 5));
        order(2, 173, cat({{0, 0, 42}, ie(1, {0, 201, 0x2A, 0x10, 0, 0}), ie(8, {192, 168, 100, 1}), ie(24, port_bytes(port)),
                           ie(9, text("owner@corp.test")), ie(52, text("board@site.test")), ie(26, {1}),
                           ie(48, text("Leeds"))}));
        const auto deleted = wait_event(169, 2, 60s);
        ASSERT_TRUE(deleted) << output_of(cs_) << board_log() << output_of(smtp);
        // The server had the whole mail when the board reported the deletion.
        EXPECT_TRUE(fs::exists(mails / "1.env"));
        EXPECT_FALSE(fs::exists(message_));
        EXPECT_EQ(read_text(mails / "1.env"), "board@site.test\nowner@corp.test\n");
        const auto attachment = parse_wav(read_file(mails / "1.wav"));
        ASSERT_TRUE(attachment) << "no WAV attachment";
        EXPECT_TRUE(attachment->data == caller_) << "the attachment decodes to the stored audio";
        mailed_ = true;
        stop(smtp);
    }

    // ---- 5. Mailbox 201's messages go to the stock FTP server, then to the USB stick.
    void upload_the_mailbox_by_ftp() {
        mark();
        const std::string env = read_text(root() / "sim/bootenv");
        const auto at = env.find("ident.lan_mac=") + 14;
        std::string mac;
        for (char c : env.substr(at, 17))
            if (c != ':') mac += c;
        const fs::path uploads = scratch_ / "ftp";
        fs::create_directories(uploads);
        auto ftp = start_in_peer({"/usr/bin/python3", source("tests/delivery/ftp_peer.py"), uploads.string(), mac,
                                  "tulmvexo", "--listen", "192.168.100.1"});
        ASSERT_TRUE(wait_output(ftp, "port ", 20s)) << output_of(ftp);
        const std::string said = output_of(ftp);
        const int port = std::stoi(said.substr(said.find("port ") + 5));
        order(1, 170, cat({ie(6, {1, 0}), ie(1, {0, 201}), ie(4, {192, 168, 100, 1}), ie(5, port_bytes(port)), ie(15, {0, 9})}));
        const auto answer = wait_event(168, 1, 20s);
        ASSERT_TRUE(answer) << board_log();
        ASSERT_GE(answer->payload.size(), 23u);
        EXPECT_EQ(answer->payload[22], 1) << "accepted";
        ASSERT_TRUE(wait_file_size(uploads / "quit", 1, 30s)) << output_of(ftp);
        EXPECT_EQ(read_text(uploads / "quit"), "TRUE\n");
        // Named by the message and the board's slot, 1, from the registration answer.
        EXPECT_TRUE(read_file(uploads / "15_1.pcm") == bob_) << "the message as stored, header included";
        stop(ftp);
    }

    // ---- 5, USB stick. The stick goes in, and the board backs its messages up onto it.
    void back_up_to_the_usb_stick() {
        fs::create_directories(root() / "sim/usb");  // the stick goes in
        order(1, 48);
        // The backup ends by unmounting the stick.
        ASSERT_TRUE(wait_journal({"\"event\":\"shell_umount_usb\""}, 30s)) << board_log();
        // The stick's folder is the callee's logical number, 102*, with the star that FAT names
        // cannot hold made a dash.
        const fs::path backed = root() / "sim/usb/102-/20261227_013505_Bob.wav";
        const auto wav = parse_wav(read_file(backed));
        ASSERT_TRUE(wav) << backed << " missing or not a WAV file";
        EXPECT_TRUE(wav->data == bob_audio_);
    }

    // ---- 6. The administrator sets the web password with a browser, logs in with it and
    // uploads a greeting. The password survives a restart, and the greeting plays.
    void set_the_password_and_upload_a_greeting() {
        write_file(scratch_ / "15.wav", mu_law_wav(admin_greeting_));
        const std::string said = browse(true);
        EXPECT_NE(said.find("upload_page=upsuccess_no_reset.htm\n"), std::string::npos) << said;
        EXPECT_TRUE(read_file(root() / "mnt/nand1/stg/2_15.sys") == admin_greeting_);
        uploaded_ = true;

        // The engineer restarts the board from the console.
        const std::size_t registered = count_in(cs_, "registered the board");
        auto reset = engineer({}, true);
        ASSERT_TRUE(wait_exit(reset, 30s)) << output_of(reset);
        ASSERT_TRUE(wait_journal({"\"event\":\"restart\"", "\"cause\":\"console_reset\""}, 20s)) << board_log();
        ASSERT_TRUE(wait_boot(++boots_)) << board_log();
        ASSERT_TRUE(wait_registered(registered + 1)) << output_of(cs_);
        // The password still lets the administrator in; the screenshot is of the page then.
        browse(false);
    }

    // ---- 6, the uploaded greeting. Played on channel 1 after the restart.
    void play_the_uploaded_greeting() {
        mark();
        connect(1);
        ASSERT_FALSE(HasFatalFailure());
        // The DSP keeps what its channel played before the restart: only what comes after counts.
        const auto before = played(1);
        const std::size_t earlier = before ? before->data.size() : 0;
        order(1, 163, {0, 0, 15, 2});
        const auto ended = wait_event(164, 1);
        ASSERT_TRUE(ended) << output_of(cs_) << board_log();
        EXPECT_EQ(ended->payload, (Bytes{0, 0, 15}));
        const auto wav = played(1);
        ASSERT_TRUE(wav);
        std::string why;
        ASSERT_GE(wav->data.size(), earlier);
        EXPECT_TRUE(heard_in_order(Bytes(wav->data.begin() + static_cast<std::ptrdiff_t>(earlier), wav->data.end()),
                                   {admin_greeting_}, &why))
            << why;
        disconnect_all();
    }

    // ---- 7. The engineer logs in over TCP 5003, runs ver, lists the store and reads the
    // fault log.
    void read_the_board_from_the_console() {
        auto eng = engineer({"ver", "show u", "show s", "log view"});
        ASSERT_TRUE(wait_exit(eng, 30s)) << output_of(eng);
        const std::string said = output_of(eng);
        EXPECT_NE(answer_of(said, "ver").find(" Current Application version : "), std::string::npos) << said;
        EXPECT_NE(answer_of(said, "show u").find("/mnt/nand21/15.usr"), std::string::npos) << said;
        if (mailed_) {
            EXPECT_EQ(answer_of(said, "show u").find("42.usr"), std::string::npos) << "the mailed message is gone\n"
                                                                                   << said;
        }
        if (uploaded_) {
            EXPECT_NE(answer_of(said, "show s").find("/mnt/nand1/stg/2_15.sys"), std::string::npos) << said;
        }
        EXPECT_NE(answer_of(said, "log view").find("Total Fault Count = "), std::string::npos) << said;
        EXPECT_NE(said.find("logged out\n"), std::string::npos) << said;
    }

    // ---- 8. The call server orders a software download over TFTP; the board installs it,
    // restarts under the supervisor and registers again with its messages and settings.
    void install_new_software_by_tftp() {
        const fs::path served = scratch_ / "tftp";
        fs::create_directories(served);
        fs::permissions(served, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        const std::string motd = "vmboard: the working day's release\n";
        write_file(scratch_ / "motd", Bytes(motd.begin(), motd.end()));
        auto mk = start_in_board({built("tools/mkimage/mkimage"), "container", (served / "vmboard.img").string(),
                                  "6=" + (scratch_ / "motd").string()});
        ASSERT_TRUE(wait_exit(mk, 20s)) << output_of(mk);
        ASSERT_TRUE(fs::exists(served / "vmboard.img")) << output_of(mk);
        fs::permissions(served / "vmboard.img", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                    fs::perms::others_read);
        // The board's download wants a CRC-32 in every data packet, which a stock server does
        // not send: the scripted server serves that variant.
        auto tftpd = start_in_peer({built("sim/tftpd/tftpd"), "--dir", served.string(), "--address", "10.1.1.1", "--port",
                                    "69", "--crc"});
        ASSERT_TRUE(wait_output(tftpd, "tftpd: listening", 10s)) << output_of(tftpd);
        const std::size_t registered = count_in(cs_, "registered the board");
        // Command 8 on the system's call id: the server 10.1.1.1, the image's name, that server
        // and name rather than the call server's, method TFTP.
        order_line("aabbccdd 8 " + hex(cat({ie(1, {10, 1, 1, 1}), ie(2, text("vmboard.img")), ie(3, {1}), ie(4, {1})})));
        const auto restart = wait_journal({"\"event\":\"restart\"", "\"boot\":" + std::to_string(boots_)}, 60s);
        ASSERT_TRUE(restart) << board_log() << output_of(tftpd);
        EXPECT_NE(restart->find("\"cause\":\"tftp download\""), std::string::npos) << *restart;
        EXPECT_EQ(read_text(root() / "etc/motd"), motd);
        ASSERT_TRUE(wait_boot(++boots_)) << board_log();
        ASSERT_TRUE(wait_registered(registered + 1)) << output_of(cs_);
        stop(tftpd);
        EXPECT_TRUE(read_file(root() / "mnt/nand21/15.usr") == bob_);
        if (uploaded_) {
            EXPECT_TRUE(read_file(root() / "mnt/nand1/stg/2_15.sys") == admin_greeting_);
            browse(false);
        }
    }

    // ---- 9. The call server goes silent: the board restarts with the keep-alive cause, and
    // registers again once the call server answers, reporting reset cause 3.
    void restart_on_a_lost_keep_alive() {
        const std::size_t registered = count_in(cs_, "registered the board");
        order_line("silent");
        ASSERT_TRUE(wait_journal({"\"event\":\"restart\"", "\"boot\":" + std::to_string(boots_), "\"cause\":\"keep-alive lost\""}, 60s))
            << board_log();
        order_line("answer");
        ASSERT_TRUE(wait_boot(++boots_)) << board_log();
        ASSERT_TRUE(wait_registered(registered + 1)) << output_of(cs_);
        const auto events_now = events();
        const auto reg = std::find_if(events_now.rbegin(), events_now.rend(), [](const Event& e) { return e.code == 31; });
        ASSERT_NE(reg, events_now.rend());
        EXPECT_NE(hex(reg->payload).find("2c04011402143201034301"), std::string::npos) << hex(reg->payload);
    }

    fs::path out_, scratch_, commands_;
    std::string left_out_;
    std::map<int, int> dsp_of_;  // the connected channels' DSP channels, this boot
    // What the day lays out and what its steps leave for later ones.
    Bytes caller_;                            // what the caller of channel 2 says, mu-law
    Bytes bob_audio_, bob_;                   // yesterday's message of mailbox 201, without and with its header
    fs::path message_;                        // where the recording lands
    Bytes admin_greeting_;                    // the greeting the administrator uploads
    bool mailed_ = false, uploaded_ = false;  // steps 4 and 6 done: what step 7 then checks
    int boots_ = 0;                           // the board's boots so far
    Child dsp_, cs_, board_;
    std::size_t since_ = 0;
};

TEST_F(WorkingDay, CallServerCallersAdministratorAndEngineerRunTheBoardThroughADay) {
    const auto started = std::chrono::steady_clock::now();
    lay_out_the_day();
    ASSERT_NO_FATAL_FAILURE(boot_and_register());
    if (take_step("2")) {
        ASSERT_NO_FATAL_FAILURE(say_a_date_a_count_and_an_extension());
    }
    if (take_step("3")) {
        ASSERT_NO_FATAL_FAILURE(record_a_message_beside_six_greetings());
    }
    if (take_step("4")) {
        ASSERT_NO_FATAL_FAILURE(mail_the_message());
    }
    if (take_step("5")) {
        ASSERT_NO_FATAL_FAILURE(upload_the_mailbox_by_ftp());
    }
    if (take_step("5, USB stick")) {
        ASSERT_NO_FATAL_FAILURE(back_up_to_the_usb_stick());
    }
    if (take_step("6")) {
        ASSERT_NO_FATAL_FAILURE(set_the_password_and_upload_a_greeting());
    }
    if (take_step("6, the uploaded greeting")) {
        ASSERT_NO_FATAL_FAILURE(play_the_uploaded_greeting());
    }
    if (take_step("7")) {
        ASSERT_NO_FATAL_FAILURE(read_the_board_from_the_console());
    }
    if (take_step("8")) {
        ASSERT_NO_FATAL_FAILURE(install_new_software_by_tftp());
    }
    if (take_step("9")) {
        ASSERT_NO_FATAL_FAILURE(restart_on_a_lost_keep_alive());
    }

    stop(board_);
    stop(cs_);
    stop(dsp_);
    std::printf("working day: %lld s\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::steady_clock::now() - started).count()));
    if (!left_out_.empty()) GTEST_SKIP() << "steps left out:" << left_out_;
    EXPECT_EQ(journal_count({"\"event\":\"restart\""}), static_cast<std::size_t>(boots_ - 1));
}

}  // namespace
