// Reading a request head and checking the requested name: pure functions the server and the
// fuzz target share.
#pragma once

#include <string>

#include "web/http_server.h"

namespace web {

enum class HeadKind {
    kWait,       // nothing decodable yet and the request line has not ended: receive more
    kUndecodable,
    kGet,        // name holds the requested file
    kGetWithoutName,
    kPost,
    kUnknown,
};
struct RequestHead {
    HeadKind kind = HeadKind::kWait;
    std::string name;  // path without its one leading "/"; the default page for "/"
};
// head is the NUL-terminated text received so far.
RequestHead read_request_head(const char* head);

enum class NameVerdict { kOk, kTooLong, kClimbsOut, kUnknownType };
// Checks a requested name and gives its file type. Names are plain text: no %-decoding.
NameVerdict check_request_name(const std::string& name, HttpFileType* type);

// "text/html" and so on.
const char* content_type(HttpFileType type);

}  // namespace web
