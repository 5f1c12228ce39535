/*
 * Answers the web server's page variables and form posts through three replaceable function
 * pointers that start out at the board's own handlers. A page variable runs down a fixed chain of
 * names that ends in a configuration lookup. A form post is worked through variable by variable in
 * the order received: settings are stored as they come, while log-ins and password changes go
 * through the hashing and throttling functions of namespace web. Each way out of the post handler
 * runs ConfigCommit first, so settings stored before an early return are committed too.
 */
#include "web/web_callbacks.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/app_state.h"
#include "sys/app_services.h"
#include "sys/boot_env.h"
#include "sys/config_store.h"
#include "vsf/prompt_sets.h"
#include "web/generated_pages.h"
#include "web/http_server.h"
#include "web/http_strings.h"
#include "web/web_hooks.h"
#include "web/web_session.h"
#include "web/web_trace.h"

// The defaults are in place from start-up and the register functions refuse null, so a pointer set
// through them can be called without a check.
HttpSubstCallback g_pfnSubst = DefaultWebSubstCallback;
HttpPostCallback g_pfnPost = DefaultWebPostCallback;
HttpFileUploadCallback g_pfnFileUpload = DefaultWebFileUploadCallback;

namespace {

// A null callback is a programming error of the caller.
template <typename T>
T replace(T& slot, T cb, const char* what) {
    // Written out instead of using assert, so the check also stops the process in builds with
    // NDEBUG.
    if (cb == nullptr) {
        std::fprintf(stderr, "assertion \"%s\" failed\n", what);
        std::abort();
    }
    T old = slot;
    slot = cb;
    return old;
}

// Text longer than the record's value is cut and still terminated. The "%s" keeps percent signs in
// a configuration value from being read as format directives.
void copy_value(SubstRecord* r, const char* text) { std::snprintf(r->value, sizeof r->value, "%s", text); }

// "PPT_VER0" and the like: the set digit after the prefix, or -1.
int set_suffix(const char* name, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    // The order of the tests keeps the reads inside the string: name[n] is looked at only after
    // the whole prefix matched, and name[n + 1] only after a digit. "PPT_VER2" gives 2; "PPT_VER3"
    // and "PPT_VER10" give -1.
    if (std::strncmp(name, prefix, n) != 0 || name[n] < '0' || name[n] > '2' || name[n + 1] != '\0') return -1;
    return name[n] - '0';
}

}  // namespace

HttpSubstCallback HttpSubstRegister(HttpSubstCallback cb) { return replace(g_pfnSubst, cb, "pfnSubstCb!=((void *)0)"); }
HttpPostCallback HttpPostRegister(HttpPostCallback cb) { return replace(g_pfnPost, cb, "pfnPostCb!=((void *)0)"); }
HttpFileUploadCallback HttpFileUploadRegister(HttpFileUploadCallback cb) {
    return replace(g_pfnFileUpload, cb, "pfnUploadCb!=((void *)0)");
}

void web_password_check_value(const char* password, char out[8]) {
    const std::uint16_t crc =
        EccCrc16(0, reinterpret_cast<const std::uint8_t*>(password), std::strlen(password));
    // A 16-bit value has at most five digits (65535), so the text and its NUL fit the 8 bytes.
    std::snprintf(out, 8, "%d", crc);
}

// The value is emptied first, so a name that nothing below resolves shows as empty. The fixed
// names are tested before the configuration, so a configuration key with one of these names is not
// reached.
int DefaultWebSubstCallback(SubstRecord* r) {
    r->value[0] = '\0';
    const char* name = r->name;
    char buf[kSubstValueSize] = "";
    int set = -1;
    if (std::strcmp(name, ".PASSWORD") == 0) {
        // The page learns only that a $PWVAL can be read; the stored text is not copied here.
        copy_value(r, ConfigGetParam("$PWVAL", buf, sizeof buf) == kConfigOk ? "Y" : "");
    } else if (std::strncmp(name, "CFGPARAMNAME", 12) == 0) {
        // "CFGPARAMNAME5" asks for parameter name 5. Without digits atoi gives 0, which the test
        // on n leaves empty.
        const int n = std::atoi(name + 12);
        if (n > 0 && ConfigGetParamName(n, buf, sizeof buf) == kConfigOk) copy_value(r, buf);
    } else if (!std::strcmp(name, "APPSWVERSION") || !std::strcmp(name, "ROMAVERSION") ||
               !std::strcmp(name, "ROMBVERSION") || !std::strcmp(name, "ROMATYPE") || !std::strcmp(name, "ROMBTYPE") ||
               !std::strcmp(name, "MAC")) {
        // shown empty
    } else if (std::strcmp(name, "SYSUPTIME") == 0) {
        // The lock is held over the copy so that a writer taking the same lock cannot change the
        // text halfway through.
        std::lock_guard hold(g_sysupstring_lock);
        copy_value(r, sysupstring);
    } else if (std::strcmp(name, "IF0ENABLED") == 0) {
        copy_value(r, "Yes");
    } else if (std::strcmp(name, "IF0CONNSTATUS") == 0) {
        copy_value(r, "Up");
    } else if (std::strcmp(name, "SWREVISION") == 0) {
        // Time and date are those of compiling this source file, so they change only when it is
        // compiled again.
        std::snprintf(r->value, kSubstValueSize, "%s - %s, %s", "1.0Fd", __TIME__, __DATE__);
    } else if (std::strcmp(name, "BOOTVER") == 0) {
        char n[kBootEnvText] = "board_version", v[kBootEnvText] = "";
        copy_value(r, getbootenv(n, v, -1) == 0 ? v : "N/A");
    } else if ((set = set_suffix(name, "PPT_VER")) >= 0) {
        // This call and get_language_type write straight into the record instead of going through
        // copy_value.
        get_prompt_version(set, r->value);
    } else if ((set = set_suffix(name, "LANG_TYPE")) >= 0) {
        get_language_type(set, r->value);
    } else if (std::strcmp(name, "GWPORTTYPE") == 0) {
        copy_value(r, g_ascUtilName);
    } else if (ConfigGetParam(name, buf, sizeof buf) == kConfigOk) {
        copy_value(r, buf);
    }
    // Ends the value whatever the branch wrote, including the calls that filled it directly.
    r->value[kSubstValueSize - 1] = '\0';
    return 1;
}

// The order of the variables matters: NEWPASSWORD, LOGVIEW and SGDELLIST end the loop, so a
// redirect or setting behind them has no effect. With two redirects, the last accepted one holds.
int DefaultWebPostCallback(HttpSocket* slot, PostVars* vars) {
    std::snprintf(vars->redirect, sizeof vars->redirect, "%s", "index.htm");
    int result = kPostNone;
    for (int i = 0; i < vars->count; ++i) {
        const char* name = vars->pairs[i].name;
        const char* value = vars->pairs[i].value;
        if (!std::strcmp(name, "REDIRECT") || !std::strcmp(name, ".REDIRECT")) {
            // Only a page of the board: a form must not send the browser to another site.
            if (web::local_page_name(value))
                std::snprintf(vars->redirect, sizeof vars->redirect, "%s", value);
            else
                web_trace("redirect [%s] refused\r\n", value);
        } else if (!std::strcmp(name, "NEWPASSWORD")) {
            if (value[0] != '\0') {
                const std::string hash = web::password_hash(value);
                if (hash.empty()) {
                    web_trace("password hash failed\r\n");
                    ConfigCommit();
                    // The old $PWVAL stays in force when no hash could be made.
                    return kPostNone;
                }
                ConfigSetParam("$PWVAL", hash.c_str());
                ConfigCommit();
                return kPostAuthOn;
            }
            ConfigSetParam("$PWVAL", "");
            ConfigCommit();
            return kPostAuthOff;
        } else if (!std::strcmp(name, ".PASSWORD")) {
            char stored[kSubstValueSize];
            if (ConfigGetParam("$PWVAL", stored, sizeof stored) == kConfigOk) {
                // Posts without a slot share address 0 and so one throttle entry.
                const std::uint32_t peer = slot ? http_peer_address(slot) : 0;
                const std::uint32_t now = web::wall_seconds();
                bool legacy = false;
                // A throttled attempt is not even compared: guessing stays slow.
                const bool compared = web::login_allowed(peer, now);
                if (compared && web::password_matches(value, stored, &legacy)) {
                    web::login_succeeded(peer);
                    // The loop goes on after a log-in, so a redirect later in the same form still
                    // counts.
                    result = kPostAuthenticated;
                    if (legacy) {
                        // The older CRC-16 check value is replaced by a hash at the first log-in.
                        const std::string hash = web::password_hash(value);
                        // Without a new hash the old check value stays and the log-in still holds;
                        // the next one tries the replacement again.
                        if (!hash.empty()) ConfigSetParam("$PWVAL", hash.c_str());
                    }
                } else {
                    web::login_failed(peer, now, compared);
                    web_trace("password did not match\r\n");
                }
            }
        } else if (!std::strcmp(name, "RESET")) {
            ConfigSetParam("UPGRADE", "NO");
            // Must come before the restart, which ends the process and would not reach the commit
            // after the loop.
            ConfigCommit();
            web_trace("DefaultWebPostCallback\r\n");
            web_restart("web reset");
        } else if (!std::strcmp(name, "LOGVIEW")) {
            web_trace("LOGVIEW \r\n");
            result = LogView(slot, vars);
            ConfigCommit();
            return result;
        } else if (!std::strcmp(name, "SGDELLIST")) {
            // The variables after it are the checked greetings, not settings.
            result = sg_del_process(slot, vars);
            break;
        } else if (name[0] == '.') {
            // ignored
        } else if (!std::strcmp(name, "$PWVAL")) {
            // The password's check value is set only through NEWPASSWORD.
        } else {
            // Committed once after the loop, not per variable.
            ConfigSetParam(name, value);
        }
    }
    ConfigCommit();
    return result;
}

int DefaultWebFileUploadCallback(int, int, const char*, int, const std::uint8_t*, int) { return 0; }
