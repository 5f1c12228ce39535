/*
 * Moves a file from the web server or a TFTP server through a memory buffer into a staging file,
 * then installs or imports it. Web pieces enter through _UploadCallback and TFTP blocks through
 * tftp_try; both paths run an init function, then _DownloadProcessChunk for the data, then a
 * terminate function that closes the file, picks the result and forgets the download. g_bMemFull
 * and g_bInvalidDownFile turn a download into a discard, which takes the same steps with no file
 * open. The globals have no lock of their own and rely on the download token, while the mutex in
 * g_threads covers only starting and stopping the download thread.
 */
#include "web/download_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "app/system_commands.h"  // FTP_ROM_FILENAME
#include "platform/mono_clock.h"
#include "platform/root.h"
#include "platform/shell.h"
#include "sys/app_services.h"
#include "sys/boot_env.h"
#include "sys/config_store.h"
#include "sys/logger.h"
#include "sys/vm_file.h"
#include "vsf/message_store.h"
#include "web/greeting_store.h"
#include "web/http_server.h"
#include "web/image_container.h"
#include "web/merge_file_io.h"
#include "web/multipart_reader.h"
#include "web/tftp_client.h"
#include "web/upload_names.h"
#include "web/voice_import.h"
#include "web/web_hooks.h"
#include "web/web_trace.h"

std::uint8_t g_bMemFull = 0;
std::uint8_t g_bInvalidDownFile = 0;
// -1 means that no file is open, which is the case both when idle and while a download is being
// discarded; staging_started tells the two apart.
int g_iRawFlashFd = -1;
char acUpgradeFileName[kUpgradeFileNameSize] = "";
std::uint8_t* g_poDownloadBuffer = nullptr;
// Next free byte of the buffer. Between chunks it equals g_poDownloadBuffer +
// g_dwBytesReadIntoBuffer, and both callers of _DownloadProcessChunk place their data here first.
std::uint8_t* g_poData = nullptr;
std::uint32_t g_dwTotalBytesRead = 0;
std::uint32_t g_dwBytesReadIntoBuffer = 0;
// Running total of bytes written, or counted as written when discarding; it feeds the progress
// trace.
std::uint32_t iTest = 0;

namespace web {
namespace {

constexpr char kWebRootDir[] = "/home/http";
constexpr char kDefaultTftpServer[] = "10.10.10.1";
constexpr int kTftpTries = 10;
constexpr int kTftpRetrySeconds = 30;
// Longest single sleep inside download_pause, and so roughly the longest delay before a waiting
// thread notices the stop flag.
constexpr int kPauseStepMs = 100;
constexpr std::uint64_t kGreetingReserve = 2097152;  // bytes kept free on the message drive

// 0 selects kTftpPort in tftp_try.
std::atomic<std::uint16_t> g_tftp_port{0};

int real_poll(pollfd* fds, nfds_t n, int ms) {
    if (n == 0) {
        // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500,000,000 ns.
        timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000};
        nanosleep(&ts, nullptr);
        return 0;
    }
    return ::poll(fds, n, ms);
}
std::atomic<std::int64_t (*)()> g_now{platform::mono_now_us};
std::atomic<int (*)(pollfd*, nfds_t, int)> g_poll{real_poll};

// The buffer pointer doubles as the "download in progress" flag, because a discarded download has
// a buffer but no open file.
bool staging_started() { return g_poDownloadBuffer != nullptr; }

void release_buffer() {
    delete[] g_poDownloadBuffer;
    g_poDownloadBuffer = nullptr;
    // g_poData points into the freed block, so it has to be cleared along with it.
    g_poData = nullptr;
}

void close_target() {
    if (g_iRawFlashFd >= 0) {
        ::fsync(g_iRawFlashFd);
        VmFileClose(g_iRawFlashFd);
    }
    g_iRawFlashFd = -1;
}

bool staged_file_exists() {
    struct stat st{};
    // The name is empty when no download is known, and then nothing may be looked up or removed.
    return acUpgradeFileName[0] != '\0' && ::stat(platform::map_path(acUpgradeFileName).c_str(), &st) == 0;
}

void remove_staged(bool logged) {
    if (!staged_file_exists()) return;
    if (logged) web_trace("remove original file[%s]\r\n", acUpgradeFileName);
    VmFileRemove(acUpgradeFileName);
}

// Starts the staging: discarding (no room, or a refused name) or into the staging file.
// 1 when started.
int begin_staging(const char* discard_trace, const char* init_trace, const char* open_trace) {
    // A discarded download still gets a buffer, so the sender's pieces are consumed to the end and
    // the last one can return the proper result code.
    const bool discard = g_bMemFull || g_bInvalidDownFile;
    if (!discard) {
        // There is no O_TRUNC here: both init functions remove the old staging file first,
        // otherwise a shorter new file could keep the tail of a longer old one.
        g_iRawFlashFd = VmFileOpen(acUpgradeFileName, O_RDWR | O_CREAT);
        if (g_iRawFlashFd < 0) return 0;
    }
    g_poDownloadBuffer = new (std::nothrow) std::uint8_t[kDownloadBufferSize];
    if (g_poDownloadBuffer == nullptr) {
        close_target();
        return 0;
    }
    g_poData = g_poDownloadBuffer;
    g_dwTotalBytesRead = 0;
    g_dwBytesReadIntoBuffer = 0;
    iTest = 0;
    if (discard) {
        web_trace(discard_trace, acUpgradeFileName);
        return 1;
    }
    watchdog_disable();
    web_trace("%s", init_trace);
    web_trace(open_trace, acUpgradeFileName);
    return 1;
}

// Ends the staging: the file synced and closed, the buffer released.
void finish_staging() {
    // Synced and closed before the terminate functions pass the file on by name, since the
    // installer and the importers open it themselves.
    close_target();
    pause_us(100);
    release_buffer();
}

void forget_download() {
    // Clearing the name makes remove_staged do nothing, so any removal or import has to come
    // before this call. g_bMemFull is not reset here; the init functions set it anew.
    acUpgradeFileName[0] = '\0';
    g_iRawFlashFd = -1;
    g_bInvalidDownFile = 0;
}

std::uint64_t free_bytes(const char* dir) { return platform::drive_free_kb(dir) * 1024; }

const char* set_word(int set) { return set == 1 ? "First" : set == 2 ? "Second" : "Third"; }

int import_voice_file(int number, const char* name) {
    int result = 0;
    // The upload number carries both the kind of file and its set: 11 to 13 a single prompt, 41 to
    // 43 a single greeting, 31 to 33 a greeting pack, anything else a prompt pack. Number 42, for
    // example, is passed on as greeting set 2. With no room, the greeting kinds return 2 and the
    // prompt kinds 3, the same codes upload_refusal gives. Those early returns skip remove_staged
    // because a discarded download wrote no file.
    if (number >= 11 && number <= 13) {
        if (g_bMemFull) return 3;
        web_trace("VSF_IndPpMsgProcess\r\n");
        result = VSF_IndPptMsgProcess(number, name, acUpgradeFileName);
    } else if (number >= 41 && number <= 43) {
        if (g_bMemFull) return 2;
        web_trace("VSF_IndSgMsgProcess\r\n");
        result = import_one_greeting(number - 40, name, acUpgradeFileName);
    } else if (number >= 31 && number <= 33) {
        if (g_bMemFull) return 2;
        result = import_greeting_pack(number - 30, acUpgradeFileName);
    } else {
        if (g_bMemFull) return 3;
        result = import_prompt_pack(number, acUpgradeFileName);
    }
    remove_staged(true);
    return result;
}

int tftp_try(std::uint32_t server, const char* name, bool with_crc) {
    char target[kUpgradeFileNameSize];
    std::snprintf(target, sizeof target, "QJ%s____,rom", name);
    if (_DownloadInitialize("TFTP", target) == 0) return 0;
    const std::uint16_t port = g_tftp_port.load();
    TftpXfer* x = tftp_open_at(server, port ? port : kTftpPort, name);
    // Staging is already open at this point and is left so; _RomDownFromPelq closes the file and
    // frees the buffer after a failed try.
    if (x == nullptr) return 0;
    int result = 0;
    while (staging_started()) {
        // Blocks are read straight into the staging buffer. _DownloadProcessChunk leaves fewer
        // than 65,536 of its 67,584 bytes in use, so there is room for a full kDownloadPieceMax.
        const int n = with_crc ? TftpReadWithCRC(x, g_poData, kDownloadPieceMax) : TftpRead(x, g_poData, kDownloadPieceMax);
        if (n == 0) {
            // A transfer that failed is no image: nothing is installed from it.
            if ((TftpStatus(x) >> 16) != kTftpFailed) result = _DownloadTerminate();
            break;
        }
        // Short blocks only end the file: the rest is written in whole 64 KB blocks.
        if (_DownloadProcessChunk(n, n < kTftpBlock ? 1 : 0) == 0) break;
    }
    if (result == 1 && with_crc) {
        // _DownloadTerminate has already freed the staging buffer and g_poData is null, so this
        // last read needs an array of its own.
        std::uint8_t rest[kDownloadPieceMax];
        TftpReadWithCRC(x, rest, sizeof rest);
        TftpUpgradeOK(x);
    }
    TftpClose(x);
    return result;
}

// The download threads' owner.
struct DownloadThreads {
    std::mutex lock;  // start and stop
    // Cleared by the thread itself when its body returns, so false can also mean a finished thread
    // that has not been joined yet.
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
    platform::OwnedThread thread;  // started and joined under lock
};
DownloadThreads g_threads;

void tftp_body() { _RomDownFromPelq(nullptr); }

}  // namespace

std::string config_text(const char* key) {
    char buf[101] = {};
    if (ConfigGetParam(key, buf, sizeof buf) != kConfigOk) return {};
    return buf;
}

void clear_upgrade_keys() {
    ConfigSetParam("UPGRADE", "NO");
    for (const char* key : {"UPGR_METHOD", "UPGR_MODE", "UPGR_SERV", "UPGR_FILENAME"}) ConfigSetParam(key, "");
    ConfigCommit();
}

int import_prompt_pack(int set, const char* path) {
    if (!voice_pack_sound(path, VoicePack::kPromptSet)) {
        mt_printf("prompt pack refused, prompt set %d kept\r\n", set);
        return 0;
    }
    // Has to stay below the check: a refused pack returns with the old set untouched.
    kolb_rm_pt_msgs(set);
    web_trace("remove all files in %s Prompt Directory\r\n", set_word(set));
    const int result = VSFPromptProcess(set, path);
    if (result != 0) send_prompt_version_event();
    return result;
}

int import_greeting_pack(int set, const char* path) {
    if (!voice_pack_sound(path, VoicePack::kGreetingSet)) {
        mt_printf("greeting pack refused, greeting set %d kept\r\n", set);
        return 0;
    }
    kolb_rm_sg_msgs(set);
    // The voice store expects the upload number, so set 2 goes back to 32.
    return VSF_SystemGreetingUpProcess(30 + set, path);
}

int import_one_greeting(int set, const char* name, const char* path) {
    // The stored greeting goes only for a file the import takes (or cannot even read).
    const int fd = VmFileOpen(path, O_RDONLY);
    // GetDataPoint is called only for its return value here; a negative one marks a file whose
    // stored counterpart must be kept.
    const bool wav_ok = fd < 0 || GetDataPoint(fd, nullptr, nullptr) >= 0;
    if (fd >= 0) VmFileClose(fd);
    if (wav_ok) kolb_rm_ind_sg_msg(set, name);
    // Runs even when the check failed, so that the result code for a bad file comes from the
    // importer itself.
    return VSF_IndSgMsgProcess(40 + set, name, path);
}

bool download_name_allowed(const std::string& name) {
    if (name.empty() || name[0] == '.') return false;
    // The slash is not among the accepted characters, so a name cannot carry a directory. The loop
    // variable is unsigned because isalnum is undefined for negative values, which bytes above 127
    // would give where char is signed.
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
    for (const char* reserved : kReservedNames)
        if (zolan_stricmp(name.c_str(), reserved) == 0) return false;
    return true;
}

void abandon_download() {
    // Closes and frees but leaves the staged file on the drive; the next init removes it.
    close_target();
    release_buffer();
    g_bMemFull = 0;
    forget_download();
}

void drop_download() {
    // The removal has to happen before abandon_download, which clears the name that remove_staged
    // works from.
    if (staging_started()) {
        close_target();
        remove_staged(false);
    }
    abandon_download();
}

long long largest_upload(int kind, int /*number*/) { return kind == kUploadImage ? kImageUploadMax : kVoiceUploadMax; }

bool upload_lacks_space(int kind, int number, long long length, bool trace) {
    // A negative length, as from a post announcing fewer than 15 bytes, would turn into a huge
    // unsigned number, so it counts as 0.
    const std::uint64_t want = static_cast<std::uint64_t>(std::max(length, 0LL));
    const std::uint64_t web_root = free_bytes(kWebRootDir);
    if (kind == kUploadVoice && ((number >= 31 && number <= 33) || (number >= 41 && number <= 43))) {
        const std::uint64_t nf1 = free_bytes(vsf::kPromptDir);
        const std::uint64_t nf2 = free_bytes(vsf::kOldGreetingDir);
        if (trace)
            web_trace("g_iContentLength[%d], H[%d], Nf1[%d], Nf2[%d]\r\n", static_cast<int>(length),
                      static_cast<int>(web_root), static_cast<int>(nf1), static_cast<int>(nf2));
        // A greeting must fit in the web root, where it is staged, and then on one of two drives.
        // The first must keep 2 MB free on top of the file, the second only needs more than the
        // file itself. A 3 MB greeting with 4 MB free on the first drive fails there (5 MB against
        // 4) and fits only if the second has more than 3 MB. An exact fit counts as lacking space.
        if (want >= web_root) return true;
        if (want + kGreetingReserve < nf1) return false;
        return want >= nf2;
    }
    if (trace) web_trace("g_iContentLength[%d], H[%d]\r\n", static_cast<int>(length), static_cast<int>(web_root));
    return want >= web_root;
}

int upload_refusal(int kind, int number, long long content_length) {
    const bool greeting = kind == kUploadVoice && ((number >= 31 && number <= 33) || (number >= 41 && number <= 43));
    const int no_room = greeting ? 2 : 3;
    // The allowance covers the framing around the file, so an image post may announce up to
    // 33,554,432 + 65,536 = 33,619,968 bytes before it is refused on size alone.
    if (content_length > largest_upload(kind, number) + kUploadFormAllowance) return no_room;
    // The file is the post less its framing, as the download manager counts it.
    if (upload_lacks_space(kind, number, content_length - 15, false)) return no_room;
    return 0;
}

void install_download_clock(const DownloadClock& c) {
    g_now = c.now_us ? c.now_us : platform::mono_now_us;
    g_poll = c.poll ? c.poll : real_poll;
}
std::int64_t download_now_us() { return g_now.load()(); }
int download_poll(pollfd* fds, nfds_t n, int ms) { return g_poll.load()(fds, n, ms); }

bool download_pause(int ms) {
    const std::int64_t end = download_now_us() + static_cast<std::int64_t>(ms) * 1000;
    // The remaining time comes from the clock on each pass, so a sleep that is cut short does not
    // shorten the pause. A pause of 250 ms sleeps about 100, 100 and 51 ms; the added 1 keeps a
    // rest below one millisecond from becoming a zero wait that spins. With ms at 0 or below
    // nothing sleeps and only the stop flag is reported.
    for (std::int64_t left = ms * 1000LL; left > 0; left = end - download_now_us()) {
        if (download_stopping()) return false;
        download_poll(nullptr, 0, static_cast<int>(std::min<std::int64_t>(left / 1000 + 1, kPauseStepMs)));
    }
    return !download_stopping();
}

bool start_download_thread(void (*body)(), const char* what, const platform::ThreadSettings& settings) {
    std::lock_guard g(g_threads.lock);
    if (g_threads.running.load()) {
        mt_printf("Downloader is Working\r\n");
        mt_printf("%s download not started\r\n", what);
        return false;
    }
    // The previous body has returned, but its thread still has to be joined before the object can
    // be started again.
    g_threads.thread.join();
    g_threads.stop = false;
    // Set before the start, because a short body may finish and clear the flag before start
    // returns; setting it afterwards would leave it true for good and block later downloads.
    g_threads.running = true;
    const int rc = g_threads.thread.start(settings, [body] {
        body();
        g_threads.running = false;
    }, [] { g_threads.stop = true; });
    if (rc != 0) g_threads.running = false;
    return rc == 0;
}

bool download_thread_running() { return g_threads.running.load(); }
bool download_stopping() { return g_threads.stop.load(); }

void stop_download_threads() {
    std::lock_guard g(g_threads.lock);
    // The lock is held across the join, so a thread body must not call start_download_thread or
    // stop_download_threads: it would wait for a lock whose holder is waiting for it. The flag is
    // cleared at the end so that later pauses are not cut short.
    g_threads.stop = true;
    g_threads.thread.stop();
    g_threads.stop = false;
}

void start_tftp_download() { start_download_thread(tftp_body, "TFTP", {.name = "_RomDownFromPelq"}); }
void set_tftp_download_port(std::uint16_t port) { g_tftp_port.store(port); }

}  // namespace web

using namespace web;

HttpFileUploadCallback _UpgradeInit() { return HttpFileUploadRegister(_UploadCallback); }

int _UploadCallback(int kind, int number, const char* fileName, int flags, const std::uint8_t* data, int length) {
    if (fileName == nullptr) {
        web_trace("pchFilename is NULL\r\n");
        return -1;
    }
    // Applies to an empty last piece too: the caller must pass a valid pointer even when length is
    // 0.
    if (data == nullptr) {
        web_trace("poData is NULL\r\n");
        return -1;
    }
    std::string base;
    _HttpGetFileName(fileName, &base);
    const bool last = (flags & kPieceLast) != 0;
    if (flags & kPieceFirst) {
        // The caller holds the download token: whatever an earlier upload left is abandoned.
        abandon_download();
        // The name is checked first; a refused one is received and discarded, touching nothing.
        const bool allowed = download_name_allowed(base);
        if (kind == kUploadImage) {
            web_trace("Romfile Download Start %s \r\n", base.c_str());
            // Set before the init call, which reads the flag to decide whether to discard and, for
            // a refused name, leaves existing image files alone. The init functions may raise it
            // but do not clear it.
            g_bInvalidDownFile = allowed ? 0 : 1;
            _DownloadInitialize("HTTP", base.c_str());
        } else {
            web_trace("Normal Download Start %s \r\n", base.c_str());
            g_bInvalidDownFile = allowed ? 0 : 1;
            _NormalFileDownloadInit(base.c_str(), number);
        }
    }
    // An empty last piece still ends the download: a file may end exactly on a piece.
    if (staging_started() && (length > 0 || last)) {
        // Free bytes behind g_poData. The length is checked against this and against
        // kDownloadPieceMax before the copy, since it comes from the caller.
        const std::ptrdiff_t room = kDownloadBufferSize - (g_poData - g_poDownloadBuffer);
        bool ok = length >= 0 && length <= kDownloadPieceMax && length <= room;
        if (ok) {
            std::memcpy(g_poData, data, static_cast<std::size_t>(length));
            ok = _DownloadProcessChunk(length, last ? 1 : 0) != 0;
        }
        if (ok && last) {
            web_trace("Download Result is Success [%d] \r\n", g_bInvalidDownFile);
            iTest = 0;
            return kind == kUploadVoice ? _NormalFileDownTerminate(1, number, base.c_str()) : _DownloadTerminate();
        }
        if (!ok) {
            web_trace("Download Result is Fail [%d] \r\n", g_bInvalidDownFile);
            const int result =
                kind == kUploadVoice ? _NormalFileDownTerminate(0, number, base.c_str()) : _DownloadTerminate();
            return result;
        }
        return 1;
    }
    // Reached when staging never started or has already ended after a failure: further pieces are
    // dropped with 1 and the last one reports 0. An empty piece in the middle of a running
    // download also ends here and changes nothing.
    return last ? 0 : 1;
}

int _DownloadInitialize(const char* source, const char* name) {
    int started = 0;
    // Refuses to start over a download that still has a file or buffer, so the caller has to clean
    // up first; _UploadCallback and _RomDownFromPelq do so with abandon_download.
    if (g_iRawFlashFd < 0 && !staging_started() && name != nullptr) {
        // Room for the two question marks, 12 characters of FTP_ROM_FILENAME, the star and the
        // terminator.
        char mask[16];
        std::snprintf(mask, sizeof mask, "??%s*", FTP_ROM_FILENAME);
        const int match = _HttpFileNameCompare(name, mask);
        if (!match) g_bInvalidDownFile = 1;
        else if (FTP_ROM_FILENAME[0] != '\0' && !g_bInvalidDownFile) _HttpMaskFileDelete(mask);
        web_trace("Compared File Name [%d][%s][%s]\r\n", match, name, mask);
        std::snprintf(acUpgradeFileName, sizeof acUpgradeFileName, "%s", kStagingPath);
        // The announced length is that of a web post; a TFTP file announces none.
        const bool lacks = upload_lacks_space(kUploadImage, 0, g_iContentLength.load(), true);
        g_bMemFull = std::strcmp(source, "HTTP") == 0 && lacks;
        remove_staged(false);
        started = begin_staging("NULL File Open Sucess for upgrading [%s]\r\n", "_DownloadInitialize\r\n",
                                "File Open Sucess for upgrading [%s]\r\n");
    }
    web_trace("BOOL _DownloadInitialize [%d][%d][%s]\r\n", started, g_iRawFlashFd, name ? name : "");
    return started;
}

int _NormalFileDownloadInit(const char* name, int number) {
    if (name == nullptr) return 0;
    // Unlike _DownloadInitialize, this drops a download still in progress rather than refusing to
    // start.
    close_target();
    release_buffer();
    g_bMemFull = upload_lacks_space(kUploadVoice, number, g_iContentLength.load(), true) ? 1 : 0;
    const int checked = _HttpCheckVsfFileName(name, number);
    if (checked != 1) g_bInvalidDownFile = 1;
    web_trace("Check Vsf File Name [%d][%s][%d]\r\n", checked, name, number);
    std::snprintf(acUpgradeFileName, sizeof acUpgradeFileName, "%s", kStagingPath);
    remove_staged(false);
    web_trace("pcFilename [%s]\r\n", acUpgradeFileName);
    return begin_staging("Null Download Init [%s]\r\n", "downloadInit\r\n", "Normal File Open Sucess for upgrading [%s]\r\n");
}

int _DownloadProcessChunk(int length, int last) {
    g_poData += length;
    g_dwTotalBytesRead += static_cast<std::uint32_t>(length);
    g_dwBytesReadIntoBuffer += static_cast<std::uint32_t>(length);
    // Data is held back until 64 KB have gathered or the last piece arrives. A file with no bytes
    // at all has nothing to write and counts as success.
    if (g_dwTotalBytesRead == 0 || (!last && g_dwBytesReadIntoBuffer < static_cast<std::uint32_t>(kDownloadBlock))) return 1;
    // A last piece flushes everything held, which may exceed one block: 65,000 bytes plus a piece
    // of 2,048 are written as 67,048. The same piece in mid-file writes 65,536 and leaves 1,512.
    const std::uint32_t n = last ? g_dwBytesReadIntoBuffer : static_cast<std::uint32_t>(kDownloadBlock);
    bool ok = true;
    // Discarding (no room, a refused name): counted as written.
    if (g_iRawFlashFd >= 0) ok = VmFileWrite(g_iRawFlashFd, static_cast<int>(n), g_poDownloadBuffer) == static_cast<int>(n);
    // Moves the rest to the front, so that the next piece follows it directly and the buffer again
    // has room for a full one.
    std::memmove(g_poDownloadBuffer, g_poDownloadBuffer + n, g_dwBytesReadIntoBuffer - n);
    g_dwBytesReadIntoBuffer -= n;
    g_poData = g_poDownloadBuffer + g_dwBytesReadIntoBuffer;
    iTest += n;
    web_trace("Download File [%d] Write[%d] \r\n", static_cast<int>(iTest), static_cast<int>(n));
    // The counters and the buffer have moved on even when the write failed, so the return value is
    // the only sign of the failure and the chunk cannot be retried.
    return ok ? 1 : 0;
}

int _DownloadTerminate() {
    finish_staging();
    int result = 0;
    // The name error is tested before the lack of space, so a file with both problems reports -1.
    if (g_bInvalidDownFile) {
        remove_staged(false);
        result = -1;
    } else if (g_bMemFull) {
        result = 3;
    } else {
        result = DeMergeFile(kWebRootDir, acUpgradeFileName, 1) == 1 ? 1 : 0;
    }
    forget_download();
    return result;
}

int _NormalFileDownTerminate(int ok, int number, const char* name) {
    finish_staging();
    int result = 0;
    if (g_bInvalidDownFile) {
        remove_staged(false);
        // A failed transfer is removed without reaching an importer, so the stored prompts and
        // greetings stay as they were. Lack of space is not tested here because import_voice_file
        // returns its own code for it.
        result = -1;
    } else if (!ok) {
        web_trace("Download Fail\r\n");
        remove_staged(true);
    } else {
        result = import_voice_file(number, name ? name : "");
    }
    // The download token stays with its owner, which gives it back.
    forget_download();
    return result;
}

int _IsValidAppImage() { return DeMergeFile(kWebRootDir, acUpgradeFileName, 1) == 1 ? 1 : 0; }

int _DownloadImageToFlashWithCRC(std::uint32_t server, const char* name) { return tftp_try(server, name, true); }
int _TftpDownloadImageToFlash(std::uint32_t server, const char* name) { return tftp_try(server, name, false); }

void Secsleep(int n) {
    // Sleeps in whole seconds and ends early once download_pause reports a stop.
    for (int i = 0; i < n && download_pause(1000); ++i) {
    }
}

void* _RomDownFromPelq(void*) {
    std::string server;
    std::string name = FTP_ROM_FILENAME;
    const std::string fixed_server = config_text("UPGR_SERV");
    in_addr probe{};
    // The fixed server is used only if its text parses as an IPv4 address; probe serves just that
    // test. Otherwise the address comes from PELQIPADDRESS, then from the default, and
    // UPGR_FILENAME is ignored.
    if (config_text("UPGR_MODE") == "FIXED" && inet_pton(AF_INET, fixed_server.c_str(), &probe) == 1) {
        server = fixed_server;
        const std::string file = config_text("UPGR_FILENAME");
        if (!file.empty()) name = file;
    } else {
        server = config_text("PELQIPADDRESS");
        if (server.empty()) server = kDefaultTftpServer;
    }
    web_trace("from [PELQ Address is %s] start!! \r\n", server.c_str());
    in_addr address{};
    inet_pton(AF_INET, server.c_str(), &address);
    bool installed = false;
    for (int attempt = 0; attempt < kTftpTries && !installed && !download_stopping(); ++attempt) {
        // A try that finds the token taken is used up as well: it logs, waits 30 seconds and
        // counts towards the ten.
        if (!download_token_take()) {
            mt_printf("Downloader is Working\r\n");
        } else {
            abandon_download();
            installed = _DownloadImageToFlashWithCRC(address.s_addr, name.c_str()) == 1;
            // Leaves the loop with the token still held, so no other download can start while the
            // upgrade keys are cleared and the restart is requested.
            if (installed) break;
            // The try ends the download it started; the staged file stays for the last check.
            close_target();
            // abandon_download would not do here: it also clears acUpgradeFileName, which
            // _IsValidAppImage needs if the try ended before _DownloadTerminate.
            release_buffer();
            download_token_give_back();
        }
        Secsleep(kTftpRetrySeconds);
    }
    if (download_stopping()) return nullptr;
    if (!installed && download_token_take()) {
        installed = _IsValidAppImage() == 1;
        if (installed) web_trace("if(_IsValidAppImage())\r\n");
        else download_token_give_back();
    }
    if (!installed) return nullptr;
    // Done before web_restart, so that the restart cannot come first and leave the upgrade order
    // in the configuration.
    clear_upgrade_keys();
    web_trace(" Download complete!! %s \r\n", name.c_str());
    Secsleep(1);
    web_trace("_RomDownFromPelq\r\n");
    web_restart("tftp download");
    download_token_give_back();
    return nullptr;
}
