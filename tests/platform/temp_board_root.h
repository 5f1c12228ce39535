// A fresh board root for one test: a mkdtemp directory under $TMPDIR, provisioned, set as the
// process's root, removed afterwards. Parallel-safe: every test gets its own directory.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/journal.h"
#include "platform/provision.h"
#include "platform/root.h"

namespace testing_support {

class TempBoardRoot {
public:
    explicit TempBoardRoot(bool provision = true) {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vmboard-test-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr) std::abort();
        dir_ = buf.data();
        platform::set_root(dir_);
        std::filesystem::create_directories(dir_ / "sim");
        if (provision) {
            std::string error;
            if (!platform::provision_root(&error)) std::abort();
        }
    }
    ~TempBoardRoot() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TempBoardRoot(const TempBoardRoot&) = delete;
    TempBoardRoot& operator=(const TempBoardRoot&) = delete;

    const std::filesystem::path& dir() const { return dir_; }

    // The journal's lines, oldest first (the rotated older file too).
    std::vector<std::string> journal_lines() const { return platform::read_journal(dir_); }
    // Lines holding every one of the given fragments (e.g. "\"event\":\"boot\"").
    std::vector<std::string> journal_matching(std::initializer_list<std::string> parts) const {
        std::vector<std::string> out;
        for (const auto& line : journal_lines()) {
            bool all = true;
            for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
            if (all) out.push_back(line);
        }
        return out;
    }

    void write_file(const std::string& rel, const std::string& content) const {
        std::filesystem::path p = dir_ / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::trunc) << content;
    }
    // States the free space of the file system holding a board path in sim/board.conf (see
    // platform::shell_statfs); a negative kb drops the statement. Written whole and renamed
    // into place: the board may be reading it meanwhile.
    void set_free_kb(const std::string& board_path, long long kb) const {
        const std::string key = "free_kb:" + board_path;
        std::istringstream in(read_file("sim/board.conf"));
        std::string kept;
        for (std::string line; std::getline(in, line);) {
            const bool same_key = line.compare(0, key.size(), key) == 0 &&
                                  line.find_first_not_of(' ', key.size()) == line.find('=', key.size());
            if (!same_key) kept += line + "\n";
        }
        if (kb >= 0) kept += key + " = " + std::to_string(kb) + "\n";
        const std::filesystem::path path = dir_ / "sim" / "board.conf";
        std::ofstream(path.string() + ".new", std::ios::trunc) << kept;
        std::filesystem::rename(path.string() + ".new", path);
    }
    std::string read_file(const std::string& rel) const {
        std::ifstream in(dir_ / rel);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::filesystem::path dir_;
};

// Runs fn in a forked child and returns its wait status (for code that ends the process).
inline int run_in_child(const std::function<int()>& fn) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

}  // namespace testing_support
