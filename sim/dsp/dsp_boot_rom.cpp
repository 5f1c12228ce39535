// The DSP's boot ROM: the single-form commands of a device waiting to be booted, a memory
// that keeps what is loaded into it, and the start of the loaded program, which reports its
// supervisor ready. Parameter words reach the ROM as values (the adapter exchanged the bytes
// of each word the library wrote big-endian), so the bytes of a loaded block, which the
// library copies as they stand, arrive with each pair exchanged.
#include <algorithm>

#include "dsp/dsp_emulator.h"
#include "platform/bytes.h"
#include "platform/dsp_socket.h"

namespace sim {
namespace {

constexpr std::uint8_t kBootClass = 0x04;
constexpr std::uint8_t kAckCode = 0x14;
constexpr std::uint8_t kUnexpectedCode = 0xFF;  // an answer no step expects
constexpr std::uint16_t kFrameKindCommand = 1;
constexpr std::uint16_t kSupervisorReady = 0xFFFF;
constexpr std::size_t kPage = 4096;

}  // namespace

std::uint32_t DspEmulator::pair(const std::vector<std::uint16_t>& w, std::size_t hi) {
    const auto at = [&](std::size_t i) -> std::uint32_t { return i < w.size() ? w[i] : 0; };
    return (at(hi) << 16) | at(hi + 1);
}

void DspEmulator::set_boot_behaviour(std::uint8_t command, const DspBehaviour& b) {
    std::lock_guard<std::mutex> hold(mu_);
    boot_behaviours_[command] = b;
}

void DspEmulator::write_memory(std::uint32_t address, const std::vector<std::uint8_t>& data) {
    std::lock_guard<std::mutex> hold(mu_);
    for (std::size_t i = 0; i < data.size(); ++i) poke_locked(address + static_cast<std::uint32_t>(i), data[i]);
}

std::vector<std::uint8_t> DspEmulator::read_memory(std::uint32_t address, std::size_t count) const {
    std::lock_guard<std::mutex> hold(mu_);
    std::vector<std::uint8_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = peek_locked(address + static_cast<std::uint32_t>(i));
    return out;
}

std::optional<std::array<std::uint8_t, 6>> DspEmulator::assigned_mac() const {
    std::lock_guard<std::mutex> hold(mu_);
    return assigned_mac_;
}

bool DspEmulator::program_started() const {
    std::lock_guard<std::mutex> hold(mu_);
    return program_started_;
}

void DspEmulator::poke_locked(std::uint32_t address, std::uint8_t value) {
    auto& page = memory_[address / kPage];
    if (page.empty()) page.assign(kPage, 0);
    page[address % kPage] = value;
}

std::uint8_t DspEmulator::peek_locked(std::uint32_t address) const {
    const auto it = memory_.find(address / kPage);
    return it == memory_.end() ? 0 : it->second[address % kPage];
}

bool DspEmulator::rom_memory_locked(std::uint8_t code, const std::vector<std::uint16_t>& w,
                                    std::vector<std::uint8_t>* params, bool exchange) {
    switch (code) {
        case 0x08: {  // zero fill: address low, high, word count
            const std::uint32_t at = (static_cast<std::uint32_t>(w.size() > 1 ? w[1] : 0) << 16) | (w.empty() ? 0 : w[0]);
            const std::size_t words = w.size() > 2 ? w[2] : 0;
            for (std::size_t i = 0; i < 2 * words; ++i) poke_locked(at + static_cast<std::uint32_t>(i), 0);
            return true;
        }
        case 0x0B: {  // word write: address high, low, value
            const std::uint32_t at = pair(w, 0);
            const std::uint16_t v = w.size() > 2 ? w[2] : 0;
            poke_locked(at, static_cast<std::uint8_t>(v));
            poke_locked(at + 1, static_cast<std::uint8_t>(v >> 8));
            return true;
        }
        case 0x0A: {  // word read: the value as the answer's parameter
            const std::uint32_t at = pair(w, 0);
            *params = {peek_locked(at), peek_locked(at + 1)};
            return true;
        }
        case 0x04: {  // memory read: on the Ethernet encapsulation each word's two bytes exchanged,
                      // as the ROM's FIFO gives them; in address order on a host-order bus
            const std::uint32_t at = pair(w, 0);
            const std::size_t count = w.size() > 2 ? w[2] : 0;
            params->resize((count + 1) & ~std::size_t{1});
            const std::size_t flip = exchange ? 1 : 0;
            for (std::size_t i = 0; i < params->size(); ++i)
                (*params)[i ^ flip] = peek_locked(at + static_cast<std::uint32_t>(i));
            return true;
        }
        default:
            return false;
    }
}

// One answer in the ROM's single form: index, 0, the boot class, the code, function code 0,
// the parameter count and the parameters.
std::vector<std::uint8_t> DspEmulator::boot_answer(std::uint8_t index, std::uint8_t code,
                                                   const std::vector<std::uint8_t>& params) {
    std::vector<std::uint8_t> b(platform::kDspBufferSize, 0);
    b[0] = index;
    b[2] = kBootClass;
    b[3] = code;
    const std::size_t n = std::min<std::size_t>((params.size() + 1) / 2, (platform::kDspBufferSize - 8) / 2);
    bytes::put_le16(b, 6, static_cast<std::uint16_t>(n));
    std::copy_n(params.begin(), std::min(params.size(), 2 * n), b.begin() + 8);
    return b;
}

void DspEmulator::boot_rom_answer_locked(const DspCommand& c, const std::array<std::uint8_t, 24>& request_addr) {
    const std::uint8_t code = c.type;  // byte 3 of a single-form command
    const auto found = boot_behaviours_.find(code);
    const DspBehaviour b = found == boot_behaviours_.end() ? DspBehaviour{} : found->second;
    if (b.no_answer) return;
    const std::vector<std::uint16_t>& w = c.words;  // from data word 3 on
    std::vector<std::uint8_t> params;
    std::array<std::uint8_t, 6> from = {};
    std::copy_n(request_addr.begin() + 8, 6, from.begin());
    bool ready_after = false;
    switch (code) {
        case 0x1B: {  // mass assignment: the device MAC in words 0-2, the host MAC in 3-5
            std::array<std::uint8_t, 6> mac{};
            for (std::size_t i = 0; i < 3 && i < w.size(); ++i) {
                mac[2 * i] = static_cast<std::uint8_t>(w[i] >> 8);
                mac[2 * i + 1] = static_cast<std::uint8_t>(w[i]);
            }
            assigned_mac_ = mac;
            from = mac;
            break;
        }
        case 0x05: {  // download: address high, low, byte count, then the bytes
            const std::uint32_t at = pair(w, 0);
            const std::size_t count = w.size() > 2 ? w[2] : 0;
            for (std::size_t i = 0; i < count && 3 + i / 2 < w.size(); ++i) {
                const std::uint16_t v = w[3 + i / 2];
                poke_locked(at + static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(i % 2 == 0 ? v >> 8 : v));
            }
            ++downloads_;
            break;
        }
        case 0x08:
        case 0x0B:
        case 0x0A:
        case 0x04:
            rom_memory_locked(code, w, &params, true);
            break;
        case 0x10: {  // checksum run: a result word, then a non-zero word for a good checksum
            const std::array<std::uint16_t, 2> r = checksum_result_.value_or(std::array<std::uint16_t, 2>{0, 1});
            params = {static_cast<std::uint8_t>(r[0]), static_cast<std::uint8_t>(r[0] >> 8),
                      static_cast<std::uint8_t>(r[1]), static_cast<std::uint8_t>(r[1] >> 8)};
            break;
        }
        case 0x06:  // run the loaded program
            program_started_ = true;
            ready_after = true;
            break;
        default:  // clock, clock mode, chip select, memory controller: set-up taken
            break;
    }
    const std::uint8_t index = b.index == DspBehaviour::Index::kZero ? 0 : c.index;
    const std::vector<std::uint8_t> buf = boot_answer(index, b.status != 0 ? kUnexpectedCode : kAckCode, params);
    std::array<std::uint8_t, 24> addr{};
    bytes::put_le16(addr, 0, static_cast<std::uint16_t>(platform::kDspFamily));
    bytes::put_be16(addr, 2, platform::kDspProtocol);
    std::copy_n(request_addr.begin() + 4, 4, addr.begin() + 4);
    std::copy_n(request_addr.begin() + 14, 6, addr.begin() + 8);
    std::copy(from.begin(), from.end(), addr.begin() + 14);
    bytes::put_le16(addr, 20, kFrameKindCommand);
    bytes::put_le16(addr, 22, 0);
    std::vector<std::uint8_t> record(platform::kDspMaxRecord);
    record.resize(platform::encode_dsp_record(addr, buf, record));
    const auto due = std::chrono::steady_clock::now() + b.delay;
    if (b.delay.count() > 0) pending_.push_back({due, record});
    else send_locked(record);
    if (!ready_after || !supervisor_ready_) return;
    // The started firmware: class 3, type 0xD4, the ready word at command offset 8.
    std::vector<std::uint8_t> ready(platform::kDspBufferSize, 0);
    ready[1] = 10;
    ready[2] = 3;
    ready[3] = 0xD4;
    bytes::put_le16(ready, 6, 2);
    bytes::put_le16(ready, 10, *supervisor_ready_);
    bytes::put_le16(addr, 22, 0xFFFF);
    std::vector<std::uint8_t> event(platform::kDspMaxRecord);
    event.resize(platform::encode_dsp_record(addr, ready, event));
    if (b.delay.count() > 0) pending_.push_back({due, event});
    else send_locked(event);
}

void DspEmulator::set_supervisor_ready(std::optional<std::uint16_t> word) {
    std::lock_guard<std::mutex> hold(mu_);
    supervisor_ready_ = word;
}

std::size_t DspEmulator::downloads() const {
    std::lock_guard<std::mutex> hold(mu_);
    return downloads_;
}

}  // namespace sim
