// The USB backup: the call server's command 48 (and the console's "backup") copies every
// mailbox message to the USB stick as a WAV file (header, preamble audio, message audio), one
// directory per mailbox owner, on a thread of its own that mounts the stick first, unmounts it
// after and reports the end with event 48 (0 ran, 1 no stick).
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "app/extensions.h"
#include "vsf/message_header.h"

namespace delivery {

inline constexpr std::uint8_t kEvtUsbBackup = 48;
inline constexpr int kUsbBackupNumbers = 2000;  // messages 0 to 1999
inline constexpr int kUsbCopyBlock = 512;

// The backup file's board path for a message header: "/mnt/usb/OWNER/YYYYMMDD_HHMMSS_NAME.wav",
// every character a FAT file system refuses replaced by "-".
std::string usb_backup_path(const vsf::UsrMsgHeader& h);
// The path itself when no file of this backup has its name yet, else the path with "_2",
// "_3", ... before ".wav"; names are compared as FAT does, without case. Enters it in *taken.
std::string usb_backup_unique_path(const std::string& path, std::set<std::string>* taken);
// At start-up: a stick that a restart left mounted is unmounted.
void usb_backup_startup();
// Ends a backup that runs (stop flag and join).
void usb_backup_stop();

}  // namespace delivery

// Starts the backup thread; 1, or 0 while a backup runs (the order is refused).
int kolb_usb_backup();
void kolb_usb_backup_command(const app::Command&);
// Creates the file with a WAV header for data_length audio bytes; 0, or -1.
int kolb_make_usbwav_header(const char* path, std::uint32_t data_length);
// Copies source (from 0, or from the audio at 132) to destination from offset on, in blocks of
// 512; 1 once the source is exhausted, else the failed write's result.
int copy_data(int source, int destination, long offset, int from_start);
// Reads the header of the open message and builds the backup path, creating the owner's
// directory; false when the header cannot be read.
bool make_DirnFile(int message_fd, std::string* path);
