#include "web/form_post.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <initializer_list>
#include <vector>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "sys/app_services.h"
#include "web/download_manager.h"
#include "web/generated_pages.h"
#include "web/http_strings.h"
#include "web/multipart_reader.h"
#include "web/web_session.h"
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

constexpr int kDrainRead = 8192;
constexpr int kDrainReads = 2000;

// The connection behind a multipart post: its log-in, and the pieces of its file, which reach
// the upload callback only while this connection owns the download.
class SlotSink : public web::MultipartSink {
public:
    explicit SlotSink(HttpSocket* slot) : slot_(slot) {}
    bool authenticated() override { return _HttpCheckAuthentication(slot_) != 0; }
    int piece(MultipartInfo& info, int flags, const std::uint8_t* data, int length) override {
        if (slot_->upload_refused) return 0;
        if ((flags & kPieceFirst) && !slot_->bDownloading) {
            // The download manager sizes the file from this post's own length, whatever other
            // posts came since.
            g_iContentLength.store(static_cast<std::int32_t>(std::min<long>(slot_->content_length, INT32_MAX) - 15));
            // Holding the token stops call handling: a file too large for its form or for the
            // free space is refused before it is taken, without receiving the rest.
            const int refusal = web::upload_refusal(info.iUploadKind, info.iUploadNumber, slot_->content_length);
            if (refusal != 0) {
                web_trace("Http upload on socket %d refused: %ld bytes do not fit\r\n", slot_->iSocket,
                          slot_->content_length);
                refuse(refusal);
                return 0;
            }
            if (!download_token_take()) {
                // A second upload, or one during a TFTP or FTP download, must not feed the
                // staging buffer of the download that runs.
                web_trace("Http upload on socket %d refused: a download is running\r\n", slot_->iSocket);
                refuse(0);
                return 0;
            }
            slot_->bDownloading = true;
            slot_->token_taken_ms = web::mono_ms();
        }
        // Without the token no piece goes on, and the last one answers with the failure page.
        if (!slot_->bDownloading) return 0;
        return g_pfnFileUpload(info.iUploadKind, info.iUploadNumber, info.pchUploadFile, flags, data, length);
    }
private:
    void refuse(int result) {
        slot_->upload_refused = true;
        slot_->refused_result = result;
    }
    HttpSocket* slot_;
};

bool in_list(int n, std::initializer_list<int> list) {
    for (int x : list)
        if (x == n) return true;
    return false;
}

// Answers a finished upload by its result.
void answer_upload(HttpSocket* slot, MultipartInfo* info, int result) {
    switch (result) {
    case 1:
        web_trace("File Upload Success\r\n");
        info->acResultPage = upload_success_page(info->iUploadNumber);
        web_trace("_HttpNotifyPostVars\r\n");
        _HttpReceiveDummydata(slot->iSocket, slot->content_length - slot->body_received);
        _HttpNotifyPostVars(slot, &info->xVars.vars, info->acResultPage.c_str());
        web_trace("Send [upsuccess] on socket [%d] complete!\r\n", slot->iSocket);
        return;
    case 2:
        web_trace("File Upload Fail (not enough space in NF1 and NF2 or /home/http)\r\n");
        make_mem_fail_msg(slot);
        return;
    case 3:
        web_trace("File Upload Fail (not enough space in /home/http)\r\n");
        make_mem_fail_msg(slot);
        return;
    case 4:
        web_trace("File Upload Fail (wrong file format)\r\n");
        make_wrong_filfmt_msg(slot);
        return;
    case -1:
        web_trace("File Upload Fail (file name error)\r\n");
        if (info->iUploadNumber >= 11 && info->iUploadNumber <= 13)
            make_ind_pt_up_filename_fail(slot);
        else if (info->iUploadNumber >= 41 && info->iUploadNumber <= 43)
            make_ind_sg_up_filename_fail(slot);
        else
            make_pt_sg_up_filename_fail(slot);
        return;
    default:
        web_trace("File Upload Fail\r\n");
        make_upload_fail_msg(slot);
        return;
    }
}

// Runs the reader over what the slot's record holds and acts on its outcome.
void multipart_act(HttpSocket* slot) {
    MultipartInfo* info = slot->pxMultipartInfo;
    SlotSink sink(slot);
    const web::MultipartResult r = web::multipart_step(info, sink);
    if (slot->upload_refused) {
        // Answered at once: nothing more of the post is read.
        answer_upload(slot, info, slot->refused_result);
        multipart_release(slot);
        return;
    }
    if (r.outcome == web::MultipartOutcome::kUploadDone && slot->bDownloading) {
        // The download ended with its last piece: calls need not wait for the answer page.
        slot->bDownloading = false;
        download_token_give_back();
    }
    switch (r.outcome) {
    case web::MultipartOutcome::kWait:
        return;
    case web::MultipartOutcome::kClose:
        _HttpCloseSocket(slot);
        return;
    case web::MultipartOutcome::kStranger:
        // Not drained: a stranger's body could hold the server thread for minutes.
        _HttpRedirect(slot, g_chPasswordPage);
        multipart_release(slot);
        web_trace("Multipart POST on socket %d complete!\r\n", slot->iSocket);
        return;
    case web::MultipartOutcome::kVariables:
        _HttpNotifyPostVars(slot, &info->xVars.vars, info->acResultPage.empty() ? nullptr : info->acResultPage.c_str());
        multipart_release(slot);
        web_trace("Multipart POST on socket %d complete!\r\n", slot->iSocket);
        return;
    case web::MultipartOutcome::kUploadDone:
        answer_upload(slot, info, r.result);
        multipart_release(slot);
        return;
    }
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
            http_start_session(slot);
            // The expiry starts from the next check of this peer.
            _HttpCheckAuthentication(slot);
            web_trace("Http authenticated node %s\r\n", peer_text(slot).c_str());
            break;
        case kPostAuthFailed:
            web_trace("Http authentication fail! (%s NOT authenticated)\r\n", peer_text(slot).c_str());
            http_end_session();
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
    slot->pucData[static_cast<std::size_t>(slot->iDataLength)] = '\0';
    const char* head = slot->pucData.data();
    const char* cl = _HttpStrStrNoCase(head, "Content-Length:");
    if (cl == nullptr) return;
    const long n = std::strtol(cl + 15, nullptr, 10);
    g_iContentLength.store(static_cast<std::int32_t>(std::clamp<long>(n, INT32_MIN + 15L, INT32_MAX) - 15));
    slot->content_length = n;
    if (n <= 0) return;
    const bool multipart = _HttpStrStrNoCase(head, "multipart/form-data") != nullptr;
    const char* blank = std::strstr(head, "\r\n\r\n");
    if (blank == nullptr) {
        if (multipart) web_trace("Http multipart POST on socket %d waiting for additional header info\r\n", slot->iSocket);
        return;
    }
    // A form on another site must not make the browser of the peer that logged in post here.
    if (web::foreign_origin(head)) {
        web_trace("Http POST on socket %d refused: it comes from another site\r\n", slot->iSocket);
        _HttpCloseSocket(slot);
        return;
    }
    slot->session_cookie = web::head_cookie(head, web::kSessionCookie);
    const char* body = blank + 4;
    const long held = slot->iDataLength - (body - head);
    if (multipart) {
        web_trace("Http multipart POST received on socket %d\r\n", slot->iSocket);
        auto* info = new MultipartInfo;
        info->socket = slot->iSocket;
        if (!web::multipart_begin(info, head, body, static_cast<int>(held))) {
            web_trace("Error! Http multipart POST header recvd on socket %d does not contain a boundary value\r\n",
                      slot->iSocket);
            delete info;
            _HttpCloseSocket(slot);
            return;
        }
        slot->pxMultipartInfo = info;
        slot->vouched = _HttpCheckAuthentication(slot) != 0;
        slot->body_start_ms = web::mono_ms();
        slot->body_received = std::min(held, n);
        slot->pucData.clear();
        slot->iDataLength = 0;
        slot->iBufferSize = 0;
        // A small post may be whole already: nothing further would arrive to finish it.
        multipart_act(slot);
        return;
    }
    if (held < n) {
        web_trace("Http POST on socket %d waiting for additional data (%ld of %ld recvd)\r\n", slot->iSocket, held, n);
        return;
    }
    _HttpProcessPostVars(slot, std::string(body, static_cast<std::size_t>(n)));
}

void _HttpProcessMultipartPost(HttpSocket* slot) {
    // Several receives a pass while data waits: the upload holds the download token, and with
    // it every call, for as short a time as the link allows.
    for (long budget = kHttpPassReceiveBudget; budget > 0;) {
        MultipartInfo* info = slot->pxMultipartInfo;
        // Nothing beyond the announced length is read: the size checks rest on it.
        const long want = std::min<long>(kMultipartBuffer - info->iWriteLocation, slot->content_length - slot->body_received);
        const ssize_t n = want > 0 ? recv(slot->iSocket, info->buffer + info->iWriteLocation, static_cast<std::size_t>(want), 0)
                                   : 0;
        if (n == 0 || (n < 0 && (errno == ESHUTDOWN || errno == ECONNRESET))) {
            web_trace("Socket closed by peer\r\n");
            _HttpCloseSocket(slot);
            return;
        }
        if (n < 0) return;
        budget -= n;
        slot->body_received += n;
        info->iWriteLocation += static_cast<int>(n);
        info->buffer[info->iWriteLocation] = '\0';
        slot->dwIdleExpiry = web::wall_seconds() + kHttpIdleSeconds;
        multipart_act(slot);
        if (slot->pxMultipartInfo == nullptr || slot->hssState != HTTPSOCKETSTATE_RECEIVING) return;
        if (slot->body_received >= slot->content_length) {
            web_trace("Http POST on socket %d ended before its closing boundary\r\n", slot->iSocket);
            _HttpCloseSocket(slot);
            return;
        }
    }
}

void multipart_release(HttpSocket* slot) {
    delete slot->pxMultipartInfo;
    slot->pxMultipartInfo = nullptr;
}

int _HttpReceiveDummydata(int sock, long limit) {
    std::vector<char> sink(kDrainRead);
    // Only what waits now and belongs to the post: a peer that keeps sending must not hold the
    // server thread.
    for (int reads = 0; reads <= kDrainReads && limit > 0; ++reads) {
        pollfd p{sock, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return 1;
        const ssize_t n = ::recv(sock, sink.data(), static_cast<std::size_t>(std::min<long>(limit, kDrainRead)), 0);
        if (n <= 0) return 1;
        limit -= n;
    }
    if (limit <= 0) return 1;
    web_trace("dummy data count execss\r\n");
    return 0;
}

const char* upload_success_page(int number) {
    return in_list(number, {1, 2, 3, 11, 12, 13, 31, 32, 33, 41, 42, 43}) ? "upsuccess_no_reset.htm" : "upsuccess.htm";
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
