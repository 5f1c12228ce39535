// mkimage: builds what the board's installer reads, on host paths.
//
//   mkimage pack OUT DIR [--prompt]
//       every file of DIR into a simple pack (a web pack, or with --prompt a prompt pack)
//   mkimage container OUT ENTRY... [--temp DIR]
//       a merged-file container; each ENTRY is TYPE=PATH followed by its options:
//         --gzip             compress PATH into the entry (its length goes into the name)
//         --version XXXX     the four version characters (web packs: QJ62TXXXX.rom)
//         --name NAME        the name field (types 6 and 7 take PATH's last component)
//         --block MAJ,MIN    type 7: a block device node;  --char MAJ,MIN: a character one
//   mkimage webimage OUT DIR VERSION
//       DIR as a web pack inside a container of one type-4 entry
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "sys/logger.h"
#include "web/image_writer.h"
#include "web/packs.h"

namespace {

namespace fs = std::filesystem;

int usage() {
    std::fprintf(stderr,
                 "usage: mkimage pack OUT DIR [--prompt]\n"
                 "       mkimage container OUT TYPE=PATH [--gzip] [--version XXXX] [--name NAME]\n"
                 "                             [--block MAJ,MIN] [--char MAJ,MIN] ... [--temp DIR]\n"
                 "       mkimage webimage OUT DIR VERSION\n");
    return 2;
}

// The writer logs through the board's logger; here it goes to standard error.
int to_stderr(int, const char* text, int len) { return static_cast<int>(std::fwrite(text, 1, static_cast<std::size_t>(len), stderr)); }

struct Scratch {
    fs::path dir;
    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "mkimage-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::exit(1);
        dir = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Writes a gzip stream of source under dir with the same last component; its uncompressed size.
bool gzip_to(const std::string& source, const fs::path& out, std::uint32_t* size) {
    std::ifstream in(source, std::ios::binary);
    if (!in) return false;
    const std::string data((std::istreambuf_iterator<char>(in)), {});
    gzFile gz = gzopen(out.c_str(), "wb9");
    if (gz == nullptr) return false;
    const bool ok = data.empty() || gzwrite(gz, data.data(), static_cast<unsigned>(data.size())) == static_cast<int>(data.size());
    if (gzclose(gz) != Z_OK || !ok) return false;
    *size = static_cast<std::uint32_t>(data.size());
    return true;
}

bool parse_pair(const char* text, std::uint8_t* a, std::uint8_t* b) {
    unsigned x = 0, y = 0;
    if (std::sscanf(text, "%u,%u", &x, &y) != 2 || x > 255 || y > 255) return false;
    *a = static_cast<std::uint8_t>(x);
    *b = static_cast<std::uint8_t>(y);
    return true;
}

int container(int argc, char** argv, int at) {
    const std::string out = argv[at++];
    std::vector<web::MergeFileSource> sources;
    std::vector<bool> gzip;
    std::string temp;
    Scratch scratch;
    for (; at < argc; ++at) {
        const std::string a = argv[at];
        const bool has_value = at + 1 < argc;
        if (a == "--temp" && has_value) {
            temp = argv[++at];
        } else if (a.rfind("--", 0) != 0 && a.find('=') != std::string::npos) {
            web::MergeFileSource s;
            s.type = static_cast<std::uint16_t>(std::atoi(a.substr(0, a.find('=')).c_str()));
            s.path = a.substr(a.find('=') + 1);
            sources.push_back(s);
            gzip.push_back(false);
        } else if (sources.empty()) {
            return usage();
        } else if (a == "--gzip") {
            gzip.back() = true;
        } else if (a == "--version" && has_value && std::strlen(argv[at + 1]) == 4) {
            std::memcpy(sources.back().version.data(), argv[++at], 4);
        } else if (a == "--name" && has_value && std::strlen(argv[at + 1]) <= web::kEntryNameSize) {
            const char* name = argv[++at];
            std::memcpy(sources.back().name.data(), name, std::strlen(name));
        } else if ((a == "--block" || a == "--char") && has_value) {
            const std::size_t at_byte = a == "--block" ? 16 : 18;
            auto& n = sources.back().name;
            if (!parse_pair(argv[++at], &n[at_byte], &n[at_byte + 1])) return usage();
        } else {
            return usage();
        }
    }
    if (sources.empty()) return usage();
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (!gzip[i]) continue;
        auto& s = sources[i];
        if (s.type == web::kEntryModule && (s.name[16] != 0 || s.name[18] != 0)) {
            // Both would live in name bytes 16 to 19.
            std::fprintf(stderr, "mkimage: a compressed module cannot carry device nodes\n");
            return 1;
        }
        const fs::path dir = scratch.dir / std::to_string(i);
        fs::create_directories(dir);
        const fs::path packed = dir / fs::path(s.path).filename();
        std::uint32_t size = 0;
        if (!gzip_to(s.path, packed, &size)) {
            std::fprintf(stderr, "mkimage: cannot compress %s\n", s.path.c_str());
            return 1;
        }
        s.path = packed.string();
        s.compression = web::kCompressionGzip;
        bytes::put_be32(s.name, web::kEntryNameOverlay, size);
    }
    if (web::write_container(sources, out, temp.empty() ? scratch.dir.string() : temp) != 1) {
        std::fprintf(stderr, "mkimage: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    install_log_lines({to_stderr, nullptr, nullptr, nullptr});
    if (argc < 3) return usage();
    const std::string mode = argv[1];
    if (mode == "pack" && (argc == 4 || (argc == 5 && std::strcmp(argv[4], "--prompt") == 0))) {
        return web::write_pack(argv[3], argv[2], argc == 5 ? web::kPromptPack : web::kWebPack) == 1 ? 0 : 1;
    }
    if (mode == "container" && argc >= 4) return container(argc, argv, 2);
    if (mode == "webimage" && argc == 5 && std::strlen(argv[4]) == 4) {
        Scratch scratch;
        const std::string pack = (scratch.dir / "web.pack").string();
        if (web::write_pack(argv[3], pack, web::kWebPack) != 1) return 1;
        web::MergeFileSource s;
        s.type = web::kEntryWebPack;
        s.path = pack;
        std::memcpy(s.version.data(), argv[4], 4);
        return web::write_container(std::span(&s, 1), argv[2], scratch.dir.string()) == 1 ? 0 : 1;
    }
    return usage();
}
