// Form posts: the URL-encoded body of a POST, its variables handed to the post callback and
// the redirect that answers it.
#pragma once

#include "web/http_server.h"
#include "web/web_callbacks.h"

// Called after every receive of a POST head.
void _HttpProcessPost(HttpSocket* slot);
// Applies the post callback (or, with a page, only redirects there) and answers.
void _HttpNotifyPostVars(HttpSocket* slot, PostVars* vars, const char* page);
