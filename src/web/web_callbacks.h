// The three replaceable callbacks of the web server (page variables, form posts, uploaded
// files) and the board's defaults for the first two.
#pragma once

#include <cstdint>

#include "web/page_subst.h"

struct HttpSocket;

// The variables of one post, in the order received.
inline constexpr int kPostVarsMax = 50;
inline constexpr int kRedirectSize = 200;
struct PostVars {
    struct Pair {
        char* name;
        char* value;
    } pairs[kPostVarsMax];
    int count;
    char redirect[kRedirectSize];  // page to send the peer to afterwards; empty = "/"
};

// Results of the post callback.
inline constexpr int kPostNone = 0;
inline constexpr int kPostAuthenticated = 1;
inline constexpr int kPostAuthFailed = 2;
inline constexpr int kPostAuthOn = 3;
inline constexpr int kPostAuthOff = 4;
inline constexpr int kPostPagePrepared = 5;  // the callback opened a page file in the slot

using HttpSubstCallback = int (*)(SubstRecord* record);
using HttpPostCallback = int (*)(HttpSocket* slot, PostVars* vars);
using HttpFileUploadCallback = int (*)(int kind, int number, const char* file_name, int flags,
                                       const std::uint8_t* data, int length);

extern HttpSubstCallback g_pfnSubst;
extern HttpPostCallback g_pfnPost;
extern HttpFileUploadCallback g_pfnFileUpload;

// Each replaces one pointer and returns the previous one; a null callback stops the process.
HttpSubstCallback HttpSubstRegister(HttpSubstCallback cb);
HttpPostCallback HttpPostRegister(HttpPostCallback cb);
HttpFileUploadCallback HttpFileUploadRegister(HttpFileUploadCallback cb);

// The board's page variables: a few names of its own, any other name the configuration key
// of that name (empty when absent). Returns 1.
int DefaultWebSubstCallback(SubstRecord* record);
// The board's form handling: ".PASSWORD" logs in, "NEWPASSWORD" sets or clears the web
// password, "REDIRECT"/".REDIRECT" choose the next page, "LOGVIEW" and "SGDELLIST" run the
// log view and the greeting deletion, "RESET" restarts the board, any other name not
// beginning with "." is stored as a setting. Returns a post result.
int DefaultWebPostCallback(HttpSocket* slot, PostVars* vars);
// Does nothing; 0. The download manager installs the real one.
int DefaultWebFileUploadCallback(int kind, int number, const char* file_name, int flags, const std::uint8_t* data,
                                 int length);

// The decimal text of the CRC-16 of a password, as $PWVAL holds it.
void web_password_check_value(const char* password, char out[8]);
