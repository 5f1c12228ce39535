// The upload thread: every 10 ms it opens the control connection of a newly ordered upload
// slot and moves each open one a step through its FTP dialogue (USER, PASS, TYPE I, PASV,
// STOR, QUIT), and streams the current file of each slot whose data connection is open: the
// message's 132-byte header as stored, then its preamble and its audio, always in mu-law. QUIT
// carries "TRUE" once the server has taken every file with its 226, else "FALSE".
#pragma once

#include <atomic>
#include <cstdint>

namespace delivery {

inline constexpr std::uint16_t kUploadLocalPortBase = 6780;
inline constexpr std::uint32_t kUploadConnectTimeout = 1000;  // 10 ms units
inline constexpr std::uint32_t kUploadSendStall = 1000;
// No reply within this while the control connection stands ends the upload with QUIT FALSE.
inline constexpr std::uint32_t kUploadReplyTimeout = 1000;
inline constexpr int kUploadConnectTries = 2;
inline constexpr unsigned kUploadCycleMs = 10;
// The configuration key of the upload password, and its value when the key is absent.
inline constexpr const char* kUploadPasswordKey = "FTPUPLOADPASS";
inline constexpr const char* kUploadPasswordDefault = "tulmvexo";

// Steps of the dialogue: the row of FtpCli_Cmds.
enum FtpStep : std::int32_t {
    kStepUser = 0, kStepPass, kStepType, kStepPasv, kStepStor, kStepData, kStepQuit, kStepAfterQuit,
};
struct FtpCliCmd {
    std::int32_t step;
    int expected;
    char word[8];
};
extern const FtpCliCmd FtpCli_Cmds[8];

// One cycle without its pause: the connect, control and data passes.
void upload_cycle();
void set_upload_cycle_ms(unsigned ms);

}  // namespace delivery

extern std::atomic<std::uint8_t> gbFtpCliWorking;
extern std::atomic<std::uint8_t> g_bSpBackupFtpClientRunning;

// Starts the upload thread once (all slots reset first); 1 when it runs.
int SpBackupFtpClientStart();
void SpBackupFtpClientStop();
void SpBackup_CmdProcess(int slot);
void SpBackup_DataControl(int slot);
// The data port of a passive-mode reply "227 ... (h1,h2,h3,h4,p1,p2)", -1 when the text holds no
// such group of six numbers of at most 255.
int SpBackup_GetPasvDataPort(const char* text);
int DataFileCheck(int slot);
int SpBackup_InitDataSocket(int slot, std::uint16_t port);
