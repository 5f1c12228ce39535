// Form posts: the URL-encoded body of a POST, its variables handed to the post callback and
// the redirect that answers it.
#pragma once

#include <deque>
#include <string>

#include "web/http_server.h"
#include "web/web_callbacks.h"

// Called after every receive of a POST head.
void _HttpProcessPost(HttpSocket* slot);
// Applies the post callback (or, with a page, only redirects there) and answers.
void _HttpNotifyPostVars(HttpSocket* slot, PostVars* vars, const char* page);
// One receive step of a multipart post (while the slot holds its record).
void _HttpProcessMultipartPost(HttpSocket* slot);
// Releases the slot's multipart record.
void multipart_release(HttpSocket* slot);
// Reads and discards what the socket holds now, at most limit bytes; 1 when nothing more waits
// (or the limit was reached), 0 when it gave up.
int _HttpReceiveDummydata(int sock, long limit);
// The page a successful upload of that number redirects to.
const char* upload_success_page(int number);

namespace web {

// The variables of one post and the text they point into.
struct FormVars {
    PostVars vars{};
    std::deque<std::string> texts;
    void add(std::string name, std::string value);
};
// Parses a URL-encoded body: at most 50 name=value pieces (skipped ones count); a peer that
// has not logged in keeps only names beginning with "."; values are decoded, names are not.
void parse_form_body(const std::string& body, bool authenticated, FormVars* out);

}  // namespace web
