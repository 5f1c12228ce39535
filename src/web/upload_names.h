// File names of uploads: the base name of a browser's file name, the names each upload
// number accepts, masks, and the removal of older images that match a mask.
#pragma once

#include <string>

// 1 when out received a non-empty base name holding a ".", else 0. The value ends at its
// first "\r\n"; the base name follows the last "\" or "/", without quote characters.
int _HttpGetFileName(const char* value, std::string* out);
// out = "/home/http/" + name.
void _HttpChangeFileName(std::string* out, const char* name, int number);
// 1 when upload number `number` accepts the name.
int _HttpCheckVsfFileName(const char* name, int number);
// "?" any one character, "*" the rest, anything else itself regardless of case; the name is
// at least as long as the mask; characters beyond the mask are not looked at.
int _HttpFileNameCompare(const char* name, const char* mask);
// The first file (not directory) of board directory dir matching the mask; 1, else 0.
int _HttpFileFind(const char* dir, const char* mask, std::string* out);
// Removes every file of /home matching the mask, until none matches or a removal fails; 1.
int _HttpMaskFileDelete(const char* mask);
