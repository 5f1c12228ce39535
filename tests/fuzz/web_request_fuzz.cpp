// The web server's request reader: the head as it arrives from a peer, the name it asks for,
// and the form-value decoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "web/form_post.h"
#include "web/http_strings.h"
#include "web/request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string head(reinterpret_cast<const char*>(data), size);
    head = head.c_str();  // the server holds the head NUL-terminated
    const web::RequestHead r = web::read_request_head(head.c_str());
    if (r.kind == web::HeadKind::kGet) {
        if (r.name.empty()) std::abort();
        HttpFileType type = kFileHtm;
        if (web::check_request_name(r.name, &type) == web::NameVerdict::kOk) {
            if (r.name.size() > static_cast<std::size_t>(kHttpMaxName)) std::abort();
            if (r.name == ".." || r.name.starts_with("../") || r.name.find("/../") != std::string::npos) std::abort();
        }
    }
    for (int n = 1; n <= 4; ++n) {
        const char* start = nullptr;
        const int len = _HttpGetToken(head.c_str(), n, &start);
        if (len >= 0 && (start < head.c_str() || start + len > head.c_str() + head.size())) std::abort();
    }
    _HttpStrStrNoCase(head.c_str(), "Content-Length:");
    std::string value = head;
    _HttpDecodeString(value.data());
    if (std::strlen(value.c_str()) > head.size()) std::abort();
    // The body of a form post, as a stranger and as the peer that logged in.
    for (bool authenticated : {false, true}) {
        web::FormVars form;
        web::parse_form_body(head, authenticated, &form);
        if (form.vars.count > kPostVarsMax) std::abort();
        for (int i = 0; i < form.vars.count; ++i)
            if (!authenticated && form.vars.pairs[i].name[0] != '.') std::abort();
    }
    return 0;
}
