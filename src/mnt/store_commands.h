// The console's store views and file commands: "show" (configuration, greetings, messages),
// "dir", "cat" (a file in hexadecimal or as text, a message header decoded), "rm" (single
// files and whole sets of the store) and "remove files" (whole store directories).
#pragma once

#include <cstdint>
#include <string>

#include "sys/line/line_editor.h"

namespace mnt {

void install_store_commands();

// Hexadecimal dumps: bytes a line.
inline constexpr int kCatHexLine = 40;
// The message numbers "show u" looks at.
inline constexpr int kListedMessages = 2000;
inline constexpr int kGreetingsPerSet = 100;
// "show c" shows this instead of the value of a password key.
inline constexpr const char kMaskedValue[] = "********";

// ---- readers of the words, without side effects ----

// A configuration key that holds a password (or its check value): its name holds "PW" or
// "PASS" in any case.
bool is_password_key(const char* name);
// "cat" with a path: true when the file is shown as text ("htm", "js", "css", "txt").
bool cat_as_text(const char* path);
// "rm" with a path: true for the kinds that may be removed.
bool removable_path(const char* path);
// "dir": false for the paths that are not listed (ending in "dev" or "proc").
bool listable_dir(const char* path);

// ---- handlers ----
void uart_Shows(ParArgs* rec);
void kolb_show_params(const char* selector);
void DisplayConfigParam();
void DisplaySystemGreetingList();
void DisplayUserMessageList();
void uart_Directory(ParArgs* rec);
void kolb_list_dir(const char* path);
void uart_CatFile(ParArgs* rec);
void kolb_cat_file_path(const char* path);
void kolb_cat_file(const char* selector, std::uint16_t number);
void uart_RmFile(ParArgs* rec);
void kolb_mon_remove_file(const char* selector, std::uint16_t number);
void kolb_mon_remove_file_path(const char* path);
void uart_RemoveFile(ParArgs* rec);
void remove_all_files(const char* directory);
// As remove_all_files, but greeting-style files (names ending in "sys") stay.
void remove_all_messages(const char* directory);

}  // namespace mnt
