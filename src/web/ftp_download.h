// The FTP download client of the call server's upgrade order. The application thread fetches
// the application image (image code "73Q"), installs it with the merged-file installer and
// restarts the board; the prompt thread fetches a prompt or greeting image ("48J") into the web
// root, imports it as UPGR_PROMPT says and restarts the board once the import is committed.
// Both log in to the call server's FTP server with "user" and the internal interface's MAC,
// fetch one file over an active (PORT) or passive (PASV) data connection and report the outcome
// as the argument of QUIT; three attempts, 60 s apart. Every wait is bounded by 30 s without
// progress, on the download clock.
#pragma once

#include <cstdint>
#include <string>

namespace web {

inline constexpr std::uint16_t kFtpServerPort = 21;
inline constexpr std::uint16_t kFtpControlPort = 6790;
inline constexpr std::uint16_t kFtpDataPort = 6789;
inline constexpr int kFtpAttempts = 3;
inline constexpr int kFtpAttemptPauseMs = 60000;
inline constexpr std::int64_t kFtpIdleUs = 30'000'000;
inline constexpr int kFtpStagingSize = 65536;
inline constexpr int kFtpDataReceive = 1024;
inline constexpr int kFtpDataSocketBuffer = 16000;
inline constexpr int kFtpPassiveConnects = 5;
inline constexpr std::size_t kPromptNameMax = 31;

// The login password: a setting, masked wherever settings are shown.
inline constexpr char kFtpPasswordKey[] = "FTPDN_PASS";
inline constexpr char kFtpDefaultPassword[] = "tulmvexo";

// Where the client connects and binds. Empty texts: the call server's internal address by the
// IP table, and the board's internal address. Tests: loopback and port 0 (any).
struct FtpEndpoints {
    std::string server;
    std::uint16_t server_port = kFtpServerPort;
    std::string local;
    std::uint16_t control_port = kFtpControlPort;
    std::uint16_t data_port = kFtpDataPort;
};
void set_ftp_endpoints(const FtpEndpoints& endpoints);

// The thread bodies, run by the download-thread owner (exposed for tests).
void ftp_application_download();
void ftp_prompt_download();

}  // namespace web

// The prompt image's file name (from UPGR_FILENAME), at most 31 characters.
extern char g_acPromptName[web::kPromptNameMax + 1];

// Start the two download threads; 1.
int FTPClientStart();
int FTPClientPromptStart();
// Imports /home/http/<g_acPromptName> as UPGR_PROMPT (1 prompt set, 2 one prompt, 3 one
// greeting, 5 greeting set) and UPGR_PTNUM (the set) say.
void UploadPromptImage();
