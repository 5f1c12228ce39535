// The greeting and prompt store functions the web pages, the importers and the console use:
// greetings "/mnt/nand1/stg/<set>_<n>.sys", prompts "/mnt/nand1/msg/<set>/<n>.ppt".
#pragma once

#include <string>

inline constexpr int kGreetingSets = 3;
inline constexpr int kGreetingsPerSet = 100;
inline constexpr int kPromptsPerSet = 399;

// Board path of greeting n of a set.
std::string greeting_path(int set, int n);

int kolb_count_sg_msgs(int set);
long kolb_calculate_sg_total_filesize(int set);
void kolb_rm_sg_msgs(int set);
// Removes the greeting named by an uploaded file name ("2_15.sys" or "15.wav"); negative
// when there is no such greeting.
int kolb_rm_ind_sg_msg(int set, const char* name);
void kolb_rm_pt_msgs(int set);
// Sends the greeting presence of a set to the call server (event 33, 33 bytes); the send result.
int check_sg_lang_type(int set);

// Fills the web flash with "/home/http/full.tmp" until 512 KB stay free (at most 32 MiB),
// and removes it again: a test aid of the board's, which nothing calls.
void make_http_virtual_file();
void remove_http_virtual_file();
