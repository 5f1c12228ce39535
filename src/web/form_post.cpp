#include "web/form_post.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "web/http_strings.h"
#include "web/web_trace.h"

namespace {

bool secret(const char* name) { return std::strcmp(name, "NEWPASSWORD") == 0 || std::strcmp(name, ".PASSWORD") == 0; }

std::string peer_text(HttpSocket* slot) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    char text[INET_ADDRSTRLEN] = "?";
    if (getpeername(slot->iSocket, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return text;
}

std::uint32_t peer_address(HttpSocket* slot) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(slot->iSocket, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return 0;
    return ntohl(peer.sin_addr.s_addr);
}

void _HttpProcessPostVars(HttpSocket* slot, const std::string& body) {
    web::FormVars form;
    web::parse_form_body(body, _HttpCheckAuthentication(slot) != 0, &form);
    if (!g_pfnPost) {
        _HttpRedirect(slot, "/");
        return;
    }
    _HttpNotifyPostVars(slot, &form.vars, nullptr);
}

}  // namespace

void _HttpNotifyPostVars(HttpSocket* slot, PostVars* vars, const char* page) {
    if (page != nullptr) {
        std::snprintf(vars->redirect, sizeof vars->redirect, "%s", page);
    } else if (vars->count > 0) {
        switch (g_pfnPost(slot, vars)) {
        case kPostAuthenticated:
            g_dwAuthenticatedNode = peer_address(slot);
            // The expiry starts from the next check of this peer.
            _HttpCheckAuthentication(slot);
            web_trace("Http authenticated node %s\r\n", peer_text(slot).c_str());
            break;
        case kPostAuthFailed:
            web_trace("Http authentication fail! (%s NOT authenticated)\r\n", peer_text(slot).c_str());
            g_dwAuthenticatedNode = 0;
            break;
        case kPostAuthOn:
            web_trace("Http authentication on\r\n");
            g_bAuthenticationOn = 1;
            break;
        case kPostAuthOff:
            web_trace("Http authentication off\r\n");
            g_bAuthenticationOn = 0;
            break;
        case kPostPagePrepared:
            slot->pucData.clear();
            slot->iDataLength = 0;
            slot->eFileType = kFileHtm;
            slot->bRawDataSend = false;
            slot->bHeaderSent = false;
            slot->bSubstitute = true;
            slot->peer_authenticated = _HttpCheckAuthentication(slot) != 0;
            slot->hssState = HTTPSOCKETSTATE_SENDING;
            return;
        default:
            break;
        }
    }
    _HttpRedirect(slot, vars->redirect[0] ? vars->redirect : "/");
}

void _HttpProcessPost(HttpSocket* slot) {
    const char* head = slot->pucData.data();
    const char* cl = _HttpStrStrNoCase(head, "Content-Length:");
    if (cl == nullptr) return;
    const long n = std::strtol(cl + 15, nullptr, 10);
    g_iContentLength.store(static_cast<std::int32_t>(n - 15));
    if (n <= 0) return;
    if (_HttpStrStrNoCase(head, "multipart/form-data") != nullptr) {
        // File uploads are not taken by this server yet.
        web_trace("Error! Http unknown request %s\r\n", "multipart/form-data");
        _HttpCloseSocket(slot);
        return;
    }
    const char* blank = std::strstr(head, "\r\n\r\n");
    const std::size_t gap = 4;
    if (blank == nullptr) return;
    const char* body = blank + gap;
    const long held = slot->iDataLength - (body - head);
    if (held < n) {
        web_trace("Http POST on socket %d waiting for additional data (%ld of %ld recvd)\r\n", slot->iSocket, held, n);
        return;
    }
    _HttpProcessPostVars(slot, std::string(body, static_cast<std::size_t>(n)));
}

namespace web {

void FormVars::add(std::string name, std::string value) {
    texts.push_back(std::move(name));
    char* n = texts.back().data();
    texts.push_back(std::move(value));
    vars.pairs[vars.count++] = {n, texts.back().data()};
}

void parse_form_body(const std::string& body, bool authenticated, FormVars* out) {
    std::size_t at = 0;
    for (int examined = 0; examined < kPostVarsMax && at <= body.size(); ++examined) {
        const std::size_t eq = body.find('=', at);
        if (eq == std::string::npos) break;
        std::size_t amp = body.find('&', eq + 1);
        if (amp == std::string::npos) amp = body.size();
        std::string name = body.substr(at, eq - at);
        std::string value = body.substr(eq + 1, amp - eq - 1);
        at = amp + 1;
        if (!authenticated && name.compare(0, 1, ".") != 0) {
            web_trace("Http POST var [%s]=[%s] skipped - not authenticated\r\n", name.c_str(),
                      secret(name.c_str()) ? "" : value.c_str());
            continue;
        }
        _HttpDecodeString(value.data());
        value.resize(std::strlen(value.c_str()));
        out->add(std::move(name), std::move(value));
    }
}

}  // namespace web
