// A scripted FTP server that behaves as the call server's does where a stock server differs:
// it answers RETR with "150 <size>" before the data connection exists, takes the board's MAC
// as the first 12 bytes of a passive data connection, and answers QUIT with "220". It records
// every command line it receives (and what happened on the data connections), and can answer
// a command otherwise, stay silent, announce no size, send fewer bytes than it announced, or
// open an active data connection from another address first. One client at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

struct FtpScript {
    std::map<std::string, std::string> files;  // served files by name
    std::string dir;                           // or files from this directory
    std::map<std::string, std::string> replies;  // a command word's reply instead of the normal one
    std::string silent_on;                     // a command word that gets no reply at all
    bool announce_size = true;                 // "150 <size>", else "150 Opening data connection"
    long send_short = 0;                       // this many bytes fewer than announced go out
    std::string stray_from;                    // active mode: connect from this address first
    std::string password;                      // the password PASS must carry; empty: any
};

class FtpServer {
public:
    // Listens on address:port (0: any port).
    explicit FtpServer(FtpScript script, std::uint16_t port = 0, const char* address = "127.0.0.1");
    ~FtpServer();
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // The command lines received, and lines for the data connections ("DATA MAC <text>",
    // "DATA SENT <n>", "STRAY REFUSED", "STRAY ACCEPTED"), in order.
    std::vector<std::string> log() const;
    // Waits (up to timeout_ms of real time) until pred holds for the log.
    bool wait_for(const std::function<bool(const std::vector<std::string>&)>& pred, int timeout_ms) const;
    void set_printer(std::function<void(const std::string&)> print);

private:
    void run();
    void session(int fd);
    bool content_of(const std::string& name, std::string* out) const;
    void record(const std::string& line);

    FtpScript script_;
    std::string address_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::function<void(const std::string&)> print_;

    mutable std::mutex log_mutex_;
    mutable std::condition_variable log_cv_;
    std::vector<std::string> log_;  // guarded by log_mutex_

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace sim
