/*
 * Cuts request text into tokens, searches it without regard to case, decodes form values and
 * prepares text for HTML pages or redirects. The functions share no state and take NUL-terminated
 * text; only the string decoder changes its argument. That decoder hands each percent sign to the
 * character decoder and then skips the two characters it has checked to exist.
 */
#include "web/http_strings.h"

#include <cctype>
#include <cstring>

namespace {

bool is_separator(char c) { return c == ' ' || c == '?'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// For "GET /a?b=1 HTTP/1.0", n = 2 gives length 2 at "/a" and n = 3 gives 3 at "b=1", while n = 4
// gives -1 because the text ends right behind it.
int _HttpGetToken(const char* text, int n, const char** start) {
    if (text == nullptr || n < 1) return -1;
    const char* p = text;
    for (int i = 1;; ++i) {
        while (*p != '\0' && is_separator(*p)) ++p;
        const char* begin = p;
        while (*p != '\0' && !is_separator(*p)) ++p;
        if (*p == '\0' || p == begin) return -1;  // no separator closes it
        if (i == n) {
            if (start) *start = begin;
            return static_cast<int>(p - begin);
        }
    }
}

const char* _HttpStrStrNoCase(const char* text, const char* pattern) {
    if (text == nullptr || pattern == nullptr) return nullptr;
    const std::size_t m = std::strlen(pattern);
    for (const char* t = text; *t != '\0'; ++t) {
        std::size_t i = 0;
        while (i < m && t[i] != '\0' &&
               std::toupper(static_cast<unsigned char>(t[i])) == std::toupper(static_cast<unsigned char>(pattern[i])))
            ++i;
        if (i == m) return t;
    }
    // An empty text does not enter the loop, so an empty pattern gets its match here.
    return m == 0 ? text : nullptr;
}

int _HttpDecodeCharacter(const char* p) {
    int v = 0;
    for (int i = 1; i <= 2; ++i) {
        // A terminator is no digit, so p[2] is read only when p[1] was one; "%4G" gives 4.
        const int d = hex_value(p[i]);
        if (d < 0) break;
        v = v * 16 + d;
    }
    return v & 0xFF;
}

void _HttpDecodeString(char* text) {
    if (text == nullptr) return;
    char* out = text;
    // Decoding in place works because out cannot pass in: each step writes one byte for one or
    // three read.
    for (const char* in = text; *in != '\0'; ++in) {
        if (*in == '+') {
            *out++ = ' ';
        } else if (*in == '%') {
            if (in[1] == '\0' || in[2] == '\0') break;
            *out++ = static_cast<char>(_HttpDecodeCharacter(in));
            in += 2;
        } else {
            *out++ = *in;
        }
    }
    *out = '\0';
}

namespace web {

std::string html_escape(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += *p;
        }
    }
    return out;
}

bool local_page_name(const char* text) {
    if (text[0] == '\0' || text[0] == '.') return false;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace web
