/*
 * Composes the messages that drive a device in its boot ROM and hands each to VCORE_SendMSPReq.
 * Most builders only choose a command code, a length and parameters: send_words lays them out as
 * 16-bit words from byte 6, send_pos as 32-bit fields from byte 8. BootCommand owns the message
 * area and applies the byte order, and a few builders that need another layout fill it themselves.
 * A builder returns the send status and does not look at the answer.
 */
#include "vapi/boot_commands.h"

#include <bit>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>

#include "platform/bytes.h"
#include "vapi/request_engine.h"
#include "vapi/status.h"
#include "vapi/transport.h"
#include "vapi/ut_log.h"

using namespace vapi;

namespace {

constexpr std::uint16_t kCsmeEtherType = 0x889B;
constexpr std::size_t kPosFieldsAt = 8;

// A boot-mode message of one command code: single form on channel 0, its composed words
// big-endian on the Ethernet encapsulation and in host order elsewhere; a length rounded up
// to whole words, so that an odd byte of a loaded block travels too.
class BootCommand {
public:
    // The length is rounded up to an even size, 17 to 18 for example, and the area is zeroed, so
    // words that no builder sets and the padding byte go out as 0. The allocation reports failure
    // through ok(), which must be tested before anything is written.
    BootCommand(std::uint8_t code, std::size_t length, bool big_endian)
        : size_((length + 1) & ~std::size_t{1}), big_endian_(big_endian) {
        area_.reset(new (std::nothrow) std::uint8_t[size_]());
        if (area_) word(1, static_cast<std::uint16_t>(0x0400 | code));
    }
    bool ok() const { return area_ != nullptr; }
    // The index counts 16-bit words: index 3 is byte 6.
    void word(std::size_t index, std::uint16_t v) {
        if (big_endian_) bytes::put_be16(span(), 2 * index, v);
        else host16(2 * index, v);
    }
    // High half first in either byte order: 0x00401234 becomes 0x0040, then 0x1234.
    void pair(std::size_t index, std::uint32_t v) {
        word(index, static_cast<std::uint16_t>(v >> 16));
        word(index + 1, static_cast<std::uint16_t>(v));
    }
    // POS fields: 32 or 16 bits in host order from a byte offset.
    void field(std::size_t at, std::uint32_t v) { bytes::put_host32(span(), at, v); }
    void half(std::size_t at, std::uint16_t v) { host16(at, v); }
    // No bounds test here: the length given to the constructor must cover offset + n.
    void copy(std::size_t offset, const std::uint8_t* src, std::size_t n) { std::memcpy(area_.get() + offset, src, n); }
    // The message only points into the area, which is freed with this object, so the object must
    // live through the send.
    int send(ChannelRecord* sup) {
        GtlMsg m{};
        m.flags = kFlagValid;
        m.channel_id = 0;
        m.length = static_cast<std::uint16_t>(size_);
        m.data_length = static_cast<std::uint32_t>(size_);
        m.fifo = area_.get();
        return VCORE_SendMSPReq(sup, &m);
    }

private:
    void host16(std::size_t at, std::uint16_t v) {
        if constexpr (std::endian::native == std::endian::little) bytes::put_le16(span(), at, v);
        else bytes::put_be16(span(), at, v);
    }
    std::span<std::uint8_t> span() { return {area_.get(), size_}; }
    std::size_t size_;
    bool big_endian_;
    std::unique_ptr<std::uint8_t[]> area_;
};

// Must pass before interface_of, which follows sup->device without a test.
bool usable(const ChannelRecord* sup) { return sup != nullptr && sup->device != nullptr; }

std::uint16_t hi(std::uint32_t v) { return static_cast<std::uint16_t>(v >> 16); }
std::uint16_t lo(std::uint32_t v) { return static_cast<std::uint16_t>(v); }

// A command of 16-bit parameter words from word 3 on, in the interface's order.
int send_words(ChannelRecord* sup, std::uint8_t code, std::size_t length, std::initializer_list<std::uint16_t> params) {
    if (!usable(sup)) return kStatusInvalidParam;
    BootCommand c(code, length, interface_of(sup) == kInterfaceTypeCsme);
    if (!c.ok()) return kStatusNoMemory;
    // Words 0 and 2 stay zero. The length must leave room for the parameters: three take bytes 6
    // to 11, so 12 bytes in all.
    std::size_t i = 3;
    for (const std::uint16_t p : params) c.word(i++, p);
    return c.send(sup);
}

// A POS command: word 1 the POS code, words 2 and 3 zero, then 32-bit fields in host order
// and the bytes of a payload as they stand. Refused on another interface.
int send_pos(ChannelRecord* sup, const char* name, std::size_t length, std::initializer_list<std::uint32_t> fields,
             const std::uint8_t* payload = nullptr, std::size_t payload_size = 0) {
    if (!usable(sup)) return kStatusInvalidParam;
    if (interface_of(sup) != kInterfaceTypePos) {
        UT_ErrorLog(kModCore, "%s: Invalid Interface type\r\n", name);
        return kStatusFailure;
    }
    BootCommand c(kPosCommandCode, length, false);
    if (!c.ok()) return kStatusNoMemory;
    std::size_t at = kPosFieldsAt;
    for (const std::uint32_t f : fields) {
        if (at + 4 <= length) c.field(at, f);
        at += 4;
    }
    // The payload starts right after the fields: three of them put it at 8 + 3 * 4 = 20, the 20
    // bytes VCORE_POSDownload adds to its count.
    if (payload != nullptr) c.copy(at, payload, payload_size);  // the image's bytes as they stand
    return c.send(sup);
}

}  // namespace

namespace vapi {

std::uint8_t interface_of(const ChannelRecord* sup) { return sup->device->interface_type; }

}  // namespace vapi

// Words 3 to 5 carry the device address, 6 to 8 the host address and 9 the EtherType: ten words,
// 20 bytes.
int VCORE_MassAssign(ChannelRecord* sup) {
    if (!usable(sup) || sup->device->interface_info == nullptr) return kStatusInvalidParam;
    const auto* info = static_cast<const CsmeDevInfo*>(sup->device->interface_info);
    BootCommand c(0x1B, 20, true);  // big-endian whatever the interface
    if (!c.ok()) return kStatusNoMemory;
    for (std::size_t i = 0; i < 3; ++i) {
        // Each pair of bytes is joined high byte first and written big-endian, so the addresses
        // travel in their array order.
        c.word(3 + i, static_cast<std::uint16_t>((info->device_mac[2 * i] << 8) | info->device_mac[2 * i + 1]));
        c.word(6 + i, static_cast<std::uint16_t>((info->host_mac[2 * i] << 8) | info->host_mac[2 * i + 1]));
    }
    c.word(9, kCsmeEtherType);
    return c.send(sup);
}

int VCORE_BRMSetClock(ChannelRecord* sup) {
    if (!usable(sup)) return kStatusInvalidParam;
    const std::uint8_t itf = interface_of(sup);
    if (itf != kInterfaceTypeCsme && itf != kInterfaceTypePci) {
        UT_ErrorLog(kModCore, "VCORE_BRMSetClock: Invalid Interface type\r\n");
        return kStatusFailure;
    }
    // On a little-endian host both values give the bytes 0x14 0x00: 0x1400 written big-endian on
    // CSME, 0x0014 in host order on PCI.
    return send_words(sup, 0x0C, 8, {static_cast<std::uint16_t>(itf == kInterfaceTypeCsme ? 0x1400 : 0x0014)});
}

int VCORE_BRMArmSetClkMode(ChannelRecord* sup) { return send_words(sup, 0x15, 8, {3}); }
int VCORE_BRMSetCSParam(ChannelRecord* sup) { return send_words(sup, 0x0F, 12, {0, 0, 12}); }

int VCORE_BRMSetSdramParam(ChannelRecord* sup) {
    if (!usable(sup)) return kStatusInvalidParam;
    const std::uint8_t itf = interface_of(sup);
    // PCI takes three words here and gets its 10 through VCORE_BRMSetSdramParam2; CSME carries
    // that 10 as the fourth word of the longer command.
    if (itf == kInterfaceTypePci) return send_words(sup, 0x0D, 12, {0xD2DB, 0x00EA, 0x079E});
    const std::uint16_t refresh = itf == kInterfaceTypeCsme ? 10 : 0;
    return send_words(sup, 0x0D, 16, {0xD2DB, 0x00EA, 0x079E, refresh, 0});
}

int VCORE_BRMSetSdramParam2(ChannelRecord* sup) {
    if (!usable(sup)) return kStatusInvalidParam;
    if (interface_of(sup) != kInterfaceTypePci) return kStatusFailure;
    return send_words(sup, 0x0E, 12, {10, 0, 0});
}

// The block starts at byte 12, after the address in words 3 and 4 and the count in word 5. That
// word limits a block to 0xFFFF bytes, and it keeps the true count when the message is padded: 5
// bytes make an 18-byte message that still says 5.
int VCORE_CsmDownload(ChannelRecord* sup, const std::uint8_t* source, std::size_t count, std::uint32_t address) {
    if (!usable(sup) || source == nullptr || count > 0xFFFF) return kStatusInvalidParam;
    BootCommand c(0x05, count + 12, interface_of(sup) == kInterfaceTypeCsme);
    if (!c.ok()) return kStatusNoMemory;
    c.pair(3, address);
    c.word(5, static_cast<std::uint16_t>(count));
    c.copy(12, source, count);  // the image's bytes as they stand
    return c.send(sup);
}

int VCORE_SendBRMZeroFill(ChannelRecord* sup, std::uint16_t words, std::uint32_t address) {
    return send_words(sup, 0x08, 12, {lo(address), hi(address), words});  // low half first
}

int VCORE_BRMFifoRead(ChannelRecord* sup, std::uint32_t address, std::uint16_t count) {
    return send_words(sup, 0x04, 12, {hi(address), lo(address), count});
}
int VCORE_DwordWrite(ChannelRecord* sup, std::uint32_t address, std::uint32_t value) {
    return send_words(sup, 0x17, 16, {hi(address), lo(address), hi(value), lo(value), 0});
}
int VCORE_BRMDwordWriteAddr(ChannelRecord* sup, std::uint32_t address) {
    return send_words(sup, 0x17, 12, {hi(address), lo(address), 0});
}
int VCORE_BRMDwordWriteData(ChannelRecord* sup, std::uint32_t value) {
    return send_words(sup, 0x18, 12, {hi(value), lo(value), 0});
}
int VCORE_RunMsp(ChannelRecord* sup, std::uint32_t start) { return send_words(sup, 0x06, 10, {hi(start), lo(start)}); }
int VCORE_RunCheckSum(ChannelRecord* sup, std::uint32_t address) {
    return send_words(sup, 0x10, 10, {hi(address), lo(address)});
}
int VCORE_WordWrite(ChannelRecord* sup, std::uint32_t address, std::uint16_t value) {
    return send_words(sup, 0x0B, 12, {hi(address), lo(address), value});
}
int VCORE_WordRead(ChannelRecord* sup, std::uint32_t address) {
    return send_words(sup, 0x0A, 12, {hi(address), lo(address), 0});
}

int VCORE_POSPhyIdAssign(ChannelRecord* sup) {
    if (!usable(sup)) return kStatusInvalidParam;
    const auto* info = static_cast<const std::uint8_t*>(sup->device->interface_info);
    // Without interface information the PHY id is 0. The range test applies to POS alone, 30
    // passing and 31 refused; on another interface send_pos below refuses the call.
    const unsigned long phy = info != nullptr ? info[0] : 0;
    if (interface_of(sup) == kInterfaceTypePos && phy > kMaxPosPhyId) {
        UT_ErrorLog(kModCore, "VCORE_POSPhyIdAssign: Invalid Phy Id(%lu). Valid range is 0 to 30\r\n", phy);
        return kStatusFailure;
    }
    return send_pos(sup, "VCORE_POSPhyIdAssign", 16, {kPosPhyIdAssign, static_cast<std::uint32_t>(phy)});
}

int VCORE_POSSetPLL(ChannelRecord* sup) { return send_pos(sup, "VCORE_POSSetPLL", 16, {kPosSetPll, 25}); }
// Seven 32-bit fields from byte 8 end at byte 36, the message's length.
int VCORE_POSSetSDRAM(ChannelRecord* sup) {
    return send_pos(sup, "VCORE_POSSetSDRAM", 36, {kPosSetSdram, 0xD2DB, 42, 0x079E, 0, 0, 12});
}
int VCORE_POSMemFill(ChannelRecord* sup, std::uint32_t address, std::uint32_t count, std::uint32_t value) {
    return send_pos(sup, "VCORE_POSMemFill", 24, {kPosMemFill, address, count, value});
}
int VCORE_POSChksum(ChannelRecord* sup, std::uint32_t address) {
    return send_pos(sup, "VCORE_POSChksum", 16, {kPosChecksum, address});
}
int VCORE_POSProgStart(ChannelRecord* sup, std::uint32_t start) {
    return send_pos(sup, "VCORE_POSProgStart", 16, {kPosProgStart, start});
}
int VCORE_POSDownload(ChannelRecord* sup, const std::uint8_t* source, std::size_t count, std::uint32_t address) {
    // The device is tested in send_pos, before anything is read from source.
    if (source == nullptr || count > 0xFFFF) return kStatusInvalidParam;
    return send_pos(sup, "VCORE_POSDownload", count + 20,
                    {kPosDownload, address, static_cast<std::uint32_t>(count)}, source, count);
}
int VCORE_POSMemRead(ChannelRecord* sup, std::uint32_t address, std::uint16_t count) {
    if (!usable(sup)) return kStatusInvalidParam;
    if (interface_of(sup) != kInterfaceTypePos) {
        UT_ErrorLog(kModCore, "VCORE_POSMemRead: Invalid Interface type\r\n");
        return kStatusFailure;
    }
    // Filled by hand because the count is a 16-bit half at byte 16; send_pos would write 32 bits
    // there, which on a big-endian host puts the value at byte 18.
    BootCommand c(kPosCommandCode, 20, false);
    if (!c.ok()) return kStatusNoMemory;
    c.field(kPosFieldsAt, kPosMemRead);
    c.field(kPosFieldsAt + 4, address);
    c.half(kPosFieldsAt + 8, count);
    return c.send(sup);
}
