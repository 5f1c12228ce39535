// Reading a multipart/form-data body as it arrives: its variables, and one uploaded file handed
// on in pieces. No sockets here: the server appends what it received and acts on the outcome,
// and the fuzz target drives the same reader.
#pragma once

#include <cstdint>
#include <string>

#include "web/form_post.h"

inline constexpr int kMultipartBuffer = 2000;
inline constexpr int kMultipartPiece = 1024;     // bytes of a middle piece
inline constexpr int kMultipartMaxBoundary = 70;  // the multipart standard's limit
inline constexpr int kBoundarySize = 80;

// Flags of a file piece.
inline constexpr int kPieceFirst = 1;
inline constexpr int kPieceLast = 2;

// Upload kinds.
inline constexpr int kUploadImage = 0;
inline constexpr int kUploadVoice = 1;  // the post carried "VSFPT_UPLOAD"

struct MultipartInfo {
    char acBoundary[kBoundarySize] = "";  // "--" and the boundary value
    std::uint8_t ucChunkFlags = 0;
    int iWriteLocation = 0;  // bytes held in buffer
    web::FormVars xVars;
    const char* pchUploadFile = nullptr;  // the file variable's value while its data arrives
    std::string acResultPage;
    int iUploadKind = kUploadImage;
    int iUploadNumber = 0;
    char buffer[kMultipartBuffer + 1] = {};  // always NUL-terminated behind the bytes held
    int socket = -1;                         // for the traces
};

namespace web {

// What the reader needs of its connection.
class MultipartSink {
public:
    virtual ~MultipartSink() = default;
    // The peer may post more than "."-variables.
    virtual bool authenticated() = 0;
    // One piece of the uploaded file; the upload result (looked at for the last piece only).
    virtual int piece(MultipartInfo& info, int flags, const std::uint8_t* data, int length) = 0;
};

enum class MultipartOutcome {
    kWait,        // more data is needed
    kClose,       // a part header that does not fit the buffer
    kStranger,    // a peer that has not logged in: nothing of the post is applied
    kVariables,   // the closing boundary after variables only: xVars holds them
    kUploadDone,  // the last piece went out; result holds its upload result
};
struct MultipartResult {
    MultipartOutcome outcome = MultipartOutcome::kWait;
    int result = 0;
};

// Sets up the record from a complete POST head (NUL-terminated) and the body bytes held after
// it; false when the head has no boundary value or one longer than the standard allows.
bool multipart_begin(MultipartInfo* info, const char* head, const char* body, int body_length);
// Acts on the bytes held (after the server appended a receive behind iWriteLocation).
MultipartResult multipart_step(MultipartInfo* info, MultipartSink& sink);
// The position of the first "\r\n" directly followed by the boundary, or null.
const char* _HttpFindMultipartBoundary(const char* buffer, int size, const char* boundary);

}  // namespace web
