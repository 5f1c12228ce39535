/*
 * Fetches a firmware image or a voice prompt file over FTP and hands it to the image check or the
 * prompt import. The two thread functions hold the download token while set_up fills an FtpSession
 * and run_attempts repeats attempt(). In each attempt exchange() deals with server replies first:
 * on_reply() checks the code against the current step, sends the next command and moves the step
 * on. Data is received only in the transfer step, through a staging buffer into the output file.
 * Comparing the bytes written with the announced size decides the outcome, which quit() reports to
 * the server.
 */
#include "web/ftp_download.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "app/app_state.h"        // g_IPtable
#include "app/network_identity.h"  // the call server's internal addresses
#include "app/system_commands.h"  // FTP_ROM_FILENAME
#include "platform/egress.h"
#include "sys/app_services.h"
#include "sys/boot_env.h"
#include "sys/config_store.h"
#include "sys/logger.h"
#include "sys/vm_file.h"
#include "web/download_manager.h"
#include "web/ftp_reply.h"
#include "web/upload_names.h"
#include "web/voice_import.h"
#include "web/web_hooks.h"
#include "web/web_trace.h"

// Name of the prompt file inside the web root, shared by prepare_output and UploadPromptImage.
// ftp_prompt_download rejects names longer than kPromptNameMax, so the copy is not cut; the extra
// byte holds the terminator.
char g_acPromptName[web::kPromptNameMax + 1] = "";

namespace web {
namespace {

constexpr std::size_t kFtpThreadStack = 512 * 1024;
constexpr int kConnectStepMs = 10;
constexpr int kAcceptLookMs = 1000;
constexpr int kDataWaitMs = 1000;
constexpr int kControlWaitMs = 10;
constexpr int kDataWritePauseMs = 10;
// complete_download recognises this text by its address, so callers must pass this array and not
// an equal literal.
constexpr char kCompleteOne[] = "FTP Upgrade Complete! [1] \r\n";

std::mutex g_endpoints_lock;
// endpoints() hands out copies, so run_attempts uses the same ports for all its attempts even if
// set_ftp_endpoints is called meanwhile.
FtpEndpoints g_endpoints;  // guarded by g_endpoints_lock

// The prompt thread logs every line; the application thread most of them only as traces.
std::atomic<bool> g_log_always{false};

void ftp_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed buffer, so a line beyond 1023 characters is cut. The result is printed
// through "%s" because it may contain server text with percent signs.
void ftp_log(const char* fmt, ...) {
    if (!tr3_Flag && !g_log_always.load()) return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    mt_printf("%s", text);
}

// A step is named after what happens when its reply arrives, not after the command sent last: in
// kStepPass the answer to USER is awaited and PASS goes out. Active mode runs 0, 1, 2, 3, 5, 7, 8,
// 9 and passive mode 0, 1, 2, 4, 6, 7, 8, 9.
enum Step : int {
    kStepUser = 0,
    kStepPass = 1,
    kStepType = 2,
    kStepPort = 3,
    kStepPasv = 4,
    kStepRetrActive = 5,
    kStepRetrPassive = 6,
    kStepSize = 7,
    kStepTransfer = 8,
    kStepEnd = 9,
};
// Indexed by Step, so order and length must follow the enum. kStepPort and kStepPasv both wait for
// "200" because both follow TYPE I.
constexpr const char* kExpected[] = {"220", "331", "230", "200", "200", "200", "227", "150", "226", "220"};

std::string dotted(std::uint32_t network_order) {
    in_addr a{};
    a.s_addr = network_order;
    char t[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, t, sizeof t);
    return t;
}

// Twelve lower-case hex digits without separators, leading zeros kept: bytes 0x0a and 0x05 give
// "0a05". It serves in the login name and as the first bytes sent on a passive data connection.
std::string mac_text() {
    char t[13];
    const std::uint8_t* m = g_o2ndMacAddress;
    std::snprintf(t, sizeof t, "%02x%02x%02x%02x%02x%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}

bool expired(std::int64_t since) { return download_now_us() - since > kFtpIdleUs; }

// Resetting the descriptor to -1 makes a second call harmless, so close_all can run after any
// partial set-up.
void close_fd(int* fd) {
    if (*fd >= 0) {
        ::shutdown(*fd, SHUT_RDWR);
        ::close(*fd);
    }
    *fd = -1;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

// Waits for a non-blocking connect, looking every 10 ms for up to 30 s; true when connected.
bool wait_connected(int fd, bool traced) {
    for (std::int64_t start = download_now_us(); !expired(start) && !download_stopping();) {
        pollfd p{fd, POLLOUT, 0};
        if (download_poll(&p, 1, kConnectStepMs) > 0) {
            // Writable only means that the connect has finished; SO_ERROR tells whether it
            // succeeded.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err == 0) return true;
            // Passed on through errno because the callers log errno after a false return.
            errno = err;
            return false;
        }
        if (traced) ftp_log(" FTP connect error [Is_Connected]\r\n");
    }
    errno = ETIMEDOUT;
    return false;
}

// The connection record of one attempt (the two threads never run at once).
struct FtpSession {
    bool passive = false;
    bool prompt = false;
    std::string image_code;
    std::string password;
    std::uint32_t local_address = 0;  // network order
    sockaddr_in server{};             // the control connection's peer
    // Port of the active-mode listener. make_listener replaces it with the port actually bound,
    // and that one goes into PORT.
    std::uint16_t data_port = kFtpDataPort;

    int control = -1;
    int listener = -1;
    int data = -1;
    int out = -1;
    // The Step whose reply is awaited; -1 while no connection is up.
    int step = -1;
    // Time of the last reply or received data; the idle limit in the exchange and data steps
    // counts from here.
    std::int64_t activity = 0;
    // Size announced with the "150" reply. 0 means unknown, and then the end of the transfer
    // cannot be told from the byte count.
    long file_size = 0;
    bool complete = false;
    // Set once the data connection has been arranged by PORT or PASV; the first data_step then
    // opens it and the output file.
    bool data_pending = false;
    // Set when the data connection has ended for good, so that exchange() stops calling data_round
    // and only waits for replies.
    bool data_done = false;
    std::uint16_t passive_port = 0;  // network order
    std::vector<std::uint8_t> staging = std::vector<std::uint8_t>(kFtpStagingSize);
    // Bytes in staging that are not in the file yet. Received data counts in written only after it
    // has been stored.
    int staged = 0;
    long written = 0;
    long received = 0;
    std::string out_path;
    FtpReplyReader replies;

    // Leaves complete, file_size and the data flags alone; attempt() resets those at its start.
    void close_all() {
        close_fd(&data);
        close_fd(&listener);
        close_fd(&control);
        if (out >= 0) VmFileClose(out);
        out = -1;
        staged = 0;
        written = 0;
        activity = 0;
        step = -1;
        replies.clear();
    }

    // Sends all of text on the non-blocking control socket. The log gets shown instead, which
    // keeps the password out of it.
    bool send_text(const std::string& text, const char* shown) {
        ftp_log("FTP >> %s \r\n", shown);
        std::size_t at = 0;
        std::int64_t progress = download_now_us();
        while (at < text.size()) {
            const ssize_t n = ::send(control, text.data() + at, text.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            ftp_log("_HttpSafeSend [%d] >> [%d] \r\n", static_cast<int>(text.size() - at), static_cast<int>(n));
            if (n > 0) {
                at += static_cast<std::size_t>(n);
                // The idle limit counts from the last accepted byte, so a slow peer that keeps
                // taking data is not cut off.
                progress = download_now_us();
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                ftp_log("Connection closed [_SendData_NonBlock] \r\n");
                return false;
            }
            if (expired(progress) || download_stopping()) {
                ftp_log("FTP timeout 2 \r\n");
                return false;
            }
            pollfd p{control, POLLOUT, 0};
            download_poll(&p, 1, kControlWaitMs);
        }
        return true;
    }
    bool command(const std::string& text) { return send_text(text + "\r\n", text.c_str()); }

    // QUIT with the outcome. A download reported as failed is never installed afterwards.
    void quit() {
        if (!complete && out >= 0) {
            VmFileClose(out);
            out = -1;
        }
        // complete must be settled before this point, since the server is told the outcome here.
        // The send result is not needed: the step moves to kStepEnd either way, and exchange()
        // then ends on a reply, a closed connection or the idle limit.
        command(complete ? "QUIT TRUE" : "QUIT FALSE");
        step = kStepEnd;
    }

    // Writes the staged remainder. Nothing staged or no open file counts as success.
    bool flush(const char* trace_write, const char* trace_where) {
        if (staged == 0 || out < 0) return true;
        ftp_log("%s", trace_write);
        ftp_log("FTP Write %s [%d] Addr [0x%X]\r\n", trace_where, out, 0u);
        const bool ok = VmFileWrite(out, staged, staging.data()) == staged;
        if (ok) written += staged;
        // The staged bytes are dropped even after a failed write. written then stays behind, so
        // with an announced size the later comparison fails the download.
        staged = 0;
        return ok;
    }

    // Once per attempt, while the output file is open: close it and install or import it.
    // trace is logged once the image is in; the attempts that end without an announced size
    // log their failure too.
    void complete_download(const char* trace) {
        // out doubles as the once-only guard: it is set to -1 below, so a second call in the same
        // attempt changes nothing.
        if (out < 0) return;
        VmFileClose(out);
        out = -1;
        if (prompt) {
            // The import reads its options from the configuration, so it has to come before
            // clear_upgrade_keys.
            UploadPromptImage();
            clear_upgrade_keys();
            complete = true;
        } else {
            // _IsValidAppImage takes no argument; the path is placed in this global for the length
            // of the call and emptied afterwards.
            std::snprintf(acUpgradeFileName, sizeof acUpgradeFileName, "%s", out_path.c_str());
            complete = _IsValidAppImage() == 1;
            acUpgradeFileName[0] = '\0';
            if (complete) clear_upgrade_keys();
            else ftp_log("FTP Rom Image is not Valid \r\n");
        }
        if (complete) ftp_log("%s", trace);
        else if (trace == kCompleteOne) ftp_log("FTP Upgrade Fail! [1] \r\n");
    }

    // Binds and listens before PORT is sent, because the server may connect as soon as it has read
    // the command. Sets data_pending, so the connection is accepted later by data_step.
    bool make_listener() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = local_address;
        a.sin_port = htons(data_port);
        socklen_t len = sizeof a;
        if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ftp_log("Make Linsten Socket Fail! \r\n");
            close_fd(&listener);
            return false;
        }
        set_nonblocking(listener);
        // Read back from the socket: with a configured port of 0 the system picks a free one, and
        // the server has to be told that number.
        data_port = ntohs(a.sin_port);
        data_pending = true;
        ftp_log("Make Linsten Socket Complete! \r\n");
        return true;
    }

    bool prepare_output() {
        char mask[16];
        std::snprintf(mask, sizeof mask, "??%s*", image_code.c_str());
        _HttpMaskFileDelete(mask);
        out_path = prompt ? std::string("/home/http/") + g_acPromptName : "/home/QJ" + image_code + "down.rom";
        VmFileRemove(out_path.c_str());
        out = VmFileOpen(out_path.c_str(), O_RDWR | O_CREAT);
        // From here on data_step receives instead of connecting. The idle limit starts afresh too,
        // since opening the connection may have used up much of it.
        data_pending = false;
        activity = download_now_us();
        return out >= 0;
    }

    bool connect_passive() {
        sockaddr_in to = server;
        // The data connection goes to the server the control connection reached, whatever
        // address the reply names.
        to.sin_port = passive_port;
        // Each try gets a new socket, and a failed one is closed before the next. When the loop
        // runs out, data is -1.
        for (int i = 0; i < kFtpPassiveConnects && !download_stopping(); ++i) {
            data = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            int size = kFtpDataSocketBuffer;
            if (data >= 0) ::setsockopt(data, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            if (data >= 0 &&
                (platform::guarded_connect(data, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ||
                 (errno == EINPROGRESS && wait_connected(data, false))))
                return true;
            ftp_log("connected fail [err = %d]\r\n", errno);
            ftp_log("Connected fail ! [S:%d][%s][%d]\r\n", data, dotted(to.sin_addr.s_addr).c_str(), ntohs(to.sin_port));
            close_fd(&data);
        }
        return false;
    }

    // Active mode: the server's connection, from the control connection's peer only.
    int accept_active() {
        for (;;) {
            // Waiting in steps of one second lets a stop request be noticed; the limit itself
            // counts from the last reply, normally the "150".
            if (expired(activity) || download_stopping()) {
                ftp_log("FTP Timeout [err = %d]\r\n", ETIMEDOUT);
                return 0;
            }
            pollfd p{listener, POLLIN, 0};
            if (download_poll(&p, 1, kAcceptLookMs) <= 0) continue;
            ftp_log("FTP Data Socket Selected \r\n");
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                ftp_log("FTP DataSock Accept Fail \r\n");
                continue;
            }
            // Only the address is compared, because the server opens the data connection from a
            // different port than the control connection's. A refused caller does not end the
            // wait.
            if (from.sin_addr.s_addr != server.sin_addr.s_addr) {
                mt_printf("FTP data connection from %s refused\r\n", dotted(from.sin_addr.s_addr).c_str());
                ::close(fd);
                continue;
            }
            int size = kFtpDataSocketBuffer;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            data = fd;
            return 1;
        }
    }

    // One step of the data connection: 1 go on, 0 the data connection ended or failed.
    int data_step() {
        // The first step opens the connection and the output file and reads nothing yet.
        if (data_pending) {
            int result = 1;
            if (passive) {
                if (!connect_passive()) return 0;
                const std::string mac = mac_text();
                // In passive mode the client speaks first on the data connection, with its 12 MAC
                // digits. If they cannot be sent whole, the step reports the end of the data.
                if (::send(data, mac.data(), mac.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(mac.size())) result = 0;
            } else if (accept_active() == 0) {
                return 0;
            }
            if (!prepare_output()) return 0;
            return result;
        }
        pollfd p{data, POLLIN, 0};
        if (download_poll(&p, 1, kDataWaitMs) <= 0) {
            // All announced bytes are in but the last part does not fill the buffer. Example: a
            // file of two and a half buffers gets two writes in the loop below, and the half is
            // written here after a quiet second even if the server keeps the connection open.
            if (file_size > 0 && file_size == written + staged && staged > 0 &&
                !flush("FTP Invalid ROM Image Write Operation \r\n", "4"))
                ftp_log("FTP DataSocketProcess Err 4 \r\n");
            if (expired(activity)) {
                ftp_log("FTP timeout 3 [%d]\r\n", static_cast<int>(written));
                return 0;
            }
            return 1;
        }
        std::uint8_t piece[kFtpDataReceive];
        const ssize_t n = ::recv(data, piece, sizeof piece, MSG_DONTWAIT);
        // Nothing to read after all, although poll reported data: not an end, only another look
        // within the idle limit.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!expired(activity)) return 1;
            ftp_log("FTP timeout 7 [%d]\r\n", static_cast<int>(written));
            return 0;
        }
        // 0 is also the normal end of an FTP transfer, so this return does not mean failure by
        // itself; the callers judge by the byte count.
        if (n <= 0) {
            ftp_log("FTP DataSocketProcess Err 2 [%d] \r\n", static_cast<int>(n));
            return 0;
        }
        activity = download_now_us();
        received += n;
        if (received % kFtpStagingSize == 0) ftp_log("FTP Total Receive [%d] \r\n", static_cast<int>(received));
        int at = 0;
        while (at < n) {
            // A piece may cross the end of the buffer. With 100 bytes of room and 300 received,
            // the first pass copies 100 and writes the full buffer, the second stages the other
            // 200.
            const int take = std::min(static_cast<int>(n) - at, kFtpStagingSize - staged);
            std::memcpy(staging.data() + staged, piece + at, static_cast<std::size_t>(take));
            staged += take;
            at += take;
            if (staged < kFtpStagingSize) break;
            if (file_size > 0 && written > file_size) {
                mt_printf("FTP !!Failed - image too large\r\n");
                return 0;
            }
            ftp_log("FTP Write 1 [%d] Addr [0x%X]\r\n", out, 0u);
            download_pause(kDataWritePauseMs);
            if (VmFileWrite(out, staged, staging.data()) != staged) {
                ftp_log("FTP DataSocketProcess Err 1 \r\n");
                return 0;
            }
            written += staged;
            staged = 0;
        }
        return 1;
    }

    // A data step while no reply waits, in the transfer step.
    void data_round() {
        // After the end the remainder is flushed before the sizes are compared, otherwise a file
        // that does not fill its last buffer would look short.
        if (data_step() == 0) {
            data_done = true;
            close_fd(&data);
            flush("FTP Invalid ROM Image Write Operation3 \r\n", "2");
            if (file_size <= 0) return;  // the "226" reply decides
            if (written == file_size) {
                complete_download("FTP Receive File Success \r\n");
            } else {
                if (out >= 0) VmFileClose(out);
                out = -1;
                ftp_log("FTP Receive Fail [Err 2] \r\n");
                complete = false;
            }
            // The size settles the outcome, so QUIT goes out without waiting for "226".
            quit();
        } else if (file_size > 0 && written >= file_size) {
            if (written == file_size) complete_download("FTP Receive File Success \r\n");
            else complete = false;
            quit();
        }
    }

    // Handles "226". When it arrives together with "150", no data step has run yet, and the first
    // pass of the loop also opens the data connection.
    void transfer_done() {
        // The data may still be on its way when the reply comes: it is read to its end first.
        while (!data_done && !download_stopping()) {
            if (data_step() == 0) data_done = true;
            else if (file_size > 0 && written + staged >= file_size) break;
        }
        if (data_done) close_fd(&data);
        flush("FTP Invalid ROM Image Write Operation2 \r\n", "2");
        // Without an announced size any length passes this point, and complete_download decides
        // alone.
        if (file_size <= 0 || written == file_size) {
            complete_download(kCompleteOne);
        } else {
            ftp_log("FTP Receive Fail [Err 3] \r\n");
            complete = false;
        }
        quit();
    }

    // Acts on one reply; false when the exchange ends.
    bool on_reply(const FtpReply& r) {
        activity = download_now_us();
        ftp_log("FTP << %s \r\n", r.line.c_str());
        // After QUIT any reply ends the exchange, whether it answers QUIT or is a late "226" from
        // a transfer settled by its size.
        if (step == kStepEnd) {
            if (r.code == kExpected[kStepEnd]) {
                ftp_log("FTP Control End Msg Receive \r\n");
                return false;
            }
            if (file_size > 0 && written != file_size) {
                ftp_log("FTP Receive Fail [Err 3] \r\n");
                complete = false;
            } else {
                complete_download(kCompleteOne);
            }
            return false;
        }
        // A standard server that opened the data connection already answers 125.
        const bool expected = r.code == kExpected[step] || (step == kStepSize && r.code == "125");
        if (!expected) {
            ftp_log("FTP Control Return Value Mismatch %d[%s:%s] \r\n", step, kExpected[step], r.code.c_str());
            complete = false;
            quit();
            // True although the attempt has failed: the exchange goes on so that the server can
            // answer the QUIT.
            return true;
        }
        bool ok = true;
        switch (step) {
        case kStepUser:
            mt_printf("mac %2x:%2x:%2x:%2x:%2x:%2x\r\n", g_o2ndMacAddress[0], g_o2ndMacAddress[1], g_o2ndMacAddress[2],
                      g_o2ndMacAddress[3], g_o2ndMacAddress[4], g_o2ndMacAddress[5]);
            ok = command("USER user " + mac_text());
            step = kStepPass;
            break;
        case kStepPass:
            ok = send_text("PASS " + password + "\r\n", "PASS ********");
            step = kStepType;
            break;
        case kStepType:
            ok = command("TYPE I");
            step = passive ? kStepPasv : kStepPort;
            break;
        case kStepPort: {
            ftp_log("\r\n\r\ndwIPAddress : %8x\r\n", ntohl(local_address));
            // PORT has to name an address the server can connect to, so without a local one active
            // mode ends here.
            if (local_address == 0) {
                ftp_log("FTP Get IP Address Fail \r\n");
                ok = false;
                break;
            }
            if (!make_listener()) {
                ftp_log("FTP Make Listen Socket Fail \r\n");
                ok = false;
                break;
            }
            const std::uint32_t a = ntohl(local_address);
            char text[64];
            // PORT takes the four address bytes and the port as high and low byte, all in decimal:
            // port 5001 becomes 19,137, as 19 * 256 + 137 = 5001.
            std::snprintf(text, sizeof text, "PORT %u,%u,%u,%u,%u,%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                          a & 0xFF, data_port >> 8, data_port & 0xFF);
            ok = command(text);
            step = kStepRetrActive;
            break;
        }
        case kStepPasv:
            ok = command("PASV");
            step = kStepRetrPassive;
            break;
        case kStepRetrPassive:
            // Only the port is taken from the reply and kept in network order, as connect_passive
            // stores it in the socket address unchanged.
            ok = _FTPGetDataServInfo(r.line.c_str(), nullptr, &passive_port) == 1;
            if (!ok) break;
            data_pending = true;
            // With the data port known, passive mode continues exactly like active mode: RETR is
            // sent and the opening reply awaited.
            [[fallthrough]];
        case kStepRetrActive:
            ok = command("RETR " + image_code);
            step = kStepSize;
            break;
        case kStepSize:
            // Only "150" is searched for a size; after "125" it stays unknown and "226" decides.
            file_size = r.code == "150" ? ftp_announced_size(r.word) : 0;
            step = kStepTransfer;
            break;
        case kStepTransfer:
            transfer_done();
            break;
        default:
            break;
        }
        // One exit for the failed cases above: the output file is closed without being installed
        // and the server is told QUIT FALSE.
        if (!ok) {
            ftp_log("FTP Receive Fail [Err 1] \r\n");
            if (out >= 0) VmFileClose(out);
            out = -1;
            complete = false;
            quit();
        }
        return true;
    }

    // Replies already buffered come first, then new control data, then one data step. A data step
    // can wait a second or more, and a reply arriving meanwhile is handled on the next round.
    void exchange() {
        char buf[kFtpLineMax];
        while (!download_stopping()) {
            FtpReply r;
            if (replies.next(&r)) {
                if (!on_reply(r)) return;
                continue;
            }
            const ssize_t n = ::recv(control, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                replies.feed(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                ftp_log("Connection Closed by peer! \r\n");
                // The server may hang up without a final reply; a file of matching length is still
                // completed. Before the transfer both counts are 0 and match as well, but out is
                // -1 then and complete_download returns at once.
                if (written == file_size) complete_download(kCompleteOne);
                return;
            }
            if (step == kStepTransfer && !data_done) {
                data_round();
                continue;
            }
            if (expired(activity)) {
                ftp_log("FTP timeout 1 \r\n");
                return;
            }
            pollfd p{control, POLLIN, 0};
            download_poll(&p, 1, kControlWaitMs);
        }
    }

    // One attempt: true when the download completed.
    bool attempt(const FtpEndpoints& ep) {
        complete = false;
        file_size = 0;
        received = 0;
        data_done = false;
        data_pending = false;
        data_port = ep.data_port;
        control = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (control < 0) {
            mt_printf("Make Control Socket [err = %d]\r\n", errno);
            return false;
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = local_address;
        local.sin_port = htons(ep.control_port);
        ftp_log("My IP Addr %s \r\n", dotted(local_address).c_str());
        int one = 1;
        // A fixed control port may still be held by the previous attempt's closed connection;
        // SO_REUSEADDR lets the next attempt bind it again.
        if (::setsockopt(control, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            ::bind(control, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            mt_printf("Make Control Socket [err = %d]\r\n", errno);
            close_all();
            return false;
        }
        set_nonblocking(control);
        // errno is tested straight after the call, since a log line in between could change it.
        // EINPROGRESS is the usual result on a non-blocking socket.
        const int rc = platform::guarded_connect(control, reinterpret_cast<sockaddr*>(&server), sizeof server);
        if (rc != 0 && !(errno == EINPROGRESS && wait_connected(control, true))) {
            ftp_log("connected fail [err = %d]\r\n", errno);
            ftp_log("Connected fail ! [S:%d][%s][%d]\r\n", control, dotted(server.sin_addr.s_addr).c_str(),
                    ntohs(server.sin_port));
            close_all();
            return false;
        }
        ftp_log("Connected Server [S:%d][%s][%d]\r\n", control, dotted(server.sin_addr.s_addr).c_str(),
                ntohs(server.sin_port));
        staged = 0;
        written = 0;
        step = kStepUser;
        activity = download_now_us();
        exchange();
        const bool done = complete;
        close_all();
        return done;
    }
};

FtpEndpoints endpoints() {
    std::lock_guard g(g_endpoints_lock);
    return g_endpoints;
}

// The session of a download thread: addresses, mode, password and image code.
bool set_up(FtpSession* s, bool passive, bool prompt) {
    const FtpEndpoints ep = endpoints();
    s->passive = passive;
    s->prompt = prompt;
    s->image_code = FTP_ROM_FILENAME;
    s->password = config_text(kFtpPasswordKey);
    if (s->password.empty()) s->password = kFtpDefaultPassword;
    // A configured server wins; otherwise g_IPtable picks table B for 1 and table A for any other
    // value.
    const std::string server = !ep.server.empty() ? ep.server : g_IPtable == 1 ? app::kServerTableB : app::kServerTableA;
    s->server.sin_family = AF_INET;
    s->server.sin_port = htons(ep.server_port);
    in_addr local{};
    local.s_addr = g_dw2ndLocalIpAddr;
    // Replaces the board's own address when one is configured. Text that is not an IPv4 address
    // fails the set-up, and no attempt is made.
    if (!ep.local.empty() && inet_pton(AF_INET, ep.local.c_str(), &local) != 1) return false;
    s->local_address = local.s_addr;
    return inet_pton(AF_INET, server.c_str(), &s->server.sin_addr) == 1;
}

// Up to three attempts, 60 s apart; true when one completed.
bool run_attempts(FtpSession* s) {
    const FtpEndpoints ep = endpoints();
    for (int i = 0; i < kFtpAttempts && !download_stopping(); ++i) {
        if (s->attempt(ep)) return true;
        // The pause follows the last failure too, so after three failed attempts the caller
        // continues only 60 s later. A false return from the pause ends the attempts early.
        if (!download_pause(kFtpAttemptPauseMs)) return false;
    }
    return false;
}

}  // namespace

void set_ftp_endpoints(const FtpEndpoints& e) {
    std::lock_guard g(g_endpoints_lock);
    g_endpoints = e;
}

// Thread body of the application download. It gives up at once when another download holds the
// token.
void ftp_application_download() {
    setthreadname("_FtpClientThread");
    g_log_always = false;
    mt_printf("FTP Clinet Task Start!\r\n");
    if (!download_token_take()) {
        ftp_log("Downloader is Working\r\n");
        delthreadname(0);
        return;
    }
    const bool passive = config_text("UPGR_MODE") == "PASV";
    if (passive) {
        if (!config_text("UPGR_SERV").empty()) {
            const std::string file = config_text("UPGR_FILENAME");
            if (!file.empty()) mt_printf("UPGR_FILENAME by config :: %s\n", file.c_str());
            else mt_printf("UPGR_FILENAME by default :: %s\n", FTP_ROM_FILENAME);
        }
    } else {
        mt_printf("_RomdDownFromPelq start \r\n");
    }
    FtpSession s;
    const bool ok = set_up(&s, passive, false) && run_attempts(&s);
    // Success and failure both restart the board; only a requested stop leaves it running.
    if (!download_stopping()) {
        if (ok) ftp_log("FTP Upgrade Complete and Reset \r\n");
        else ftp_log("ftp failed thread autoboot!!\r\n");
        web_restart(ok ? "ftp download" : "ftp download failed");
    }
    download_token_give_back();
    delthreadname(0);
}

// Thread body of the prompt download. It uses passive mode whatever UPGR_MODE says, and unlike the
// application download a failure does not restart the board.
void ftp_prompt_download() {
    setthreadname("_FtpClientThread_prompt");
    g_log_always = true;
    mt_printf("_FtpClientThread_prompt Start!\r\n");
    const std::string name = config_text("UPGR_FILENAME");
    // The name becomes a file of the web root.
    if (name.empty() || name.size() > kPromptNameMax || name.find('/') != std::string::npos ||
        !download_name_allowed(name)) {
        mt_printf("FileName is not missing \r\n");
        delthreadname(0);
        return;
    }
    mt_printf("UPGR_FILENAME by config :: %s\n", name.c_str());
    if (!download_token_take()) {
        mt_printf("Downloader is Working\r\n");
        delthreadname(0);
        return;
    }
    // Written only once the token is held, so a second start cannot change the name under a
    // running download.
    std::snprintf(g_acPromptName, sizeof g_acPromptName, "%s", name.c_str());
    FtpSession s;
    const bool ok = set_up(&s, true, true) && run_attempts(&s);
    if (ok) {
        mt_printf("FTP Upgrade Complete \r\n");
        // The import and its commit are done: the board starts again with the new prompts.
        web_restart("ftp prompt download");
    }
    download_token_give_back();
    g_log_always = false;
    delthreadname(0);
}

}  // namespace web

using namespace web;

// Returns 1 as soon as the thread has been requested; the outcome of the download shows only in
// the log and in the restart.
int FTPClientStart() {
    start_download_thread(ftp_application_download, "FTP application",
                          {.name = "_FtpClientThread", .stack = kFtpThreadStack});
    mt_printf("FTP Client Create!\r\n");
    return 1;
}

int FTPClientPromptStart() {
    start_download_thread(ftp_prompt_download, "FTP prompt",
                          {.name = "_FtpClientThread_prompt", .stack = kFtpThreadStack});
    mt_printf("FTPClientPromptStart!\r\n");
    return 1;
}

// Imports the downloaded file as UPGR_PROMPT directs, with UPGR_PTNUM as the set or message
// number. g_acPromptName must already be set and the file closed.
void UploadPromptImage() {
    const std::string option_text = config_text("UPGR_PROMPT");
    const std::string set_text = config_text("UPGR_PTNUM");
    if (!option_text.empty()) mt_printf("UPGR_PROMPT by config :: %s\n", option_text.c_str());
    if (!set_text.empty()) mt_printf("UPGR_PROMPT Number by config :: %s\n", set_text.c_str());
    // Empty or non-numeric text becomes 0, which no case accepts, so a missing option ends in the
    // default branch.
    const int option = std::atoi(option_text.c_str());
    const int set = std::atoi(set_text.c_str());
    const std::string path = std::string("/home/http/") + g_acPromptName;
    switch (option) {
    case 1:
        import_prompt_pack(set, path.c_str());
        break;
    case 2:
        // Message numbers are shifted by 10: a configured number of 3 is passed on as 13.
        VSF_IndPptMsgProcess(10 + set, g_acPromptName, path.c_str());
        break;
    case 3:
        ftp_log("VSF_IndSgMsgProcess\r\n");
        import_one_greeting(set, g_acPromptName, path.c_str());
        break;
    case 5:
        import_greeting_pack(set, path.c_str());
        break;
    default:
        mt_printf("Not Supported \r\n");
        // Leaves before the removal below, so a file with an unsupported option stays in the web
        // root.
        return;
    }
    // The import functions return before this point, and the download is not needed in the web
    // root afterwards.
    VmFileRemove(path.c_str());
    ftp_log("remove original file[%s]\r\n", path.c_str());
}
