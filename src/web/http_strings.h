// Text helpers of the web server: request tokens, a case-blind search and the decoding of
// form values.
#pragma once

// Length of the n-th token (n from 1) of text and its start in *start; -1 when there is no
// such token. Tokens are runs between blanks and "?"; a token counts only when a separator
// follows it (the end of the text does not close one).
int _HttpGetToken(const char* text, int n, const char** start);
// First occurrence of pattern in text, letters compared as upper case; null when none.
const char* _HttpStrStrNoCase(const char* text, const char* pattern);
// Decodes a form value in place: "+" is a blank, "%" and two characters the byte of those
// hexadecimal digits; a "%" with fewer than two characters after it ends the text there.
void _HttpDecodeString(char* text);
// p points at "%": the byte of the hexadecimal digits that follow (as far as they are digits).
int _HttpDecodeCharacter(const char* p);

#include <string>

namespace web {
// text with &, <, >, " and ' written as character references.
std::string html_escape(const char* text);
// A page name of the web root a form may send the peer to: letters, digits, "_", "-" and
// ".", not starting with "." (no path, no scheme, no query).
bool local_page_name(const char* text);
}  // namespace web
