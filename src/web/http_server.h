// The board's web administration server: one thread serving HTTP/1.0 from the web root
// /home/http, at most three connections at a time, every answer "200 OK" and a close.
// Pages and scripts get their page variables replaced; pages are shown only to the one
// authenticated peer address while a web password is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "sys/app_services.h"  // g_bDownloading
#include "sys/wav_header.h"

struct MultipartInfo;

inline constexpr int kHttpSlots = 4;  // slot 0 listens; 1..3 serve connections
inline constexpr int kHttpListenBacklog = 3;
inline constexpr int kHttpIdleSeconds = 5;
inline constexpr int HTTPAUTHTIMEOUT = 300;
inline constexpr int kHttpHeadLimit = 2000;   // head buffer; the head itself is at most 1,800 bytes
inline constexpr int kHttpHeadReceive = 200;  // bytes asked for by one receive of the head
inline constexpr int kHttpChunkSize = 2048;
inline constexpr int kHttpExpansion = 512;  // bytes a substituted file may grow by
inline constexpr int kHttpMaxName = 127;
inline constexpr int kGreetingListInitial = 20480;
// Slow peers must not keep the three slots: a request head must be whole within
// kHttpHeadSeconds of the accept; a multipart body may take kHttpBodyGraceSeconds and one more
// second for every kHttpBodyMinRate bytes it brought; a web upload holds the download token
// (which stops call handling) for at most kHttpUploadHoldSeconds.
inline constexpr int kHttpHeadSeconds = 10;
inline constexpr int kHttpBodyGraceSeconds = 10;
inline constexpr long kHttpBodyMinRate = 1024;
inline constexpr int kHttpUploadHoldSeconds = 60;
// A connection that has not brought its whole head within this gives up its slot to one that
// waits for a slot, so that a new log-in always gets in.
inline constexpr int kHttpStragglerMs = 1000;
// Body bytes one pass takes from an upload, so that an upload is quick but other slots are
// still served every pass.
inline constexpr long kHttpPassReceiveBudget = 65536;

enum HttpSocketState : std::uint32_t {
    HTTPSOCKETSTATE_NOTINUSE = 0,
    HTTPSOCKETSTATE_LISTENING = 1,
    HTTPSOCKETSTATE_SENDING = 2,
    HTTPSOCKETSTATE_RECEIVING = 3,
};

enum HttpFileType : std::uint32_t {
    kFileHtm = 0, kFileGif, kFileJpg, kFilePng, kFileJs, kFileCss, kFileWav, kFileRom,
};

// One connection slot; all zero (and empty) when free.
struct HttpSocket {
    int iSocket = 0;
    std::uint32_t hssState = HTTPSOCKETSTATE_NOTINUSE;
    std::uint32_t dwIdleExpiry = 0;
    std::vector<char> pucData;  // head while receiving; chunk or generated page while sending
    int iDataLength = 0;
    int iBufferSize = 0;
    int iExpansionLeft = 0;  // filler still owed after a substituted file
    int iFileFd = 0;
    std::uint32_t eFileType = kFileHtm;
    bool bSubstitute = false;
    bool bHeaderSent = false;
    bool bRawDataSend = false;
    MultipartInfo* pxMultipartInfo = nullptr;
    bool bDownloading = false;
    bool bWavHeaderSent = false;
    int iWavDataLength = 0;
    std::string acTempFile;  // removed when the slot closes
    // Bookkeeping of this server: body bytes still owed against the announced length, and
    // the file's size and read position for a substituted file.
    long body_left = 0;
    long file_size = 0;
    long file_pos = 0;
    bool peer_authenticated = false;  // for the page variables of this response
    std::string session_cookie;       // the session cookie the request carried
    std::string extra_header;         // header lines sent behind Content-type (a new session)
    // Deadlines, on the monotonic clock in ms (web::mono_ms).
    std::int64_t accepted_ms = 0;     // the head's deadline runs from here
    std::int64_t body_start_ms = 0;   // a multipart body's rate is measured from here
    std::int64_t token_taken_ms = 0;  // when this connection took the download token
    long content_length = 0;          // the POST's Content-Length
    long body_received = 0;           // multipart body bytes received so far
    bool vouched = false;             // the post comes from the logged-in peer (or no password is set)
    bool upload_refused = false;      // the upload's first piece was refused: answer refused_result
    int refused_result = 0;
};

// Server state.
extern std::atomic<std::uint32_t> g_bWebserverRunning;
extern std::atomic<std::uint32_t> g_bKillWebserver;
// Atomic: the web server and its password form set it, the console's clearpw clears it.
extern std::atomic<std::uint8_t> g_bAuthenticationOn;
// The web server's thread only.
extern std::uint32_t g_dwAuthenticatedNode;  // host order; 0 none
extern std::uint32_t g_dwAuthenticationExpirationTime;
extern std::uint32_t g_nSocketRcvBuf;
extern const char g_chDefaultPage[10];
extern const char g_chPasswordPage[13];
extern std::atomic<std::int32_t> g_iContentLength;

// Starts the server thread once; the running flag. Needs the listening address (web::set_listen).
std::uint32_t HttpWebserverStart();
// Stops the thread and joins it; 0.
int HttpWebserverShutdown();
int HttpSetRcvBufSize(int size);

// Slot operations, on the server thread.
void _HttpStartSendFile(HttpSocket* slot, const char* name);
void _HttpRedirect(HttpSocket* slot, const char* target);
int _HttpCheckAuthentication(HttpSocket* slot);
void _HttpCloseSocket(HttpSocket* slot);
// Makes the slot's peer the authenticated one: a new session whose cookie the slot's answer sets.
void http_start_session(HttpSocket* slot);
// Drops the authenticated peer and its session.
void http_end_session();
// The peer's IPv4 address (host order); 0 when unknown.
std::uint32_t http_peer_address(const HttpSocket* slot);
// Replaces the slot's data with a generated page and sends it (type HTM).
void http_send_raw_page(HttpSocket* slot, const std::string& page);

// 1 while the socket still counts as connected.
int Is_Connected(int sock);
// send() with MSG_NOSIGNAL, or -1 without sending when the socket is no longer connected.
long _HttpSafeSend(int sock, const void* buf, std::size_t len, int flags);
// The 58-byte WAV header of a greeting download into out, in the law of the board's nation.
void kolb_web_make_wav_header(std::uint8_t* out, std::uint32_t dataLength);

namespace web {

struct ListenSettings {
    std::string address = "0.0.0.0";
    std::uint16_t port = 80;
};
// Port 80 on any address inside a private network namespace, else 127.0.0.1:8080.
ListenSettings default_listen();
// Where the next start listens (tests: 127.0.0.1 and port 0).
void set_listen(const ListenSettings& settings);
// The port the running server listens on; 0 when not running.
std::uint16_t listening_port();

// Test seams: the wall clock in whole seconds (default: the board clock), the pause after
// each pass (default 20 ms) and a count of finished passes.
using WallClock = std::uint32_t (*)();
void set_wall_clock(WallClock clock);
// The server's wall clock in whole seconds.
std::uint32_t wall_seconds();
void set_pass_pause_ms(unsigned ms);
std::uint64_t server_passes();
// How long a pass waits for activity (default 1 s): a quiet server checks its deadlines as
// often.
void set_pass_wait_ms(unsigned ms);
// The monotonic clock of the server's deadlines in ms (default: the platform's).
using MonoClockMs = std::int64_t (*)();
void set_mono_clock(MonoClockMs clock);
std::int64_t mono_ms();

}  // namespace web
