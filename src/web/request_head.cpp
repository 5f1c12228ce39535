#include "web/request_head.h"

#include <strings.h>

#include <cstring>

#include "web/http_strings.h"

namespace web {
namespace {

bool line_ended(const char* head) { return std::strpbrk(head, "\r\n") != nullptr; }

struct TypeEntry {
    const char* extension;
    HttpFileType type;
    const char* content_type;
};
// Compared on the extension's first three characters ("JS" on two), in this order.
const TypeEntry kTypes[] = {
    {"HTM", kFileHtm, "text/html"},  {"GIF", kFileGif, "image/gif"},
    {"JPG", kFileJpg, "image/jpeg"}, {"PNG", kFilePng, "image/png"},
    {"JS", kFileJs, "application/x-javascript"}, {"CSS", kFileCss, "text/css"},
    {"WAV", kFileWav, "audio/wave"}, {"ROM", kFileRom, "xxx"},
};

}  // namespace

RequestHead read_request_head(const char* head) {
    RequestHead r;
    const char* start = nullptr;
    const int len = _HttpGetToken(head, 1, &start);
    if (len < 0) {
        // A request line split over several segments is waited for; the head limit and the
        // idle time-out end a peer that never finishes it.
        r.kind = line_ended(head) ? HeadKind::kUndecodable : HeadKind::kWait;
        return r;
    }
    if (strncasecmp(head, "GET ", 4) == 0) {
        const char* path = nullptr;
        const int plen = _HttpGetToken(head, 2, &path);
        if (plen < 0) {
            r.kind = line_ended(head + 4) ? HeadKind::kGetWithoutName : HeadKind::kWait;
            return r;
        }
        std::string name(path, static_cast<std::size_t>(plen));
        // The path token ends at a blank or "?"; a line end inside it ends it too.
        const std::size_t eol = name.find_first_of("\r\n");
        if (eol != std::string::npos) name.resize(eol);
        if (!name.empty() && name[0] == '/') name.erase(0, 1);
        r.name = name.empty() ? g_chDefaultPage : name;
        r.kind = HeadKind::kGet;
        return r;
    }
    if (strncasecmp(head, "POST ", 5) == 0) {
        r.kind = HeadKind::kPost;
        return r;
    }
    r.kind = HeadKind::kUnknown;
    return r;
}

NameVerdict check_request_name(const std::string& name, HttpFileType* type) {
    if (name.size() > static_cast<std::size_t>(kHttpMaxName)) return NameVerdict::kTooLong;
    // A ".." component would lead out of the web root or the greeting store.
    std::size_t from = 0;
    while (from <= name.size()) {
        std::size_t slash = name.find_first_of("/\\", from);
        if (slash == std::string::npos) slash = name.size();
        if (name.compare(from, slash - from, "..") == 0) return NameVerdict::kClimbsOut;
        from = slash + 1;
    }
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return NameVerdict::kUnknownType;
    const char* ext = name.c_str() + dot + 1;
    for (const TypeEntry& t : kTypes) {
        if (strncasecmp(ext, t.extension, std::strlen(t.extension)) == 0) {
            *type = t.type;
            return NameVerdict::kOk;
        }
    }
    return NameVerdict::kUnknownType;
}

const char* content_type(HttpFileType type) {
    for (const TypeEntry& t : kTypes)
        if (t.type == type) return t.content_type;
    return "text/html";
}

}  // namespace web
