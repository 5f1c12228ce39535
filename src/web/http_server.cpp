/*
 * Serves the board's web pages over HTTP/1.0 from one thread that polls a fixed table of slots,
 * with slot 0 as the listener. An accepted connection gathers its request head while RECEIVING;
 * answering it turns the slot to SENDING, and later passes push out header and body piece by piece
 * until _HttpCloseSocket frees the slot. One log-in at a time is held in globals, as peer address
 * plus session cookie, and decides which files and page variables a peer gets. HttpWebserverStart
 * needs the three web callbacks set beforehand, and HttpWebserverShutdown stops the thread before
 * it closes the wake pipe.
 */
#include "web/http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/app_state.h"
#include "platform/board_clock.h"
#include "platform/egress.h"
#include "platform/mono_clock.h"
#include "platform/owned_thread.h"
#include "platform/root.h"
#include "sys/boot_env.h"
#include "sys/config_store.h"
#include "sys/logger.h"
#include "sys/vm_file.h"
#include "web/download_manager.h"
#include "web/form_post.h"
#include "web/ftp_download.h"
#include "vsf/message_store.h"
#include "web/http_strings.h"
#include "web/generated_pages.h"
#include "web/page_subst.h"
#include "web/request_head.h"
#include "sys/wav_header.h"
#include "web/voice_import.h"
#include "web/web_callbacks.h"
#include "web/web_session.h"
#include "web/web_trace.h"

// Set by HttpWebserverStart before the thread runs and cleared by the thread as it ends, so it
// also drops to 0 when the thread leaves its loop by itself.
std::atomic<std::uint32_t> g_bWebserverRunning{0};
std::atomic<std::uint32_t> g_bKillWebserver{0};
std::atomic<std::uint8_t> g_bAuthenticationOn{0};
// IPv4 address of the logged-in peer in host byte order; 0 means nobody is logged in.
std::uint32_t g_dwAuthenticatedNode = 0;
// In seconds of now_seconds(), the wall clock, and not of the monotonic clock that the upload and
// request deadlines use.
std::uint32_t g_dwAuthenticationExpirationTime = 0;
// 0 leaves the system's receive buffer size on accepted sockets.
std::uint32_t g_nSocketRcvBuf = 0;
const char g_chDefaultPage[10] = "index.htm";
const char g_chPasswordPage[13] = "password.htm";
std::atomic<std::int32_t> g_iContentLength{0};
// The session of the authenticated peer; touched only by the server thread.
std::string g_web_session;

namespace {

constexpr std::size_t kThreadStack = 0x20000;
constexpr int kPassTimeoutMs = 1000;
// Base size of the redirect page buffer, well above the length of the format, which leaves room
// for variables that grow when substituted.
constexpr int kRedirectPageSize = 619;
constexpr char kWebRoot[] = "/home/http";
// The length stands in the header and so must be fixed before the body is produced; the padding of
// substituted pages follows from this.
constexpr char kHeaderFormat[] =
    "HTTP/1.0 200 OK\r\nCache-control: no-cache\r\nPragma: no-cache\r\nExpires: \"Mon, 06 Jan 1990 00:00:01 "
    "GMT\"\r\nContent-length: %ld\r\nContent-type: %s\r\n\r\n";
constexpr char kRedirectFormat[] =
    "<html><head>\r\n<meta http-equiv=\"refresh\" content=\"0; URL=%s\">\r\n<title></title></head><body></body></"
    "html>\r\n";
// The greeting packs a GET may export.
const char* const kExportablePacks[] = {"SGTYPE1.rom", "SGTYPE2.rom", "SGTYPE3.rom"};
// Page variables shown to a peer that has not logged in.
const char* const kStrangerVariables[] = {".PASSWORD", "GWPORTTYPE"};

// The server thread and everything only its owner touches.
struct Server {
    HttpSocket slots[kHttpSlots];
    // The thread polls wake[0]; wake_server() writes to wake[1] to end a poll early.
    int wake[2] = {-1, -1};
    platform::OwnedThread thread;
    std::mutex owner_lock;  // start and shutdown
};
Server g_server;

std::mutex g_settings_lock;
// Port 0 lets the system pick a free port; listening_port() then tells which one it was.
web::ListenSettings g_listen_settings{"127.0.0.1", 0};
std::atomic<std::uint16_t> g_port{0};
// Null selects the board's own clock; a function stored here replaces it, and the same holds for
// g_mono.
std::atomic<web::WallClock> g_clock{nullptr};
std::atomic<web::MonoClockMs> g_mono{nullptr};
std::atomic<unsigned> g_pause_ms{20};
std::atomic<int> g_wait_ms{kPassTimeoutMs};
std::atomic<std::uint64_t> g_passes{0};

std::uint32_t now_seconds() {
    web::WallClock c = g_clock.load();
    return c ? c() : static_cast<std::uint32_t>(platform::board_time());
}

// Milliseconds that do not jump when the wall clock is set, which is why the head, body and upload
// limits are measured with it.
std::int64_t now_ms() {
    web::MonoClockMs c = g_mono.load();
    return c ? c() : platform::mono_now_us() / 1000;
}

void set_blocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return;
    fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// Only resets the fields. Descriptors, multipart data and the download token must have been
// released before, or they are lost.
void clear_slot(HttpSocket* s) { *s = HttpSocket{}; }

// Filters what subst_variables may put into a page. A withheld variable becomes empty text with
// result 0, so the page still goes out, only without the value.
int page_lookup(SubstRecord* record, void* context) {
    const auto* slot = static_cast<const HttpSocket*>(context);
    // The password's check value and the FTP download password are never shown to anyone.
    if (std::strcmp(record->name, "$PWVAL") == 0 || std::strcmp(record->name, web::kFtpPasswordKey) == 0) {
        record->value[0] = '\0';
        return 0;
    }
    // The flag was set when the request was answered, so a page that takes several passes is
    // filtered the same way to its end, even if the log-in expires meanwhile.
    if (!slot->peer_authenticated) {
        bool allowed = false;
        for (const char* n : kStrangerVariables) allowed = allowed || std::strcmp(record->name, n) == 0;
        if (!allowed) {
            record->value[0] = '\0';
            return 0;
        }
    }
    return g_pfnSubst ? g_pfnSubst(record) : -1;
}

bool send_header(HttpSocket* slot, long length, HttpFileType type) {
    char header[512];
    int n = std::snprintf(header, sizeof header, kHeaderFormat, length, web::content_type(type));
    // The header ends in two line ends, so n - 2 is where the blank line starts. The extra lines
    // overwrite it and a new blank line follows them: with n = 200 and 90 extra bytes, they fill
    // 198 to 287 and the blank line lands at 288, for a total of 290.
    if (!slot->extra_header.empty() && n + slot->extra_header.size() < sizeof header) {
        // The extra lines go before the blank line that ends the header.
        std::memcpy(header + n - 2, slot->extra_header.data(), slot->extra_header.size());
        n += static_cast<int>(slot->extra_header.size());
        std::memcpy(header + n - 2, "\r\n", 2);
    }
    const long sent = _HttpSafeSend(slot->iSocket, header, static_cast<std::size_t>(n), 0);
    // Nothing keeps the unsent rest of a header, so a partial send cannot be resumed and closes
    // the connection.
    if (sent < n) {
        web_trace("Http failed to send header on %d, %ld of %d sent (errno %d)\r\n", slot->iSocket, sent, n, errno);
        _HttpCloseSocket(slot);
        return false;
    }
    web_trace("Http header sent on socket %d\r\n", slot->iSocket);
    slot->bHeaderSent = true;
    return true;
}

// Sends the front of the slot's buffer; false when the slot was closed.
bool send_buffered(HttpSocket* slot) {
    const long sent = _HttpSafeSend(slot->iSocket, slot->pucData.data(), static_cast<std::size_t>(slot->iDataLength), 0);
    if (sent < 0) {
        // The socket buffer is full. The data stays in the slot and is tried again when poll
        // reports the socket writable.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        _HttpCloseSocket(slot);
        return false;
    }
    // The sent bytes are cut off the front, so the next call starts at offset 0 again. body_left
    // falls by what was really sent, not by what was loaded.
    slot->pucData.erase(slot->pucData.begin(), slot->pucData.begin() + sent);
    slot->iDataLength -= static_cast<int>(sent);
    slot->body_left -= sent;
    web_trace("Http sent %ld bytes of file on socket %d\r\n", sent, slot->iSocket);
    return true;
}

// Loads the next chunk of the file into the slot's (empty) buffer; the bytes now held.
int _HttpLoadFileChunk(HttpSocket* slot, int buffer_size) {
    // This drops the old content, so it may be called only once the buffer is fully sent. The
    // extra byte leaves a terminator behind a full chunk.
    slot->pucData.assign(static_cast<std::size_t>(buffer_size) + 1, '\0');
    slot->iDataLength = 0;
    if (slot->body_left <= 0) return 0;
    if (!slot->bSubstitute) {
        const long want = std::min<long>(buffer_size, slot->body_left);
        const int n = VmFileRead(slot->iFileFd, static_cast<int>(want), slot->pucData.data());
        slot->iDataLength = std::max(n, 0);
        return slot->iDataLength;
    }
    // A chunk whose variables all vanish yields no text; read on, or the page would end early.
    while (slot->file_pos < slot->file_size) {
        // Reads less than the buffer holds, keeping kHttpExpansion bytes free for values longer
        // than their variables. A small page has a buffer of its size plus that allowance, so it
        // is read in one go.
        const long want = std::min<long>(buffer_size - kHttpExpansion, slot->file_size - slot->file_pos);
        const int n = VmFileRead(slot->iFileFd, static_cast<int>(want), slot->pucData.data());
        if (n <= 0) return 0;
        const std::string input(slot->pucData.data(), static_cast<std::size_t>(n));
        // The last field tells the substitution whether this chunk reaches the end of the file,
        // that is, whether more text can follow.
        SubstOptions opt{page_lookup, slot, slot->file_pos + n >= slot->file_size};
        int used = 0;
        int out = subst_variables(slot->pucData.data(), n, buffer_size, &used, opt);
        // Without this the position would not move and the loop would read the same bytes for
        // ever.
        if (used == 0) {  // nothing could be taken: send the text as it is
            std::memcpy(slot->pucData.data(), input.data(), input.size());
            out = used = n;
        }
        slot->file_pos += used;
        // Input that was not consumed is read again with the next chunk. If 1000 bytes are read at
        // position 0 and 990 used, the next read starts at 990, so a variable cut by the chunk's
        // end is seen whole.
        VmFileSeek(slot->iFileFd, slot->file_pos, SEEK_SET);
        if (out > slot->body_left) {
            // More expansion than the announced length allows: the page is cut there.
            web_trace("Http page cut at its announced length on socket %d\r\n", slot->iSocket);
            out = static_cast<int>(slot->body_left);
            slot->file_pos = slot->file_size;
        }
        if (out > 0) {
            slot->iDataLength = out;
            return out;
        }
    }
    return 0;
}

// Called once per pass while the socket is writable. The first call measures the file, loads a
// chunk and sends the header; later calls send what is left in the buffer or load the next chunk.
// The slot may be closed on return.
void _HttpSendFileChunk(HttpSocket* slot) {
    // _HttpStartSendFile does not check its open; a file that could not be opened ends here,
    // before any header is sent.
    if (slot->iFileFd <= 0) {
        web_trace("Error! Http file not found\r\n");
        _HttpCloseSocket(slot);
        return;
    }
    if (!slot->bHeaderSent) {
        const long size = VmFileSeek(slot->iFileFd, 0, SEEK_END);
        if (size < 0 || VmFileSeek(slot->iFileFd, 0, SEEK_SET) < 0) {
            web_trace("Error! Http could not access file\r\n");
            _HttpCloseSocket(slot);
            return;
        }
        if (slot->eFileType == kFileWav) slot->iWavDataLength = static_cast<int>(size);
        // The final length of a substituted page is unknown at this point, so the file size plus a
        // fixed allowance is announced. Shorter output is padded below, and longer output is cut
        // in _HttpLoadFileChunk.
        slot->iExpansionLeft = slot->bSubstitute ? kHttpExpansion : 0;
        slot->file_size = size;
        slot->file_pos = 0;
        slot->body_left = size + slot->iExpansionLeft;
        // body_left counts file data only. The WAV header is sent apart from the buffer, so it is
        // added just to the announced length.
        const long announced = slot->body_left + (slot->eFileType == kFileWav ? static_cast<long>(kVoiceWavHeaderSize) : 0);
        slot->iBufferSize = static_cast<int>(std::min<long>(slot->body_left, kHttpChunkSize));
        _HttpLoadFileChunk(slot, slot->iBufferSize);
        if (!send_header(slot, announced, static_cast<HttpFileType>(slot->eFileType))) return;
    }
    // The stored greeting goes out as raw data behind a header built here. The return leaves the
    // data for the next writable pass, and the flag keeps the header from being sent twice.
    if (slot->eFileType == kFileWav && !slot->bWavHeaderSent) {
        std::uint8_t wav[kVoiceWavHeaderSize];
        kolb_web_make_wav_header(wav, static_cast<std::uint32_t>(slot->iWavDataLength));
        if (_HttpSafeSend(slot->iSocket, wav, sizeof wav, 0) != static_cast<long>(sizeof wav)) {
            _HttpCloseSocket(slot);
            return;
        }
        slot->bWavHeaderSent = true;
        web_trace("Http Wav header sent on socket %d\r\n", slot->iSocket);
        return;
    }
    if (slot->iDataLength == 0) {
        if (_HttpLoadFileChunk(slot, slot->iBufferSize) == 0) {
            // A file sent as it is ends when no more data comes; a substituted page ends only when
            // its announced length has been used up.
            if (!slot->bSubstitute || slot->body_left <= 0) {
                _HttpCloseSocket(slot);
                return;
            }
            // The substitution used less than its allowance: carriage returns make up the
            // announced length.
            slot->iExpansionLeft = static_cast<int>(slot->body_left);
            // At most one buffer of filler per call. If more is owed, the next call finds the
            // buffer empty and the file at its end, and comes here again.
            const int fill = std::min(slot->iExpansionLeft, slot->iBufferSize);
            slot->pucData.assign(static_cast<std::size_t>(fill), '\r');
            slot->iDataLength = fill;
            slot->iExpansionLeft -= fill;
            web_trace("Sending %d expansion filler bytes\r\n", fill);
        } else {
            slot->dwIdleExpiry = now_seconds() + kHttpIdleSeconds;
        }
    }
    send_buffered(slot);
}

// For pages built in memory: the whole body already lies in pucData, so nothing is loaded and the
// slot closes as soon as the buffer is empty.
void _HttpSendRawDataChunk(HttpSocket* slot) {
    if (!slot->bHeaderSent) {
        slot->body_left = slot->iDataLength;
        if (!send_header(slot, slot->iDataLength, static_cast<HttpFileType>(slot->eFileType))) return;
    }
    if (slot->iDataLength > 0) {
        // After false the slot has been closed and reset, so its fields must not be used any more.
        if (!send_buffered(slot)) return;
        if (slot->iDataLength > 0) {
            slot->dwIdleExpiry = now_seconds() + kHttpIdleSeconds;
            return;
        }
    }
    _HttpCloseSocket(slot);
}

std::string board_path(const char* dir, const std::string& name) { return std::string(dir) + "/" + name; }

// Adds one read to the head gathered so far and parses the whole of it again from the start. It
// may close the slot or turn it to SENDING.
void receive_head(HttpSocket* slot) {
    if (slot->iBufferSize + kHttpHeadReceive > kHttpHeadLimit) {
        web_trace("Error! Http max buffer size reached\r\n");
        _HttpCloseSocket(slot);
        return;
    }
    // Each call adds one byte more than it can receive. After k calls the buffer has k spare
    // bytes, so the terminator written below still fits when every read was full.
    slot->iBufferSize += kHttpHeadReceive + 1;
    slot->pucData.resize(static_cast<std::size_t>(slot->iBufferSize));
    const ssize_t n = recv(slot->iSocket, slot->pucData.data() + slot->iDataLength, kHttpHeadReceive, 0);
    if (n == 0 || (n < 0 && (errno == ESHUTDOWN || errno == ECONNRESET))) {
        web_trace("Socket closed by peer\r\n");
        _HttpCloseSocket(slot);
        return;
    }
    // Other errors, such as a wakeup without data, leave the slot open; its deadlines decide how
    // long it may stay.
    if (n < 0) {
        web_trace("Socket %d error %d\r\n", slot->iSocket, errno);
        return;
    }
    slot->iDataLength += static_cast<int>(n);
    slot->pucData[static_cast<std::size_t>(slot->iDataLength)] = '\0';
    const char* head = slot->pucData.data();
    const web::RequestHead r = web::read_request_head(head);
    web_trace("Http read %ld TokLen %d\r\n", static_cast<long>(n), static_cast<int>(r.kind));
    switch (r.kind) {
    case web::HeadKind::kWait:
        // The head is not complete enough to decide; the slot stays RECEIVING and keeps its data
        // for the next read.
        return;
    case web::HeadKind::kUndecodable:
        web_trace("Error! Http unable to decode request\r\n");
        _HttpCloseSocket(slot);
        return;
    case web::HeadKind::kGetWithoutName:
        web_trace("Error! Http get without a filename\r\n");
        _HttpCloseSocket(slot);
        return;
    case web::HeadKind::kGet:
        // With a password set, the session cookie may come in any line of the head.
        if (g_bAuthenticationOn && std::strstr(head, "\r\n\r\n") == nullptr && std::strstr(head, "\n\n") == nullptr)
            return;
        // Must be stored before _HttpStartSendFile, which compares it with the session.
        slot->session_cookie = web::head_cookie(head, web::kSessionCookie);
        web_trace("Http GET for file %s on socket %d\r\n", r.name.c_str(), slot->iSocket);
        _HttpStartSendFile(slot, r.name.c_str());
        return;
    case web::HeadKind::kPost:
        _HttpProcessPost(slot);
        return;
    case web::HeadKind::kUnknown:
        web_trace("Error! Http unknown request %s\r\n", head);
        _HttpCloseSocket(slot);
        return;
    }
}

void _HttpProcessSocket(HttpSocket* slot, bool readable, bool writable) {
    if (slot->hssState == HTTPSOCKETSTATE_SENDING && writable) {
        if (slot->bRawDataSend)
            _HttpSendRawDataChunk(slot);
        else
            _HttpSendFileChunk(slot);
    } else if (slot->hssState == HTTPSOCKETSTATE_RECEIVING && readable) {
        // Once a multipart upload has begun, incoming bytes belong to its body and must not be
        // parsed as a request head.
        if (slot->pxMultipartInfo != nullptr)
            _HttpProcessMultipartPost(slot);
        else
            receive_head(slot);
    }
}

void _HttpAcceptSocket(HttpSocket* listen_slot, HttpSocket* new_slot) {
    const int fd = accept4(listen_slot->iSocket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd <= 0) return;
    if (g_nSocketRcvBuf != 0) {
        int size = static_cast<int>(g_nSocketRcvBuf);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // The reset comes before the fields are filled; the two clocks started here limit how long the
    // request may take to arrive.
    clear_slot(new_slot);
    new_slot->iSocket = fd;
    new_slot->hssState = HTTPSOCKETSTATE_RECEIVING;
    new_slot->dwIdleExpiry = now_seconds() + kHttpIdleSeconds;
    new_slot->accepted_ms = now_ms();
}

// A slot that may give way to a waiting connection: still receiving a request not known to
// come from the logged-in peer, for longer than a browser takes to send its head.
bool straggler(const HttpSocket& s, std::int64_t now) {
    return s.hssState == HTTPSOCKETSTATE_RECEIVING && !s.vouched && now - s.accepted_ms >= kHttpStragglerMs;
}

// Closes the slot when one of its deadlines has passed; checked every pass, busy or quiet.
void check_deadlines(HttpSocket* s, std::uint32_t now, std::int64_t now_ms) {
    // The listener has no deadline, and a free slot has nothing to close.
    if (s->hssState == HTTPSOCKETSTATE_LISTENING || s->hssState == HTTPSOCKETSTATE_NOTINUSE) return;
    if (s->bDownloading && now_ms - s->token_taken_ms > kHttpUploadHoldSeconds * 1000LL) {
        mt_printf("Http upload on socket %d cut: it held the download for %d s\r\n", s->iSocket, kHttpUploadHoldSeconds);
        _HttpCloseSocket(s);
        return;
    }
    if (s->hssState == HTTPSOCKETSTATE_RECEIVING) {
        // The time counts from the accept and not from the last byte, so a head sent in small
        // drips does not extend it.
        if (s->pxMultipartInfo == nullptr && now_ms - s->accepted_ms > kHttpHeadSeconds * 1000LL) {
            web_trace("Http request head on socket %d not complete in time\r\n", s->iSocket);
            _HttpCloseSocket(s);
            return;
        }
        // In 64 bits: a long of the 32-bit board overflows past 2 MB times 1000.
        if (s->pxMultipartInfo != nullptr &&
            now_ms > s->body_start_ms + kHttpBodyGraceSeconds * 1000LL +
                         static_cast<std::int64_t>(s->body_received) * 1000 / kHttpBodyMinRate) {
            web_trace("Http body on socket %d too slow\r\n", s->iSocket);
            _HttpCloseSocket(s);
            return;
        }
    }
    // Applies to receiving and sending alike. The expiry is pushed on as new data is loaded or raw
    // data remains, so a slow but moving transfer can go on.
    if (now > s->dwIdleExpiry) {
        web_trace("Http socket timeout expired\r\n");
        _HttpCloseSocket(s);
    }
}

// Each pass polls, drops an expired log-in, makes room for a waiting connection, serves the ready
// slots and then checks the deadlines. The slots need no lock, since this thread is the one that
// works on them while it runs.
void _HttpThread() {
    setthreadname("_HttpThread");
    web_trace("Http server thread started\r\n");
    HttpSocket* slots = g_server.slots;
    web_trace("Http listen socket %d opened\r\n", slots[0].iSocket);
    while (!g_bKillWebserver.load()) {
        pollfd fds[kHttpSlots + 1];
        int fd_of[kHttpSlots];
        for (int i = 0; i < kHttpSlots; ++i) {
            const HttpSocket& s = slots[i];
            fd_of[i] = s.hssState == HTTPSOCKETSTATE_NOTINUSE ? -1 : s.iSocket;
            short ev = 0;
            if (s.hssState == HTTPSOCKETSTATE_LISTENING || s.hssState == HTTPSOCKETSTATE_RECEIVING) ev = POLLIN;
            if (s.hssState == HTTPSOCKETSTATE_SENDING) ev = POLLOUT;
            // poll skips entries with a negative descriptor, so the array index stays equal to the
            // slot index.
            fds[i] = {ev ? fd_of[i] : -1, ev, 0};
        }
        fds[kHttpSlots] = {g_server.wake[0], POLLIN, 0};
        // The timeout makes a quiet server come round too, so that deadlines and the kill flag are
        // still looked at.
        const int ready = poll(fds, kHttpSlots + 1, g_wait_ms.load());
        if (fds[kHttpSlots].revents) {
            char drain[16];
            // The pipe does not block, so the loop ends once it is empty; a byte left inside would
            // make each later poll return at once.
            while (read(g_server.wake[0], drain, sizeof drain) > 0) {
            }
        }
        const std::uint32_t now = now_seconds();
        const std::int64_t mono = now_ms();
        // An expired authentication is dropped before any request of the pass is served.
        if (g_bAuthenticationOn && g_dwAuthenticatedNode != 0 && now > g_dwAuthenticationExpirationTime) {
            http_end_session();
            web_trace("Authentication period timeout. Peer no longer authenticated.\r\n");
        }
        const bool waiting = fds[0].fd >= 0 && (fds[0].revents & POLLIN) != 0;
        if (waiting) {
            // Someone waits for a slot: the longest straggler gives way when none is free.
            HttpSocket* oldest = nullptr;
            bool free_slot = false;
            for (int i = 1; i < kHttpSlots; ++i) {
                HttpSocket& c = slots[i];
                free_slot = free_slot || c.hssState == HTTPSOCKETSTATE_NOTINUSE;
                if (straggler(c, mono) && (oldest == nullptr || c.accepted_ms < oldest->accepted_ms)) oldest = &c;
            }
            // This runs before the slots are served, so the listener finds the freed slot in this
            // same pass.
            if (!free_slot && oldest != nullptr) {
                web_trace("Http socket %d gives its slot to a waiting connection\r\n", oldest->iSocket);
                _HttpCloseSocket(oldest);
            }
        }
        if (ready > 0) {
            for (int i = 0; i < kHttpSlots; ++i) {
                HttpSocket* s = &slots[i];
                if (s->hssState == HTTPSOCKETSTATE_NOTINUSE) continue;
                // Events belong to the socket that was polled. A slot closed and refilled with
                // another descriptor earlier in this pass gets none of the old socket's events.
                const short rev = s->iSocket == fd_of[i] ? fds[i].revents : 0;
                const bool readable = rev & (POLLIN | POLLHUP | POLLERR);
                const bool writable = rev & (POLLOUT | POLLHUP | POLLERR);
                if (!readable && !writable) continue;
                if (s->hssState == HTTPSOCKETSTATE_LISTENING) {
                    // With no free slot nothing is accepted; the connection waits in the backlog
                    // and poll reports it again in the next pass.
                    for (int j = 0; j < kHttpSlots; ++j) {
                        if (slots[j].hssState == HTTPSOCKETSTATE_NOTINUSE) {
                            _HttpAcceptSocket(s, &slots[j]);
                            break;
                        }
                    }
                } else {
                    _HttpProcessSocket(s, readable, writable);
                }
            }
        }
        for (int i = 1; i < kHttpSlots; ++i) check_deadlines(&slots[i], now, mono);
        g_passes.fetch_add(1);
        const unsigned pause = g_pause_ms.load();
        // A writable socket makes poll return at once, so this pause is what limits the processor
        // load of a transfer. It also limits the rate, as a slot sends at most one buffer per
        // pass.
        if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    // The listener is closed here too, so the thread, once started, owns that descriptor.
    for (HttpSocket& s : g_server.slots)
        if (s.hssState != HTTPSOCKETSTATE_NOTINUSE) _HttpCloseSocket(&s);
    g_port.store(0);
    g_bKillWebserver.store(0);
    g_bWebserverRunning.store(0);
    delthreadname(0);
}

void wake_server() {
    // The flag goes first: a thread woken by the byte must already find it set.
    g_bKillWebserver.store(1);
    const char b = 1;
    if (write(g_server.wake[1], &b, 1) < 0) {
        // the thread still sees the flag within one pass
    }
}

// Returns a listening, non-blocking descriptor, or -1 with nothing left open. The address must be
// a numeric IPv4 address, since host names are not resolved.
int open_listen_socket(const web::ListenSettings& settings, std::uint16_t* port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(settings.port);
    if (inet_pton(AF_INET, settings.address.c_str(), &addr.sin_addr) != 1) return -1;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    socklen_t len = sizeof addr;
    // SO_REUSEADDR lets a restarted server bind its port while old connections still linger.
    // getsockname reads back the real port, which matters when port 0 was asked for.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(fd, kHttpListenBacklog) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        close(fd);
        return -1;
    }
    set_blocking(fd, false);
    *port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

// Only fills the slot; the server thread sends the page in later passes. extra_header is left
// alone, so a session cookie set before goes out with this page.
void http_send_raw_page(HttpSocket* slot, const std::string& page) {
    slot->pucData.assign(page.begin(), page.end());
    slot->iDataLength = static_cast<int>(page.size());
    slot->bRawDataSend = true;
    slot->bHeaderSent = false;
    slot->eFileType = kFileHtm;
    slot->hssState = HTTPSOCKETSTATE_SENDING;
    slot->dwIdleExpiry = now_seconds() + kHttpIdleSeconds;
}

// Gives 0 when the peer is gone or is not IPv4, the same value that stands for nobody logged in,
// so such a peer is not taken for the logged-in one.
std::uint32_t http_peer_address(const HttpSocket* slot) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(slot->iSocket, reinterpret_cast<sockaddr*>(&peer), &len) < 0 || peer.sin_family != AF_INET) return 0;
    return ntohl(peer.sin_addr.s_addr);
}

// Replaces any earlier log-in, as there is one session at a time. It does not set the expiry time:
// a successful _HttpCheckAuthentication must follow before the thread's next expiry check, or an
// old time could end the new session at once.
void http_start_session(HttpSocket* slot) {
    g_dwAuthenticatedNode = http_peer_address(slot);
    g_web_session = web::new_session_token();
    // The browser has not sent the new cookie back yet; storing it here lets the answer to this
    // very request pass the check.
    slot->session_cookie = g_web_session;
    slot->extra_header = std::string("Set-Cookie: ") + web::kSessionCookie + "=" + g_web_session +
                         "; Path=/; HttpOnly; SameSite=Strict\r\n";
}

// Both halves are cleared, and the check refuses an empty session, so a request without a cookie
// cannot match it.
void http_end_session() {
    g_dwAuthenticatedNode = 0;
    g_web_session.clear();
}

// 1 when the peer may see protected content. With no password set that holds for everyone, and no
// expiry time is kept.
int _HttpCheckAuthentication(HttpSocket* slot) {
    if (!g_bAuthenticationOn) return 1;
    // The address alone is not enough: another user behind the same address (a NAT, a proxy,
    // a shared host) must not inherit the log-in, so the session cookie must match too.
    if (g_dwAuthenticatedNode == 0 || http_peer_address(slot) != g_dwAuthenticatedNode ||
        g_web_session.empty() || !web::same_secret(slot->session_cookie, g_web_session)) {
        web_trace("bAuthenticated=FALSE\r\n");
        return 0;
    }
    // Each accepted check starts the period anew, so the log-in ends after a time without requests
    // and not at a fixed time after it began.
    g_dwAuthenticationExpirationTime = now_seconds() + HTTPAUTHTIMEOUT;
    web_trace("g_dwAuthenticationExpirationTime = tv.tv_sec + HTTPAUTHTIMEOUT\r\n");
    return 1;
}

// Decides what a GET is answered with and prepares the slot; the file itself is sent in later
// passes. The log-out comes before the authentication check so that its effect already counts for
// this request.
void _HttpStartSendFile(HttpSocket* slot, const char* requested) {
    std::string name = requested;
    HttpFileType type = kFileHtm;
    switch (web::check_request_name(name, &type)) {
    case web::NameVerdict::kOk:
        break;
    case web::NameVerdict::kUnknownType:
        web_trace("Unknown file type :%s\r\n", name.c_str());
        _HttpCloseSocket(slot);
        return;
    case web::NameVerdict::kTooLong:
    case web::NameVerdict::kClimbsOut:
        web_trace("Error! Http file not found\r\n");
        _HttpCloseSocket(slot);
        return;
    }
    if (name == "logout.htm") {
        // Only the logged-in session (address and cookie) ends its log-in: a page elsewhere
        // must not log the administrator out with a link.
        if (g_bAuthenticationOn && _HttpCheckAuthentication(slot)) http_end_session();
        // After a real log-out the check below fails and the password page replaces this one; with
        // no password set, the start page is shown.
        name = g_chDefaultPage;
    }
    const bool authenticated = _HttpCheckAuthentication(slot) != 0;
    slot->peer_authenticated = authenticated;
    std::string path;
    if (authenticated && name == "sg_ind_down.htm") {
        const std::string page = make_sg_file_list();
        if (page.empty()) {
            _HttpCloseSocket(slot);
            return;
        }
        http_send_raw_page(slot, page);
        return;
    }
    if (authenticated && name == "log.htm") {
        if (!write_log_page(nullptr, 0)) {
            web_trace("_HttpStartSendFile : log html file Read fail \r\n");
            _HttpCloseSocket(slot);
            return;
        }
        // A path set here skips the general lookup below, so the page just written is the one that
        // is sent.
        path = board_path(kWebRoot, kLogViewFile);
    }
    // A greeting is a mailbox owner's: a stranger gets the password page for it, whether it
    // exists or not, as for any page.
    if (!authenticated && (type == kFileHtm || type == kFileWav)) {
        // Other types, such as scripts, are still served to a stranger, but page_lookup empties
        // their variables except for the few on its list.
        name = g_chPasswordPage;
        type = kFileHtm;
    }
    slot->eFileType = type;

    if (type == kFileRom) {
        // Only the three greeting packs are exported, and only to the peer that logged in.
        bool exportable = false;
        for (const char* p : kExportablePacks) exportable = exportable || name == p;
        if (!exportable || !authenticated) {
            web_trace("Error! Http file not found\r\n");
            _HttpCloseSocket(slot);
            return;
        }
        // Builds the pack on request; a result other than 1 is turned into an error page, and no
        // temporary file is noted.
        const int rc = VSF_SystemGreetingDlProcess(name.c_str());
        if (rc != 1) {
            http_send_raw_page(slot, make_sg_merge_err(name.c_str(), rc));
            return;
        }
        // Noting the path makes _HttpCloseSocket delete the pack when the connection ends, whether
        // or not it was sent completely.
        slot->acTempFile = board_path(kWebRoot, name);
        path = slot->acTempFile;
    } else if (type == kFileWav) {
        // "2_15.wav" is cut at its first dot and read from "2_15.sys"; the WAV header is added
        // while sending.
        path = board_path(vsf::kGreetingDir, name.substr(0, name.find('.')) + ".sys");
    } else if (path.empty()) {
        path = board_path(kWebRoot, name);
        web_trace("file name[%s] \r\n", path.c_str());
    }
    slot->iFileFd = VmFileOpen(path.c_str(), O_RDONLY);
    // Only pages and scripts can hold variables; in other types a byte sequence that looks like
    // one must stay unchanged.
    slot->bSubstitute = type == kFileHtm || type == kFileJs;
    slot->pucData.clear();
    slot->iDataLength = 0;
    slot->hssState = HTTPSOCKETSTATE_SENDING;
    slot->dwIdleExpiry = now_seconds() + kHttpIdleSeconds;
}

void _HttpRedirect(HttpSocket* slot, const char* target) {
    web_trace("Http redirection to file %s on socket %d\r\n", target, slot->iSocket);
    // The target comes from a form: escaped, it cannot leave the attribute it stands in.
    const std::string escaped = web::html_escape(target);
    // The size grows with the escaped target, so a long target is not cut off and the reserve for
    // substitution stays.
    std::vector<char> page(kRedirectPageSize + escaped.size() + 1, '\0');
    int n = std::snprintf(page.data(), page.size() - 1, kRedirectFormat, escaped.c_str());
    n = std::min(n, static_cast<int>(page.size()) - 2);
    // Without a log-in the page is sent with its variables unreplaced.
    if (_HttpCheckAuthentication(slot)) {
        slot->peer_authenticated = true;
        SubstOptions opt{page_lookup, slot, true};
        int used = 0;
        n = subst_variables(page.data(), n, static_cast<int>(page.size()) - 1, &used, opt);
    }
    http_send_raw_page(slot, std::string(page.data(), static_cast<std::size_t>(n)));
}

// The one way a slot is given back: it releases what the slot holds and then resets it. Callers
// must not go on using the slot's request data afterwards.
void _HttpCloseSocket(HttpSocket* slot) {
    if (slot->hssState == HTTPSOCKETSTATE_NOTINUSE) {
        web_trace("Warning : closing a http socket (phsSkt=%lx) that is already closed ! \r\n",
                  reinterpret_cast<unsigned long>(slot));
        return;
    }
    // The file is closed before the temporary copy, which may be the same file, is removed.
    if (slot->iFileFd > 0) VmFileClose(slot->iFileFd);
    if (slot->acTempFile.size() > 3) {
        std::error_code ec;
        const std::string host = platform::map_path(slot->acTempFile);
        if (std::filesystem::exists(host, ec)) {
            web_trace("remove file -> %s\r\r\n", slot->acTempFile.c_str());
            VmFileRemove(slot->acTempFile.c_str());
        }
    }
    // A listening socket has no peer to take leave of, so it is only closed.
    if (slot->hssState != HTTPSOCKETSTATE_LISTENING) {
        set_blocking(slot->iSocket, true);
        shutdown(slot->iSocket, SHUT_RDWR);
    }
    close(slot->iSocket);
    web_trace("Http socket %d closed (phsSkt=%lx)\r\n", slot->iSocket, reinterpret_cast<unsigned long>(slot));
    if (!slot->pucData.empty()) web_trace("CloseSocket phsSocket->pucData\r\n");
    // Must come before clear_slot, which forgets the pointer.
    if (slot->pxMultipartInfo != nullptr) multipart_release(slot);
    web_trace("phsSocket->bDownloading [%d]\r\n", slot->bDownloading ? 1 : 0);
    if (slot->bDownloading) {
        // An upload cut short: its staged file goes with its connection.
        web::drop_download();
        // The token goes back after the staged file is dropped, so the next upload does not start
        // while the old one's file is still there.
        download_token_give_back();
    }
    clear_slot(slot);
}

// Only ENOTCONN counts as not connected; other errors are logged and answered with 1, which leaves
// it to the send to fail.
int Is_Connected(int sock) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) < 0) {
        if (errno == ENOTCONN) return 0;
        web_trace("Is_Connected [%d] error [%s]\r\n", sock, std::strerror(errno));
    }
    return 1;
}

// The buffer must hold kVoiceWavHeaderSize bytes, as no length is passed; the header depends on
// the current g_nation as well as on the data length.
void kolb_web_make_wav_header(std::uint8_t* out, std::uint32_t dataLength) {
    make_voice_wav_header(std::span<std::uint8_t>(out, kVoiceWavHeaderSize), dataLength, g_nation.load());
}

// May send less than asked; a caller must compare the result with len or keep the rest.
long _HttpSafeSend(int sock, const void* buf, std::size_t len, int flags) {
    if (!Is_Connected(sock)) return -1;
    // A peer that went away must not end the board with SIGPIPE.
    return static_cast<long>(send(sock, buf, len, flags | MSG_NOSIGNAL));
}

// Returns 1 when the server runs, also when it ran before, and 0 when it could not be started.
// owner_lock keeps a start and a shutdown from overlapping.
std::uint32_t HttpWebserverStart() {
    std::lock_guard owner(g_server.owner_lock);
    if (g_bWebserverRunning.load()) {
        web_trace("Error: Webserver thread already running\r\n");
        return g_bWebserverRunning.load();
    }
    if (!g_pfnSubst || !g_pfnPost || !g_pfnFileUpload) std::abort();
    g_server.thread.join();  // a thread that ended by itself is joined before the next
    web::ListenSettings settings;
    {
        // Copied under the lock, so a set_listen call during the start cannot change the address
        // halfway; it takes effect with the next start.
        std::lock_guard g(g_settings_lock);
        settings = g_listen_settings;
    }
    std::uint16_t port = 0;
    const int fd = open_listen_socket(settings, &port);
    if (fd < 0) {
        mt_printf("Http listen socket on %s:%u failed (errno %d)\r\n", settings.address.c_str(), settings.port, errno);
        return 0;
    }
    char pw[kSubstValueSize];
    // An empty password switches authentication off. If the parameter cannot be read, the former
    // setting stays.
    if (ConfigGetParam("$PWVAL", pw, sizeof pw) == kConfigOk) g_bAuthenticationOn = pw[0] != '\0';
    for (HttpSocket& s : g_server.slots) clear_slot(&s);
    g_server.slots[0].iSocket = fd;
    g_server.slots[0].hssState = HTTPSOCKETSTATE_LISTENING;
    if (pipe2(g_server.wake, O_NONBLOCK | O_CLOEXEC) < 0) {
        close(fd);
        clear_slot(&g_server.slots[0]);
        return 0;
    }
    // Port and flags are set before the thread starts, because the thread clears them when it
    // ends; set afterwards, they could overwrite that and show a dead server as running.
    g_port.store(port);
    g_bKillWebserver.store(0);
    g_bWebserverRunning.store(1);
    const platform::ThreadSettings thread_settings{.name = "_HttpThread", .stack = kThreadStack, .policy = SCHED_OTHER,
                                                   .priority = sched_get_priority_max(SCHED_OTHER)};
    // If no thread was started, nobody else will close the listener, so that is done here.
    if (g_server.thread.start(thread_settings, _HttpThread, wake_server) != 0) {
        g_bWebserverRunning.store(0);
        g_port.store(0);
        close(fd);
        clear_slot(&g_server.slots[0]);
    }
    return g_bWebserverRunning.load();
}

int HttpWebserverShutdown() {
    std::lock_guard owner(g_server.owner_lock);
    web_trace("Shutting down web server thread\r\n");
    // The thread must have ended before the pipe is closed, since it polls one end and its wake
    // function writes to the other.
    if (g_server.thread.joinable()) g_server.thread.stop();
    for (int& w : g_server.wake) {
        if (w >= 0) close(w);
        w = -1;
    }
    web_trace("Webserver shutdown complete\r\n");
    return 0;
}

// Keeps the low 16 bits, so 70000 becomes 4464 and 65536 becomes 0, the system default. It affects
// connections accepted from then on.
int HttpSetRcvBufSize(int size) {
    g_nSocketRcvBuf = static_cast<std::uint32_t>(size) & 0xFFFF;
    return static_cast<int>(g_nSocketRcvBuf);
}

namespace web {

// In a private network namespace the server takes the usual web port on every interface; elsewhere
// it stays on loopback, at a port that needs no special rights.
ListenSettings default_listen() {
    if (platform::in_private_netns()) return {"0.0.0.0", 80};
    return {"127.0.0.1", 8080};
}

void set_listen(const ListenSettings& settings) {
    std::lock_guard g(g_settings_lock);
    g_listen_settings = settings;
}

// 0 while no server runs; otherwise the port really bound, even if the settings asked for port 0.
std::uint16_t listening_port() { return g_port.load(); }
void set_wall_clock(WallClock clock) { g_clock.store(clock); }
void set_mono_clock(MonoClockMs clock) { g_mono.store(clock); }
std::int64_t mono_ms() { return now_ms(); }
std::uint32_t wall_seconds() { return now_seconds(); }
// 0 removes the pause, and the thread then runs its passes as fast as poll returns.
void set_pass_pause_ms(unsigned ms) { g_pause_ms.store(ms); }
// Bounds how late a deadline can be noticed while no socket has an event.
void set_pass_wait_ms(unsigned ms) { g_wait_ms.store(static_cast<int>(ms)); }
std::uint64_t server_passes() { return g_passes.load(); }

}  // namespace web
