// The download manager: one file at a time received into a staging buffer, written to a
// private staging file in 64 KB blocks and, once whole, installed: software images by the
// merged-file installer, prompts and greetings by the importers of the voice store. Its
// sources are web uploads (the upload callback) and the TFTP download thread of the call
// server's upgrade order. The state below belongs to whoever holds the download token
// (g_bDownloading): the web server for an upload, the download thread for its own downloads.
#pragma once

#include <poll.h>

#include <cstdint>
#include <string>

#include "platform/owned_thread.h"
#include "web/web_callbacks.h"

inline constexpr int kDownloadBufferSize = 0x10800;  // 64 KB and a piece
inline constexpr int kDownloadBlock = 65536;
inline constexpr int kDownloadPieceMax = 2048;
inline constexpr int kUpgradeFileNameSize = 128;

// The download in progress: touched only by the thread that holds the download token
// (download_token_take), the web server's upload, the TFTP or the FTP download, one at a time.
extern std::uint8_t g_bMemFull;
extern std::uint8_t g_bInvalidDownFile;
extern int g_iRawFlashFd;
extern char acUpgradeFileName[kUpgradeFileNameSize];
extern std::uint8_t* g_poDownloadBuffer;
extern std::uint8_t* g_poData;
extern std::uint32_t g_dwTotalBytesRead;
extern std::uint32_t g_dwBytesReadIntoBuffer;
extern std::uint32_t iTest;

// Installs _UploadCallback as the web server's upload callback; the previous one.
HttpFileUploadCallback _UpgradeInit();
// The upload callback (flags 1 first piece, 2 last piece); the upload result of the last piece.
int _UploadCallback(int kind, int number, const char* fileName, int flags, const std::uint8_t* data, int length);
// 1 when an image download (source "HTTP" or "TFTP") or a voice-file download was started.
int _DownloadInitialize(const char* source, const char* name);
int _NormalFileDownloadInit(const char* name, int number);
// Accounts for length bytes just copied to g_poData; 0 when writing failed.
int _DownloadProcessChunk(int length, int last);
// The image result (-1 wrong name, 3 no space, else the installer's 1 or 0).
int _DownloadTerminate();
// The voice-file result.
int _NormalFileDownTerminate(int ok, int number, const char* name);
// Installs the file the last download staged; 1 or 0.
int _IsValidAppImage();
// One TFTP try (with CRC per block and the closing packet, or without both); 1 when the image
// was downloaded and installed. server in network order.
int _DownloadImageToFlashWithCRC(std::uint32_t server, const char* name);
int _TftpDownloadImageToFlash(std::uint32_t server, const char* name);
// The TFTP download of the upgrade order: up to ten tries, then a restart when one installed.
void* _RomDownFromPelq(void* arg);
void Secsleep(int n);

namespace web {

// Every download is staged here, whatever its name: a name from the browser or the call server
// only has to pass the rules. Not in the web root, and no valid upload name (those never start
// with ".").
inline constexpr char kStagingPath[] = "/home/.download";
// Image slots and configuration files, which no upload name may be.
inline constexpr const char* kReservedNames[] = {"_main_app1.rom", "_main_app2.rom", "config1", "config2",
                                                 "execute.sh"};
// A name a download may carry: letters, digits, ".", "_" and "-", not starting with ".", none
// of the reserved names.
bool download_name_allowed(const std::string& name);

// The imports a prompt or greeting download ends with, for set 1 to 3 and the staged file:
// what the import replaces is removed only once the file is known to be importable.
int import_prompt_pack(int set, const char* path);
int import_greeting_pack(int set, const char* path);
int import_one_greeting(int set, const char* name, const char* path);

// A setting's text (at most 100 characters), empty when absent.
std::string config_text(const char* key);
// A finished upgrade: UPGRADE "NO", the order's method, mode, server and file name cleared,
// committed.
void clear_upgrade_keys();

// Closes what an earlier download left open (its owner went away) and forgets it.
void abandon_download();
// The owner of a download in progress went away: the staged file is closed and removed too.
void drop_download();

// The largest file each upload form can install. Prompts and greetings go to the system drive
// (/mnt/nand1), whose free space the board reports as at most 15 MB above its 2 MB reserve; a
// software image holds the boot loader and kernel of the 4 MB flash, two application images
// and the web pack, far less than 32 MB. The rest of a post (its boundaries and variables) may
// add kUploadFormAllowance.
inline constexpr long long kVoiceUploadMax = (15LL * 1024 + 2032) * 1024;
inline constexpr long long kImageUploadMax = 32LL * 1024 * 1024;
inline constexpr long long kUploadFormAllowance = 65536;
long long largest_upload(int kind, int number);
// Whether a file of `length` bytes for that kind and number fits: greetings need room in the
// web root and on a greeting drive, everything else in the web root. `trace` prints the sizes.
bool upload_lacks_space(int kind, int number, long long length, bool trace);
// Checked from a post's Content-Length before its upload may take the download token: 0 when
// it may go on, else the upload result to answer with (2 or 3, no room).
int upload_refusal(int kind, int number, long long content_length);

// The waits of the download threads, with their clock. now_us is monotonic; poll is poll(2)
// (no descriptors: a pause). Tests install a clock they step; a null member keeps the default.
struct DownloadClock {
    std::int64_t (*now_us)();
    int (*poll)(pollfd* fds, nfds_t n, int ms);
};
void install_download_clock(const DownloadClock& clock);
std::int64_t download_now_us();
int download_poll(pollfd* fds, nfds_t n, int ms);
// Pauses ms on the download clock, in short steps; false when the threads are being stopped.
bool download_pause(int ms);

// The download threads of the upgrade order: one at a time, owned here. A start while one
// runs logs "Downloader is Working" and starts nothing. stop_download_threads sets the stop
// flag and joins (tests, clean exits). settings: the thread's name and stack.
bool start_download_thread(void (*body)(), const char* what, const platform::ThreadSettings& settings = {});
bool download_thread_running();
bool download_stopping();
void stop_download_threads();
// Starts _RomDownFromPelq.
void start_tftp_download();
// The TFTP server's port (tests: the scripted server's); 0 restores 69.
void set_tftp_download_port(std::uint16_t port);

}  // namespace web
