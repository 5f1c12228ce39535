// Fuzzes the WAV header check of the single prompt and greeting imports: any bytes as the
// start of an uploaded file, through the reader alone and through GetDataPoint on a file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "web/voice_import.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto w = web::read_wav_header(std::span(data, size));
    if (w && w->format != web::kWavFormatALaw && w->format != web::kWavFormatMuLaw) std::abort();
    if (w && size < static_cast<std::size_t>(web::kWavDataOffset)) std::abort();
    const int fd = ::memfd_create("wav", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    std::uint32_t length = 0;
    std::uint16_t format = 0;
    const int at = GetDataPoint(fd, &length, &format);
    // The file and the bytes must be judged alike.
    if ((at == web::kWavDataOffset) != w.has_value()) std::abort();
    if (w && (length != w->data_length || format != w->format)) std::abort();
    ::close(fd);
    return 0;
}
