// The simulated IP-filter driver.
#include "platform/ip_filter.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "platform/bytes.h"
#include "platform/journal.h"
#include "platform/sim_files.h"

namespace platform {
namespace {

struct Driver {
    std::mutex mu;
    std::map<int, bool> open;  // descriptors
    std::vector<IpFilterRange> ranges;
    std::vector<IpFilterRelay> relays;
};
Driver& driver() {
    static Driver d;
    return d;
}

std::string dotted(std::uint32_t host_order) {
    return std::to_string(host_order >> 24) + "." + std::to_string((host_order >> 16) & 0xFF) + "." +
           std::to_string((host_order >> 8) & 0xFF) + "." + std::to_string(host_order & 0xFF);
}

int declare_ranges(Driver& d, std::span<const std::uint8_t> b) {
    if (b.size() < 4) return EINVAL;
    const std::uint32_t count = bytes::get_le32(b, 0);
    if (count > kIpFilterMaxRanges || b.size() < 4 + 12 * std::size_t{count}) return EINVAL;
    d.ranges.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = 4 + 12 * std::size_t{i};
        IpFilterRange r{bytes::get_le32(b, at + 4), bytes::get_le16(b, at + 8), bytes::get_le16(b, at + 10)};
        if (r.last < r.first) return EINVAL;
        d.ranges.push_back(r);
        journal("ip_filter_range", {{"address", dotted(r.address)}, {"first", r.first}, {"last", r.last}});
    }
    return 0;
}

int alloc_relay(Driver& d, std::span<const std::uint8_t> b) {
    if (b.size() < kIpFilterRelayBlockSize) return EINVAL;
    IpFilterRelay r;
    r.socket = static_cast<int>(bytes::get_le32(b, 0));
    r.rtcp = bytes::get_le32(b, 4) == 16;
    r.address = bytes::get_le32(b, 8);
    r.port = bytes::get_le16(b, 12);
    if (b[16] != r.mac.size()) return EINVAL;
    for (std::size_t i = 0; i < r.mac.size(); ++i) r.mac[i] = b[17 + i];
    // A port outside every declared range is one the driver was never given.
    bool in_range = false;
    for (const auto& g : d.ranges) in_range = in_range || (g.address == r.address && r.port >= g.first && r.port <= g.last);
    if (!in_range) return EINVAL;
    d.relays.push_back(r);
    journal("ip_filter_relay", {{"socket", r.socket}, {"rtcp", r.rtcp}, {"address", dotted(r.address)}, {"port", r.port}});
    return 0;
}

}  // namespace

int ip_filter_open() {
    const int fd = sim_descriptor_open();
    if (fd < 0) return -1;
    auto& d = driver();
    std::lock_guard<std::mutex> hold(d.mu);
    d.open[fd] = true;
    return fd;
}

int ip_filter_request(int fd, int request, std::span<const std::uint8_t> block) {
    auto& d = driver();
    std::lock_guard<std::mutex> hold(d.mu);
    if (!d.open.contains(fd)) {
        errno = EBADF;
        return -1;
    }
    int err = ENOTTY;
    if (request == kIpFilterDeclareRanges) err = declare_ranges(d, block);
    else if (request == kIpFilterAllocRelay) err = alloc_relay(d, block);
    if (err != 0) {
        journal("ip_filter_refused", {{"request", request}, {"errno", err}});
        errno = err;
        return -1;
    }
    return 0;
}

int ip_filter_trace(int fd, std::span<std::uint8_t> block) {
    auto& d = driver();
    std::lock_guard<std::mutex> hold(d.mu);
    if (!d.open.contains(fd)) {
        errno = EBADF;
        return -1;
    }
    int err = 0;
    std::uint32_t trace = 0;
    if (block.size() < 8) {
        err = EINVAL;
    } else {
        trace = bytes::get_host32(block, 0);
        const std::size_t room = std::min<std::size_t>(bytes::get_host32(block, 4), block.size() - 8);
        if (trace != 0) {
            err = EINVAL;
        } else {
            std::string text = "ranges " + std::to_string(d.ranges.size()) + "\n";
            for (const auto& r : d.ranges)
                text += "  " + dotted(r.address) + " " + std::to_string(r.first) + "-" + std::to_string(r.last) + "\n";
            text += "relays " + std::to_string(d.relays.size()) + "\n";
            for (const auto& r : d.relays)
                text += "  socket " + std::to_string(r.socket) + (r.rtcp ? " rtcp " : " rtp ") + dotted(r.address) +
                        ":" + std::to_string(r.port) + "\n";
            const std::size_t n = std::min(room, text.size());
            std::copy_n(text.begin(), n, block.begin() + 8);
            bytes::put_host32(block, 4, static_cast<std::uint32_t>(n));
        }
    }
    journal("ip_filter_trace", {{"trace", trace}, {"errno", err}});
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

int ip_filter_close(int fd) {
    auto& d = driver();
    {
        std::lock_guard<std::mutex> hold(d.mu);
        if (d.open.erase(fd) == 0) {
            errno = EBADF;
            return -1;
        }
    }
    sim_descriptor_close(fd);
    return 0;
}

std::vector<IpFilterRange> ip_filter_ranges() {
    auto& d = driver();
    std::lock_guard<std::mutex> hold(d.mu);
    return d.ranges;
}

std::vector<IpFilterRelay> ip_filter_relays() {
    auto& d = driver();
    std::lock_guard<std::mutex> hold(d.mu);
    return d.relays;
}

void ip_filter_reset() {
    auto& d = driver();
    std::lock_guard<std::mutex> hold(d.mu);
    d.ranges.clear();
    d.relays.clear();
}

}  // namespace platform
