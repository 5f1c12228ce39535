// Pages the web server builds itself: the greeting list, the fault-log view, the short error
// pages of uploads and greeting downloads, and the form handlers behind the first two.
#pragma once

#include <string>

#include "web/web_callbacks.h"

struct HttpSocket;

// A page template loaded from the web root, at most 2,047 bytes and terminated.
inline constexpr int kHttpTempFileSize = 2048;
extern char HttpTempFileBuf[kHttpTempFileSize];
// 1 when /home/http/<name> was read whole into HttpTempFileBuf, else 0.
int _HttpLoadFile(const char* name);

// The greeting list with its delete form; as long as the greetings need.
std::string make_sg_file_list();

// Fault-log options (bits of the option byte).
inline constexpr int kLogOptStack = 1;
inline constexpr int kLogOptLast = 2;
inline constexpr int kLogOptFileDump = 4;
// The fault-log page, built in the web root and sent from there.
inline constexpr char kLogViewFile[] = "logview.tmp";
inline constexpr char kLogTemplate[] = "log.htm";
// Fills the log template: exactly one "%d" and then three "%s", in that order ("%%" is a
// percent sign); false for a template with any other conversion, and out is then empty.
bool format_log_template(const char* tmpl, int count, const char* s1, const char* s2, const char* s3,
                         std::string* out);
// Writes /home/http/logview.tmp: the filled template, the log itself when with_log, and the
// closing tags. false when the template does not load or is refused.
bool write_log_page(const int* options, int with_log);
// Writes the fault log as HTML to fd, using buffer (2,048 bytes) as workspace.
void Http_Reset_Log(char* buffer, int options, int fd);
// Form handler of "LOGVIEW": 5 with the page opened in the slot, 0 otherwise.
int LogView(HttpSocket* slot, PostVars* vars);
// Form handler of "SGDELLIST": removes the checked greetings; 0.
int sg_del_process(HttpSocket* slot, PostVars* vars);

// Error pages; each replaces the slot's data and returns the page length.
int make_upload_fail_msg(HttpSocket* slot);
int make_pt_sg_up_filename_fail(HttpSocket* slot);
int make_ind_pt_up_filename_fail(HttpSocket* slot);
int make_ind_sg_up_filename_fail(HttpSocket* slot);
int make_mem_fail_msg(HttpSocket* slot);
int make_wrong_filfmt_msg(HttpSocket* slot);
// The error page of a greeting-pack export that returned code.
std::string make_sg_merge_err(const char* name, int code);
