/*
 * Builds a voice mail and hands it to the SMTP sender in order: mail header, text part with the
 * attachment's MIME header, the WAV file as Base64, closing boundary. open_attachment must succeed
 * before SUMS_SendData, which sends one chunk per call and treats WAV header, preamble and audio
 * as one stream of total_size bytes. Progress is kept in the slot's SUms_Chan record, but
 * uc_file_buf and uc_encoded_buf are shared by all slots, so calls that use them must not overlap.
 */
#include "delivery/mail_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "app/app_state.h"
#include "delivery/base64.h"
#include "delivery/smtp_sender.h"
#include "sys/app_services.h"
#include "sys/logger.h"
#include "sys/vm_file.h"
#include "sys/wav_header.h"
#include "vsf/channel_record.h"
#include "vsf/free_space.h"
#include "vsf/message_header.h"
#include "vsf/message_store.h"

std::atomic<int> g_siGap{1};
std::uint8_t uc_file_buf[delivery::kAttachChunk];

namespace delivery {
namespace {

constexpr char str_month[12][5] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// The attachment's Base64 text of one chunk, its line breaks included.
std::string uc_encoded_buf;
constexpr int kEncodedBufSize = 13000;  // room for the text of one full chunk

const char* month_text(std::uint8_t month) { return month >= 1 && month <= 12 ? str_month[month - 1] : "???"; }

bool trunk_caller(std::uint32_t logical) { return logical == 0 || logical == 0xFFFFFFFFu; }

// Fills buf with n bytes from the file; false when a read fails or the file ends first.
bool read_full(int fd, std::uint8_t* buf, std::size_t n) {
    // A read may return fewer bytes than asked for, so the loop asks for the rest. The end of the
    // file counts as a failure because callers ask only for bytes they have already counted on.
    while (n > 0) {
        const int got = VmUmsFileRead(fd, static_cast<int>(n), buf);
        if (got <= 0) return false;
        buf += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

void close_files(SUmsChanRec& s) {
    if (s.msg_fd >= 0) VmFileClose(s.msg_fd);
    if (s.pre_fd >= 0) VmFileClose(s.pre_fd);
    s.msg_fd = s.pre_fd = -1;
}

int send_text(int slot, const std::string& text) {
    SUmsChanRec& s = SUms_Chan[slot];
    std::snprintf(s.send_buf, sizeof s.send_buf, "%s", text.c_str());
    return ums_send_msg(slot, nullptr);
}

}  // namespace

std::string four_digit_year(std::uint8_t y) {
    char t[8];
    // The century turns at 90: 95 gives 1995, while 5 gives 2005 and 24 gives 2024.
    if (y > 89) std::snprintf(t, sizeof t, "19%d", y);
    else if (y <= 9) std::snprintf(t, sizeof t, "200%d", y);
    else std::snprintf(t, sizeof t, "20%d", y);
    return t;
}

std::string logical_text(std::uint32_t packed) {
    char t[9] = {};
    change_logical_to_string(packed, t);
    return t;
}

std::string mail_header_text(const SUmsChanRec& s, const app::MailSender& sender) {
    char t[kMailSendBuffer];
    std::snprintf(t, sizeof t,
                  "Date: %d %s %02d %02d:%02d:%02d %s%s%s\r\n"
                  "From: <%s>\r\n"
                  "To: <%s>\r\n"
                  "Subject: %s %s\r\n"
                  "Content-Type: Multipart/Mixed;\r\n"
                  "\tboundary=\"%s\"\r\n"
                  "MIME-Version: 1.0\r\n\r\n",
                  s.day, month_text(s.month), s.year, s.hour, s.min, s.sec, s.utc_sign, s.utc_hours, s.utc_minutes,
                  sender.address, s.recipient, "Voice Message From ", sender.address, kMimeBoundary);
    return t;
}

std::string sub_mail_header_text(const SUmsChanRec& s, const char* site_name) {
    const bool station = !trunk_caller(s.caller_logical);
    // A logical number of 0 or all ones marks a trunk call. It has no station number to show, so
    // the text names caller_number with "CO" in place of "STA".
    const std::string caller = station ? logical_text(s.caller_logical) : std::string(s.caller_number);
    const std::string callee = logical_text(s.callee_logical);
    const std::string year = four_digit_year(s.year);
    char t[kMailSendBuffer];
    int n = std::snprintf(t, sizeof t,
                          "\r\n--%s\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: %s\r\n"
                          "\r\n System: %s  \r\n Site Name: %s  \r\n\r\n Date %s/%d/%s, Time %d:%d:%d \r\n"
                          " From [%s %s %s] To [STA %s %s]",
                          kMimeBoundary, "8bit", s.system_name, site_name, month_text(s.month), s.day, year.c_str(),
                          s.hour, s.min, s.sec, station ? "STA" : "CO", caller.c_str(), s.caller_name,
                          callee.c_str(), s.callee_name);
    // snprintf returns the length the whole text would have had, so n at or above sizeof t means
    // it was cut, and the attachment's header is then left out. That header ends in an empty line,
    // behind which the Base64 text of SUMS_SendData begins.
    if (s.attach == 1 && n > 0 && static_cast<std::size_t>(n) < sizeof t) {
        char name[24];
        std::snprintf(name, sizeof name, "msg_%d.wav", s.msg_no);
        std::snprintf(t + n, sizeof t - static_cast<std::size_t>(n),
                      "\r\n--%s\r\nContent-Type: audio/x-wav;\r\n\tname=\"%s\"\r\nContent-Transfer-Encoding: %s\r\n"
                      "Content-Disposition: attachment; filename=\"%s\"\r\n\r\n",
                      kMimeBoundary, name, "base64", name);
    }
    return t;
}

bool open_attachment(int slot) {
    SUmsChanRec& s = SUms_Chan[slot];
    if (g_oboard_type != 1) return false;
    for (int drive : vsf::kUserDrives) {
        vsf::message_path(s.msg_path, drive, s.msg_no);
        s.msg_fd = VmFileOpen(s.msg_path, O_RDONLY);
        if (s.msg_fd >= 0) break;
    }
    if (s.msg_fd < 0) {
        if (tr1_Flag) {
            mt_printf("[%d] [%d]Failed No File Exist to Send \r\n", slot, s.msg_no);
            mt_printf("%06ld %02d> no file exist to be sent\r\n", static_cast<long>(vm_timer_ticks.load()), slot);
        }
        return false;
    }
    std::uint8_t head[vsf::kMsgHeaderSize] = {};
    vsf::UsrMsgHeader h;
    const long size = VmFileSeek(s.msg_fd, 0, SEEK_END);
    // Reading the header from offset 0 leaves the file at its first audio byte, where
    // SUMS_SendData goes on reading.
    if (size < static_cast<long>(vsf::kMsgHeaderSize) || VmFileSeek(s.msg_fd, 0, SEEK_SET) != 0 ||
        !read_full(s.msg_fd, head, sizeof head) || !vsf::decode_msg_header(head, &h)) {
        close_files(s);
        return false;
    }
    s.audio_size = static_cast<std::int32_t>(size - static_cast<long>(vsf::kMsgHeaderSize));
    static_assert(sizeof s.pre_path == sizeof h.preamble);
    std::memcpy(s.pre_path, h.preamble, sizeof s.pre_path);
    s.pre_remaining = 0;
    if (std::memcmp(s.pre_path, vsf::kNoPreamble, sizeof vsf::kNoPreamble) != 0) {
        s.pre_fd = VmFileOpen(s.pre_path, O_RDONLY);
        // The -1 stands for a preamble that is named but can't be opened; it fails the whole
        // attachment and keeps the second seek from running on a bad descriptor.
        const long pre = s.pre_fd >= 0 ? VmFileSeek(s.pre_fd, 0, SEEK_END) : -1;
        if (pre < 0 || VmFileSeek(s.pre_fd, 0, SEEK_SET) != 0) {
            close_files(s);
            return false;
        }
        s.pre_remaining = static_cast<std::int32_t>(pre);
    }
    // A preamble of 4000 bytes and 8000 of audio make 12000 plus the WAV header. SUMS_SendData
    // takes the header off again and declares 12000 bytes of sound.
    s.total_size = s.pre_remaining + s.audio_size + static_cast<std::int32_t>(kVoiceWavHeaderSize);
    s.remaining = s.total_size;
    s.bytes_sent = 0;
    s.b64.reset();
    return true;
}

}  // namespace delivery

using namespace delivery;

void kolb_make_wav_header(std::uint32_t data_length) { make_voice_wav_header(uc_file_buf, data_length, g_nation); }

// The text is one line without breaks. The pointer holds only until uc_encoded_buf changes again,
// here or in SUMS_SendData.
const char* wav_base64_encode(int length, int* outLengthOut) {
    uc_encoded_buf.clear();
    const int n = std::clamp(length, 0, static_cast<int>(kAttachChunk));
    if (tr1_Flag) {
        mt_printf("\r\nalloc size %02d> length %02d> ", kEncodedBufSize, n);
        mt_printf("k %02d> ", n / 3 * 3);
        if (n % 3 != 0) mt_printf(" length is no ZERO ");
    }
    uc_encoded_buf = base64_encode(std::span<const std::uint8_t>(uc_file_buf, static_cast<std::size_t>(n)));
    const int text = static_cast<int>(uc_encoded_buf.size());
    if (tr1_Flag) mt_printf("return length %02d>\r\n", text);
    if (outLengthOut != nullptr) *outLengthOut = text;
    return uc_encoded_buf.c_str();
}

int SUMS_Send_MailHdr(int slot) { return send_text(slot, mail_header_text(SUms_Chan[slot], app::mail_sender())); }

int SUMS_Send_SubMailHdr(int slot) {
    char site[sizeof g_site_name];
    {
        // The name is copied so that it can't change while the text is built and the lock is not
        // held during the send.
        std::lock_guard l(g_mail_texts_lock);
        std::memcpy(site, g_site_name, sizeof site);
    }
    return send_text(slot, sub_mail_header_text(SUms_Chan[slot], site));
}

int SUMS_SendData(int slot) {
    SUmsChanRec& s = SUms_Chan[slot];
    // Reached on the call after the last chunk. The return value is 0 for the end and for a
    // failure alike; send_result becomes 2 only when the bytes counted out match total_size.
    if (s.remaining <= 0) {
        close_files(s);
        if (s.bytes_sent > 0 && s.total_size > 0 && s.bytes_sent == s.total_size) {
            s.send_result = 2;
            mt_printf("%02d> ss[%d], fs[%d], send_flag[%d]\r\n\r\n", slot, s.bytes_sent, s.total_size, 2);
            s.bytes_sent = 0;
            s.total_size = 0;
        }
        return 0;
    }
    std::memset(uc_file_buf, 0, sizeof uc_file_buf);
    const std::size_t chunk = std::min<std::size_t>(static_cast<std::size_t>(s.remaining), kAttachChunk);
    std::size_t at = 0;
    // True only before the first chunk is counted, so the WAV header is written once, at the front
    // of the stream.
    if (s.remaining == s.total_size) {
        kolb_make_wav_header(static_cast<std::uint32_t>(s.total_size) - kVoiceWavHeaderSize);
        at = kVoiceWavHeaderSize;
    }
    // The preamble fills the chunk first and the audio takes what is left, so the chunk in which
    // the preamble ends carries both.
    const std::size_t from_pre = std::min<std::size_t>(chunk - at, static_cast<std::size_t>(std::max(s.pre_remaining, 0)));
    bool ok = from_pre == 0 || read_full(s.pre_fd, uc_file_buf + at, from_pre);
    if (ok) {
        s.pre_remaining -= static_cast<std::int32_t>(from_pre);
        at += from_pre;
        ok = at == chunk || read_full(s.msg_fd, uc_file_buf + at, chunk - at);
    }
    if (!ok) {
        close_files(s);
        return 0;
    }
    s.remaining -= static_cast<std::int32_t>(chunk);
    // Counts file bytes and not Base64 characters, which is what makes it comparable with
    // total_size at the end.
    s.bytes_sent += static_cast<std::int32_t>(chunk);

    uc_encoded_buf.clear();
    // The slot's own encoder keeps the column, so a line begun in one chunk is finished in the
    // next.
    s.b64.append(std::span<const std::uint8_t>(uc_file_buf, chunk), uc_encoded_buf);
    for (std::size_t off = 0; off < uc_encoded_buf.size(); off += kAttachPiece) {
        const std::size_t piece = std::min(kAttachPiece, uc_encoded_buf.size() - off);
        const int sent = ums_send_bytes(slot, uc_encoded_buf.data() + off, piece);
        // A negative gap counts as 0. The pause follows every piece, even one whose send failed.
        mail_pause(static_cast<unsigned>(std::max(g_siGap.load(), 0)) * kPieceGapMs);
        if (!sent) {
            mt_printf("%02d> socket closed! (sending file)\r\n\r\n", slot);
            s.state.store(SUMS_SND_END, std::memory_order_release);
            return 0;
        }
    }
    return 1;
}

// The "." alone on its line ends the message in SMTP, so this must be the last text of the mail.
int SUMS_SendBoundaryEnd(int slot) { return send_text(slot, std::string("\r\n\r\n--") + kMimeBoundary + "--\r\n\r\n.\r\n"); }
