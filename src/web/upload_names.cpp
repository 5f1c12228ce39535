/*
 * Reduces the file name sent with an upload to its base name, decides whether an upload number
 * accepts it, and finds or deletes board files by mask. Pack names are tested against a mask,
 * single-file names by their extension and number range. Searching and deleting share the same
 * mask comparison, and nothing is kept between calls.
 */
#include "web/upload_names.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/root.h"
#include "sys/vm_file.h"
#include "web/web_trace.h"

namespace {

constexpr char kPromptPackPrefix[] = "??48J";
constexpr char kGreetingPackPrefix[] = "SG";

bool ends_with_nocase(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

// The decimal number of s (digits only, not empty) within [lo, hi].
bool decimal_in(const std::string& s, long lo, long hi) {
    // At most nine digits, so the value (up to 999999999) fits even a 32-bit long and std::stol
    // cannot throw; the empty string would make it throw too.
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    const long v = std::stol(s);
    return v >= lo && v <= hi;
}

bool single_prompt_name(const std::string& name) {
    if (!ends_with_nocase(name, "wav") && !ends_with_nocase(name, "ppt")) return false;
    const std::size_t dot = name.find('.');
    return dot != std::string::npos && decimal_in(name.substr(0, dot), 1, 255);
}

// A prefix 1_ to 3_ may stand before the number: "2_15.wav" is tested as 15, "4_15.wav" fails on
// the prefix and "73.sys" on the range.
bool single_greeting_name(const std::string& name) {
    if (!ends_with_nocase(name, "wav") && !ends_with_nocase(name, "sys")) return false;
    const std::size_t dot = name.find('.');
    if (dot == std::string::npos) return false;
    std::string number = name.substr(0, dot);
    if (number.size() >= 2 && number[1] == '_') {
        if (number[0] < '1' || number[0] > '3') return false;
        number.erase(0, 2);
    }
    return decimal_in(number, 1, 72);
}

}  // namespace

int _HttpGetFileName(const char* value, std::string* out) {
    out->clear();
    if (value == nullptr) return 0;
    std::string v = value;
    const std::size_t eol = v.find("\r\n");
    if (eol != std::string::npos) v.resize(eol);
    // Both separators count because a browser may send a full path: C:\msgs\5.wav gives 5.wav.
    // Quotes are dropped afterwards, so a closing one does no harm here.
    const std::size_t sep = v.find_last_of("\\/");
    if (sep != std::string::npos) v.erase(0, sep + 1);
    for (char c : v)
        if (c != '"') out->push_back(c);
    return !out->empty() && out->find('.') != std::string::npos ? 1 : 0;
}

void _HttpChangeFileName(std::string* out, const char* name, int) { *out = std::string("/home/http/") + name; }

int _HttpCheckVsfFileName(const char* name, int number) {
    if (name == nullptr) return 0;
    const std::string n = name;
    char mask[32];
    switch (number) {
    case 1: case 2: case 3:
        std::snprintf(mask, sizeof mask, "%s????.rom", kPromptPackPrefix);
        return _HttpFileNameCompare(name, mask);
    case 11: case 12: case 13:
        return single_prompt_name(n) ? 1 : 0;
    case 31: case 32: case 33:
        std::snprintf(mask, sizeof mask, "%sTYPE?.rom", kGreetingPackPrefix);
        return _HttpFileNameCompare(name, mask);
    case 41: case 42: case 43:
        return single_greeting_name(n) ? 1 : 0;
    default:
        return 1;
    }
}

int _HttpFileNameCompare(const char* name, const char* mask) {
    if (name == nullptr || mask == nullptr || *mask == '\0') {
        web_trace("file compare error 2\r\n");
        return 0;
    }
    // Keeps name[i] inside the string for every mask index below. A "*" counts as a character
    // here: "ab*" matches "abc" but not "ab".
    if (std::strlen(name) < std::strlen(mask)) {
        web_trace("file compare error 3\r\n");
        return 0;
    }
    for (std::size_t i = 0; mask[i] != '\0'; ++i) {
        if (mask[i] == '*') return 1;
        if (mask[i] == '?') continue;
        if (std::toupper(static_cast<unsigned char>(mask[i])) != std::toupper(static_cast<unsigned char>(name[i])))
            return 0;
    }
    return 1;
}

int _HttpFileFind(const char* dir, const char* mask, std::string* out) {
    if (dir == nullptr || mask == nullptr) return 0;
    const std::string host = platform::map_path(dir);
    DIR* d = opendir(host.c_str());
    if (d == nullptr) return 0;
    int found = 0;
    while (dirent* e = readdir(d)) {
        struct stat st{};
        if (stat((host + "/" + e->d_name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (_HttpFileNameCompare(e->d_name, mask)) {
            *out = e->d_name;
            found = 1;
            break;
        }
    }
    closedir(d);
    return found;
}

int _HttpMaskFileDelete(const char* mask) {
    std::string name;
    while (_HttpFileFind("/home", mask, &name)) {
        // A file that stays would be found again by the next search, so a failed removal must end
        // the loop.
        if (VmFileRemove(("/home/" + name).c_str()) != 0) break;
    }
    return 1;
}
