// The DSP's devices on the host-order interfaces, PCI and POS, as the boot ROM sees them: each
// message arrives as the library built it (single form, host byte order), in the records of
// the host-order kind, and is answered the same way. A PCI device speaks the boot-ROM command
// set with its words in host order; a POS device speaks the POS command set (command word
// 0x0414, then 32-bit fields: a sub-command and its arguments). Loaded bytes land in memory
// as they stand; reads give them back in address order.
#include <algorithm>
#include <cstring>

#include "dsp/dsp_emulator.h"
#include "platform/bytes.h"
#include "platform/dsp_socket.h"
#include "vapi/host_order_frame.h"

namespace sim {
namespace {

constexpr std::uint8_t kPci = 1;
constexpr std::uint8_t kPos = 2;
constexpr std::uint8_t kBootClass = 0x04;
constexpr std::uint8_t kAckCode = 0x14;
constexpr std::uint8_t kUnexpectedCode = 0xFF;
constexpr std::uint8_t kSingleForm = 2;
constexpr std::uint8_t kListForm = 3;
constexpr std::size_t kParamsAt = 6;
constexpr std::size_t kPosFieldsAt = 8;
constexpr std::size_t kMaxAssembling = 16;        // devices with a message half received
constexpr std::uint32_t kMaxFill = 1u << 22;      // bytes one POS fill may set

std::uint16_t host16(std::span<const std::uint8_t> b, std::size_t at) {
    return at + 2 <= b.size() ? bytes::get_le16(b, at) : 0;
}
std::uint32_t host32(std::span<const std::uint8_t> b, std::size_t at) {
    return at + 4 <= b.size() ? bytes::get_host32(b, at) : 0;
}

// The result words of a checksum run in host order: those set, else both 1 (good).
std::vector<std::uint8_t> checksum_params(const std::optional<std::array<std::uint16_t, 2>>& set) {
    const std::array<std::uint16_t, 2> w = set.value_or(std::array<std::uint16_t, 2>{1, 1});
    std::vector<std::uint8_t> out(4);
    bytes::put_le16(out, 0, w[0]);
    bytes::put_le16(out, 2, w[1]);
    return out;
}

}  // namespace

void DspEmulator::set_pos_behaviour(std::uint32_t subcommand, const DspBehaviour& b) {
    std::lock_guard<std::mutex> hold(mu_);
    pos_behaviours_[subcommand] = b;
}

void DspEmulator::set_checksum_result(std::optional<std::array<std::uint16_t, 2>> words) {
    std::lock_guard<std::mutex> hold(mu_);
    checksum_result_ = words;
}

std::optional<std::uint32_t> DspEmulator::assigned_phy_id() const {
    std::lock_guard<std::mutex> hold(mu_);
    return phy_id_;
}

std::optional<DspCommand> DspEmulator::host_order_record_locked(std::span<const std::uint8_t, 24> address,
                                                               std::span<const std::uint8_t> buffers) {
    const vapi::HostOrderFrame f = vapi::decode_host_order_address(address);
    if (f.length == 0 || f.length > vapi::kHostOrderMaxMessage) return std::nullopt;
    if (host_parts_.size() >= kMaxAssembling && host_parts_.count(f.device_id) == 0) return std::nullopt;
    std::vector<std::uint8_t>& so_far = host_parts_[f.device_id];
    if (f.part == 0) so_far.clear();
    // Parts in order only: a missing one drops the message.
    if (so_far.size() != static_cast<std::size_t>(f.part) * vapi::kHostOrderPartBytes) {
        host_parts_.erase(f.device_id);
        return std::nullopt;
    }
    const std::size_t n = std::min(vapi::host_order_part_size(f.length, f.part), buffers.size());
    so_far.insert(so_far.end(), buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(n));
    if (so_far.size() < f.length) return std::nullopt;
    DspCommand c;
    c.record = ++records_;
    c.channel_id = f.channel_id;
    c.interface_type = f.interface_type;
    c.device_id = f.device_id;
    c.message = std::move(so_far);
    host_parts_.erase(f.device_id);
    const std::span<const std::uint8_t> m(c.message);
    c.index = m[0];
    c.length = static_cast<std::uint8_t>(std::min<std::size_t>(m.size(), 0xFF));
    c.type = m.size() > 2 ? m[2] : 0;  // the command word's low byte: the code
    c.cmd_class = m.size() > 3 ? m[3] : 0;
    c.function_code = host16(m, 4);
    for (std::size_t at = kParamsAt; at + 2 <= m.size(); at += 2) c.words.push_back(host16(m, at));
    if (keep_log_) log_.push_back(c);
    host_order_answer_locked(c);
    return c;
}

void DspEmulator::take_host_order_record(std::span<const std::uint8_t, 24> address,
                                         std::span<const std::uint8_t> buffers) {
    std::lock_guard<std::mutex> hold(mu_);
    host_order_record_locked(address, buffers);
}

void DspEmulator::host_order_answer_locked(const DspCommand& c) {
    const std::span<const std::uint8_t> m(c.message);
    const std::vector<std::uint16_t>& w = c.words;  // from data word 3 on
    std::vector<std::uint8_t> params;
    bool run = false;
    bool answer_run = true;
    DspBehaviour b;
    if (c.interface_type == kPos) {
        if (c.cmd_class != kBootClass || c.type != kAckCode) return;  // not the POS command set
        const std::uint32_t sub = host32(m, kPosFieldsAt);
        const auto at = [&](std::size_t i) { return host32(m, kPosFieldsAt + 4 * i); };
        if (const auto it = pos_behaviours_.find(sub); it != pos_behaviours_.end()) b = it->second;
        switch (sub) {
            case 1: phy_id_ = at(1); break;
            case 6: run = true; break;
            case 7:  // the checksum came out right
                params = checksum_params(checksum_result_);
                break;
            case 8: {  // fill: address, byte count, value
                const std::uint32_t count = std::min(at(2), kMaxFill);
                for (std::uint32_t i = 0; i < count; ++i) poke_locked(at(1) + i, static_cast<std::uint8_t>(at(3)));
                break;
            }
            case 9: {  // download: address, byte count, the bytes
                const std::size_t count = std::min<std::size_t>(at(2), m.size() > 20 ? m.size() - 20 : 0);
                for (std::size_t i = 0; i < count; ++i) poke_locked(at(1) + static_cast<std::uint32_t>(i), m[20 + i]);
                ++downloads_;
                break;
            }
            case 10: {  // read: address, byte count (16 bits)
                const std::size_t count = host16(m, kPosFieldsAt + 8);
                params.resize((count + 1) & ~std::size_t{1});
                for (std::size_t i = 0; i < params.size(); ++i) params[i] = peek_locked(at(1) + static_cast<std::uint32_t>(i));
                break;
            }
            default:  // PLL, memory controller: set-up taken
                break;
        }
    } else if (c.interface_type == kPci) {
        if (c.cmd_class != kBootClass) return;
        if (const auto it = boot_behaviours_.find(c.type); it != boot_behaviours_.end()) b = it->second;
        switch (c.type) {
            case 0x05: {  // download: address high, low, byte count, the bytes as they stand
                const std::size_t count = std::min<std::size_t>(w.size() > 2 ? w[2] : 0, m.size() > 12 ? m.size() - 12 : 0);
                for (std::size_t i = 0; i < count; ++i) poke_locked(pair(w, 0) + static_cast<std::uint32_t>(i), m[12 + i]);
                ++downloads_;
                break;
            }
            case 0x08:
            case 0x0B:
            case 0x0A:
            case 0x04:
                rom_memory_locked(c.type, w, &params, false);
                break;
            case 0x17:  // double word write: address, then the value, or the address alone
                dword_address_ = pair(w, 0);
                if (w.size() < 5) break;
                [[fallthrough]];
            case 0x18: {
                const std::uint32_t v = c.type == 0x17 ? pair(w, 2) : pair(w, 0);
                for (std::uint32_t i = 0; i < 4; ++i) poke_locked(dword_address_ + i, static_cast<std::uint8_t>(v >> (8 * i)));
                break;
            }
            case 0x10:  // checksum run: the result words, non-zero for a good checksum
                params = checksum_params(checksum_result_);
                break;
            case 0x06:
                run = true;
                answer_run = false;
                break;
            default:  // clock, clock mode, chip select, memory controller: set-up taken
                break;
        }
    } else {
        return;
    }
    if (b.no_answer) return;
    run = run && b.status == 0;  // a refused start starts nothing
    if (run) program_started_ = true;
    if (answer_run) {
        std::vector<std::uint8_t> answer(kParamsAt, 0);
        answer[0] = b.index == DspBehaviour::Index::kZero ? 0 : c.index;
        answer[2] = b.status != 0 ? kUnexpectedCode : kAckCode;  // 0x0414 in host order
        answer[3] = kBootClass;
        answer.insert(answer.end(), params.begin(), params.end());
        send_host_order_locked(c, kSingleForm, 0, answer, b);
    }
    if (!run || !supervisor_ready_) return;
    // The started firmware: class 3, type 0xD4, the ready word at offset 8, in the FIFO layout.
    std::vector<std::uint8_t> ready(12, 0);
    ready[0] = 10;
    ready[2] = 0xD4;
    ready[3] = 3;
    bytes::put_le16(ready, 8, *supervisor_ready_);
    send_host_order_locked(c, kListForm, 0xFFFF, ready, b);
}

void DspEmulator::send_host_order_locked(const DspCommand& to, std::uint8_t flags, std::uint16_t channel,
                                         const std::vector<std::uint8_t>& message, const DspBehaviour& b) {
    vapi::HostOrderFrame f;
    f.length = static_cast<std::uint32_t>(message.size());
    f.device_id = to.device_id;
    f.interface_type = to.interface_type;
    f.flags = flags;
    f.channel_id = channel;
    std::vector<std::uint8_t> buffers(vapi::host_order_buffers(message.size()) * platform::kDspBufferSize, 0);
    std::copy(message.begin(), message.end(), buffers.begin());
    std::vector<std::uint8_t> record(platform::kDspMaxRecord);
    record.resize(platform::encode_dsp_record(vapi::encode_host_order_address(f), buffers, record));
    if (b.delay.count() > 0) pending_.push_back({std::chrono::steady_clock::now() + b.delay, record});
    else send_locked(record);
}

}  // namespace sim
