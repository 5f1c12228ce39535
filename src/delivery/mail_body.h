// What the mail thread sends between the server's 354 and the end of data: a MIME multipart
// mail with a text part describing the message and, when the order asks for it, the message as
// a Base64 WAV attachment (the WAV header, the preamble's audio, the message's audio).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/registration.h"
#include "delivery/mail_slots.h"

namespace delivery {

inline constexpr const char* kMimeBoundary = "=Quarn_KOLB_QDZ";
inline constexpr std::size_t kAttachChunk = 6144;     // raw bytes of the WAV image per cycle
inline constexpr std::size_t kAttachPiece = 1024;     // characters per send
inline constexpr unsigned kPieceGapMs = 50;           // pause unit after each piece

// The mail's texts.
std::string mail_header_text(const SUmsChanRec& s, const app::MailSender& sender);
std::string sub_mail_header_text(const SUmsChanRec& s, const char* site_name);
// The year as the text part shows it: 95 gives 1995, 6 gives 2006, 11 gives 2011.
std::string four_digit_year(std::uint8_t two_digit);

// Opens the slot's message (and its preamble) for the attachment; false when there is none
// to send, both files closed then.
bool open_attachment(int slot);

}  // namespace delivery

// The pause after each piece is g_siGap x 50 ms.
extern std::atomic<int> g_siGap;
extern std::uint8_t uc_file_buf[delivery::kAttachChunk];

int SUMS_Send_MailHdr(int slot);
int SUMS_Send_SubMailHdr(int slot);
// 1 while the attachment goes on; 0 once it is finished or ended by a failure.
int SUMS_SendData(int slot);
int SUMS_SendBoundaryEnd(int slot);
void kolb_make_wav_header(std::uint32_t data_length);
// The Base64 text, in one line, of the first length bytes of uc_file_buf (at most one chunk),
// kept in the attachment's text buffer until the next encode; its length to outLengthOut.
const char* wav_base64_encode(int length, int* outLengthOut);
