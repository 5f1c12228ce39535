/*
 * Parses a multipart form body bit by bit in one fixed buffer. multipart_begin stores the boundary
 * and the first body bytes; multipart_step then works through the iWriteLocation bytes present and
 * answers kWait when it needs more. Variables are stored only once their whole value is in the
 * buffer, while file data goes to the sink in pieces. A non-null pchUploadFile is the state kept
 * between calls that says the buffer's front is file data.
 */
#include "web/multipart_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "web/http_strings.h"
#include "web/web_trace.h"

namespace web {
namespace {

constexpr char kDisposition[] = "Content-Disposition: form-data; name=";

// The trace shows the values of these names as empty; they are stored like any other.
bool secret(const std::string& name) { return name == "NEWPASSWORD" || name == ".PASSWORD"; }

// Searches [from, to) of a NUL-free region for text; null when absent.
const char* find_in(const char* from, const char* to, const char* text) {
    const std::size_t n = std::strlen(text);
    for (const char* p = from; p + n <= to; ++p)
        if (std::memcmp(p, text, n) == 0) return p;
    return nullptr;
}

// Case-blind search of [from, to).
const char* find_in_no_case(const char* from, const char* to, const char* text) {
    const std::size_t n = std::strlen(text);
    for (const char* p = from; p + n <= to; ++p) {
        std::size_t i = 0;
        while (i < n && std::toupper(static_cast<unsigned char>(p[i])) == std::toupper(static_cast<unsigned char>(text[i])))
            ++i;
        if (i == n) return p;
    }
    return nullptr;
}

// The text between the quote after `at` and the next quote before `end`; false without both.
bool quoted(const char* at, const char* end, std::string* out) {
    // The caller must keep at no later than end, as the difference becomes an unsigned size.
    const char* open = static_cast<const char*>(std::memchr(at, '"', static_cast<std::size_t>(end - at)));
    if (open == nullptr) return false;
    const char* close = static_cast<const char*>(std::memchr(open + 1, '"', static_cast<std::size_t>(end - open - 1)));
    if (close == nullptr) return false;
    out->assign(open + 1, close);
    return true;
}

// Drops n bytes from the front; everything behind the kept bytes is zero.
void consume(MultipartInfo* info, int n) {
    // n may be at most iWriteLocation. Pointers into the buffer no longer match their text after
    // this, so multipart_step computes its own anew on each round.
    std::memmove(info->buffer, info->buffer + n, static_cast<std::size_t>(info->iWriteLocation - n));
    info->iWriteLocation -= n;
    std::memset(info->buffer + info->iWriteLocation, 0, static_cast<std::size_t>(kMultipartBuffer + 1 - info->iWriteLocation));
}

void store(MultipartInfo* info, const std::string& name, const std::string& value) {
    web_trace("Http multipart POST var %d [%s]=[%s]\r\n", info->xVars.vars.count, name.c_str(),
              secret(name) ? "" : value.c_str());
    // Handled before the limit check, so the upload kind and number are set even when the record
    // is full. A value that is not a number gives 0.
    if (name == "VSFPT_UPLOAD") {
        web_trace("########## [%s][%s][%s][%s] ##########\r\n", name.c_str(), value.c_str(), "", "");
        info->iUploadKind = kUploadVoice;
        info->iUploadNumber = std::atoi(value.c_str());
    }
    // The record holds 50; further variables are dropped.
    if (info->xVars.vars.count >= kPostVarsMax) return;
    info->xVars.add(name, value);
}

}  // namespace

const char* _HttpFindMultipartBoundary(const char* buffer, int size, const char* boundary) {
    const int n = static_cast<int>(std::strlen(boundary));
    // The whole line must lie within size: for "--abc" a match needs 7 bytes, so a boundary cut
    // off at the end is not found until the rest is there. The result points at the CR, which
    // keeps the line end out of the data before it. The comparison is by length, so NUL bytes in
    // file data do no harm.
    for (int i = 0; i <= size - n - 2; ++i)
        if (buffer[i] == '\r' && buffer[i + 1] == '\n' && std::memcmp(buffer + i + 2, boundary, static_cast<std::size_t>(n)) == 0)
            return buffer + i;
    return nullptr;
}

bool multipart_begin(MultipartInfo* info, const char* head, const char* body, int body_length) {
    const char* b = _HttpStrStrNoCase(head, "boundary=");
    if (b == nullptr) return false;
    b += 9;
    std::size_t n = 0;
    while (b[n] != '\0' && b[n] != ' ' && b[n] != '\t' && b[n] != '\r' && b[n] != '\n' && b[n] != ';') ++n;
    // A quoted value is the text inside its quotes.
    if (n >= 2 && b[0] == '"' && b[n - 1] == '"') {
        ++b;
        n -= 2;
    }
    if (n == 0 || n > static_cast<std::size_t>(kMultipartMaxBoundary)) return false;
    // Boundary lines in the body carry two dashes before the header's value, so abc is kept as
    // --abc and the searches need no special case.
    std::memcpy(info->acBoundary, "--", 2);
    std::memcpy(info->acBoundary + 2, b, n);
    info->acBoundary[n + 2] = '\0';
    // The body is kept behind the line end of the blank line, so that its first boundary is a
    // boundary line like every other.
    const int keep = std::min(body_length, kMultipartBuffer - 2);
    info->buffer[0] = '\r';
    info->buffer[1] = '\n';
    // Only kMultipartBuffer - 2 body bytes fit behind the added line end; any beyond that are not
    // taken over.
    std::memcpy(info->buffer + 2, body, static_cast<std::size_t>(std::max(keep, 0)));
    info->iWriteLocation = 2 + std::max(keep, 0);
    return true;
}

MultipartResult multipart_step(MultipartInfo* info, MultipartSink& sink) {
    const std::string boundary = info->acBoundary;
    const int line = static_cast<int>(boundary.size()) + 2;  // "\r\n" and the boundary
    for (;;) {
        char* const buf = info->buffer;
        const char* end = buf + info->iWriteLocation;
        const char* at = _HttpFindMultipartBoundary(buf, info->iWriteLocation, boundary.c_str());
        if (at == nullptr) break;
        if (info->pchUploadFile != nullptr) {
            // A file that fits into one piece still has kPieceFirst set, so the sink sees both
            // flags at once. The length is 0 when the boundary follows directly.
            info->ucChunkFlags |= kPieceLast;
            const int result = sink.piece(*info, info->ucChunkFlags, reinterpret_cast<const std::uint8_t*>(buf),
                                          static_cast<int>(at - buf));
            // The piece stays in the buffer. With the pointer null, a further step would drop
            // those bytes as lying before a boundary and go on with the next part.
            info->pchUploadFile = nullptr;
            web_trace("Multipart file POST on socket %d complete\r\n", info->socket);
            return {MultipartOutcome::kUploadDone, result};
        }
        // A part header, or the closing boundary, at the front.
        if (at != buf) {
            // Bytes before a boundary line that belong to no part (a preamble): skipped.
            consume(info, static_cast<int>(at - buf));
            continue;
        }
        // The two bytes behind the boundary tell the closing line, which ends in "--", from the
        // start of a part.
        if (info->iWriteLocation < line + 2) break;
        if (buf[line] == '-' && buf[line + 1] == '-') return {MultipartOutcome::kVariables, 0};
        // Starts at the line end of the boundary line itself, so a part without header lines also
        // has its blank line found.
        const char* header = buf + line;
        const char* blank = find_in(header, end, "\r\n\r\n");
        const char* disp = blank ? find_in_no_case(header, blank, kDisposition) : nullptr;
        if (blank == nullptr || disp == nullptr) {
            if (blank != nullptr) {
                // A part without a form-data name: nothing to keep, go to the next boundary.
                const char* next = _HttpFindMultipartBoundary(blank, static_cast<int>(end - blank), boundary.c_str());
                if (next == nullptr) break;
                consume(info, static_cast<int>(next - buf));
                continue;
            }
            web_trace("Waiting for multipart header description on socket %d\r\n", info->socket);
            break;
        }
        const char* data = blank + 4;
        const char* file = find_in_no_case(header, blank, "filename=");
        const char* value_end = nullptr;
        if (file == nullptr) {
            // Starts at the second line end of the blank line, so a boundary directly behind it is
            // found too. value_end is then blank + 2, before data at blank + 4, and the value
            // below becomes empty.
            value_end = _HttpFindMultipartBoundary(blank + 2, static_cast<int>(end - blank - 2), boundary.c_str());
            if (value_end == nullptr) {
                web_trace("Waiting for multipart variable value on socket %d\r\n", info->socket);
                break;
            }
        }
        // Checked for each named part once its header, and for a variable its value, is complete,
        // and before anything of it is stored or reaches the sink.
        if (!sink.authenticated()) {
            web_trace("_HttpCheckAuthentication(phsSocket) == FALSE\r\n");
            return {MultipartOutcome::kStranger, 0};
        }
        std::string name;
        const char* name_at = disp + std::strlen(kDisposition);
        // Ending the search at filename= keeps the file's quoted name from being taken as the
        // field name when that has no quotes.
        const char* name_end = file != nullptr && file > name_at ? file : blank;
        if (!quoted(name_at, name_end, &name)) name.clear();
        if (file != nullptr) {
            std::string file_name;
            if (!quoted(file + 9, blank, &file_name)) file_name.clear();
            const int before = info->xVars.vars.count;
            store(info, name, file_name);
            // pchUploadFile must outlive the local file_name, so it points at the stored copy, or
            // at one kept in texts when the full record dropped the variable.
            if (info->xVars.vars.count > before) {
                info->pchUploadFile = info->xVars.vars.pairs[before].value;
            } else {
                info->xVars.texts.push_back(file_name);
                info->pchUploadFile = info->xVars.texts.back().c_str();
            }
            info->ucChunkFlags = kPieceFirst;
            // Drops the header and blank line, so the buffer now starts with the file's first
            // byte.
            consume(info, static_cast<int>(data - buf));
            // The rest of a small file and its closing boundary may be here already.
            continue;
        }
        std::string value = value_end > data ? std::string(data, value_end) : std::string();
        store(info, name, value);
        web_trace("boundary founded[0x%08x][0x%08x]\r\n", 0u, static_cast<unsigned>(value_end - buf));
        // Only traces the further boundaries in the buffer; the parsing does not depend on it.
        for (const char* b = value_end + 1; tr3_Flag && b < end;) {
            b = _HttpFindMultipartBoundary(b, static_cast<int>(end - b), boundary.c_str());
            if (b == nullptr) break;
            web_trace("boundary end founded[%08x]\r\n", static_cast<unsigned>(b - buf));
            ++b;
        }
        // Leaves the next boundary line at the front, where the next round expects it.
        consume(info, static_cast<int>(value_end - buf));
    }
    // Reached when no further step is possible with the bytes present. If the buffer is full and
    // no file is open, a header or value can never be completed, hence kClose.
    if (info->iWriteLocation >= kMultipartBuffer) {
        if (info->pchUploadFile == nullptr) return {MultipartOutcome::kClose, 0};
        // Passes on only the front part and keeps the rest, since a boundary line may have begun
        // at the end. The bytes held back, kMultipartBuffer - kMultipartPiece, must cover a
        // boundary line less one byte, or the start of one would go out as file data. The sink's
        // result is used only for the last piece.
        sink.piece(*info, info->ucChunkFlags, reinterpret_cast<const std::uint8_t*>(info->buffer), kMultipartPiece);
        info->ucChunkFlags = 0;
        consume(info, kMultipartPiece);
    }
    return {MultipartOutcome::kWait, 0};
}

}  // namespace web
