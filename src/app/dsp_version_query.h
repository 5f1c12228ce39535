// The synchronous DSP query: a device command written straight to the transport (past the
// library's request engine), its answer taken by a reader in front of the library's routing,
// waited for up to 2,000 ms on the board's clock, and the DSP's firmware version texts read
// with it into g_ascSPUCode, g_ascMSPCode and g_ascT38Code. Nothing in the board calls it.
// One query at a time; never from the library's receive thread, which delivers the answer.
#pragma once

#include <semaphore.h>

#include <cstddef>
#include <cstdint>
#include <span>

struct GtlMsg;

namespace app {

// The DSP's firmware version query (device class): its answer carries the status word, then
// the SPU, MSP and T.38 code versions, each text ended by the delimiter byte 0.
inline constexpr std::uint16_t kFirmwareVersionQuery = 0x000A;
inline constexpr std::uint8_t kVersionDelimiter = 0;
inline constexpr std::size_t kVersionText = 32;  // g_asc*Code, terminator included
inline constexpr int kQueryTimeoutMs = 2000;
inline constexpr std::uint32_t kQueryLongTermMs = 200;
inline constexpr std::size_t kQueryAnswerMax = 256;

}  // namespace app

// The board's monotonic clock in milliseconds, and the milliseconds since such a reading
// (across the 32-bit wrap).
std::uint32_t RTC_RetrieveMS();
std::uint32_t RTC_GetInterval(std::uint32_t since_ms);
// Waits for the semaphore at most ms on the board's clock: 0 taken, -1 not within ms.
int vapi_semWaitMS(sem_t* sem, int ms);
// The reader in front of the library's routing: 1 when msg is the answer the query awaits
// (kept, the waiter woken), else 0 and the library routes it.
int vp_gtlReadCB(std::uint32_t device_id, GtlMsg* msg);
// Writes one device command (parameter words after the reserved word) straight to the
// transport and waits for its answer: 0 answered, -1 no answer within 2,000 ms (or called on
// the receive thread, or no semaphore), or GTL_Write's status.
int vapi_sendPassThruData(std::uint32_t device_id, std::uint8_t cmd_class, std::uint8_t type,
                          std::uint16_t function_code, std::span<const std::uint16_t> words);
// The last answer's bytes from command byte 8 (its status word first) to its length byte, at
// most room of them: the count copied.
std::size_t vapi_getRespondedPara(std::uint8_t* out, std::size_t room);
// The length of the text before the delimiter (length when there is none).
std::size_t vapi_btVersionDelimiter(const std::uint8_t* text, std::size_t length);
// 1 when the text is a version the board can show: 1 to 31 printable characters; else 0.
int va_veryfySpuCodeVersion(const std::uint8_t* text, std::size_t length);
// Asks the DSP for its versions and fills the three texts (each left empty when its field is
// missing or not a version): 0 when all three came, else -1.
int vapi_getSpuCodeVersion(std::uint32_t device_id);
