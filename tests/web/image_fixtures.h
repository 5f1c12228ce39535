// The installer's test images, written once per test program by the independent script
// fixtures/make_images.py, and a board root to install them into.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/temp_board_root.h"
#include "sys/log_capture.h"

namespace webtest {

// The function-local static makes the script run on the first call and hands the same directory to
// later ones. A failure aborts the program, since no image test could give a meaningful result
// without the images.
inline const std::filesystem::path& image_dir() {
    static const std::filesystem::path dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vmboard-images-XXXXXX";
        // mkdtemp replaces the six X characters in place, so from here on tmpl holds the real
        // name.
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        const std::string cmd = "python3 " + std::string(TEST_FIXTURES_DIR) + "/make_images.py " + tmpl;
        if (std::system(cmd.c_str()) != 0) std::abort();
        std::atexit([] { std::filesystem::remove_all(image_dir()); });
        return std::filesystem::path(tmpl);
    }();
    return dir;
}

// A file that cannot be opened reads as an empty string, so a test has to use exists() to tell a
// missing file from an empty one.
inline std::string read_host(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string image(const std::string& name) {
    const auto p = image_dir() / name;
    if (!std::filesystem::exists(p)) ADD_FAILURE() << "no image " << name;
    return read_host(p);
}

// The pattern the script fills data with.
inline std::string pattern(std::size_t n, int seed) {
    std::string s(n, '\0');
    // With seed 3 the bytes run 3, 10, 17 and so on, and repeat every 256. The script must use the
    // same formula.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed)) & 0xFF);
    return s;
}

class BoardRootTest : public ::testing::Test {
protected:
    bool exists(const std::string& board_path) const { return std::filesystem::exists(host(board_path)); }
    std::string content(const std::string& board_path) const { return read_host(host(board_path)); }
    // The leading slash has to go, because joining an absolute path would discard the root
    // directory. Board paths must therefore begin with one.
    std::filesystem::path host(const std::string& board_path) const { return root_.dir() / board_path.substr(1); }
    // Places an image at a board path.
    void place(const std::string& image_name, const std::string& board_path) const {
        std::filesystem::copy_file(image_dir() / image_name, host(board_path),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // Keeps all text taken so far in seen_, so messages can be checked in any order. A message
    // from an earlier step also satisfies a later check.
    bool logged(const std::string& fragment) {
        for (const auto& t : log_.take()) {
            seen_ += t;
        }
        return seen_.find(fragment) != std::string::npos;
    }

    testing_support::TempBoardRoot root_;
    test::LogCapture log_;
    std::string seen_;
};

}  // namespace webtest
