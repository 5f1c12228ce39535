// A scripted TFTP server for what a stock server cannot be made to do: the data variant with
// a CRC-32 per block, corrupted, duplicated or stray blocks, silence, error answers, and a
// record of every packet it receives (the upgrade-done packets included). One transfer at a
// time, each from a fresh port as TFTP does, on 127.0.0.1 (or the address given).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sim {

struct TftpScript {
    bool crc = false;                             // data packets carry a CRC-32 of their data
    std::map<std::string, std::string> files;     // served files by name
    std::string dir;                              // or files from this directory
    std::set<std::uint16_t> bad_crc_once;         // first sending of these blocks has a wrong CRC
    std::set<std::uint16_t> duplicate_before;     // the ACK of n-1 gets block n-1 again, the next one n
    std::set<std::uint16_t> stray_from_listener;  // a bogus copy of block n from the listening port first
    bool answer_requests = true;                  // false: requests go unanswered
    int error_code = -1;                          // >= 0: every request is answered with this error
    bool resend_on_duplicate_ack = true;          // an ACK of block n-1 sends block n again
    std::uint16_t flood_instead_of = 0;           // never send this block: repeat the one before
                                                  // it every millisecond until an ERROR comes
};

struct TftpPacket {
    std::int64_t at_us;           // on the server's clock
    bool to_listener;             // arrived at the listening port (else at the transfer port)
    std::vector<std::uint8_t> bytes;
};

class TftpServer {
public:
    // Listens on address:port (port 0: any). clock stamps the packets received (default
    // CLOCK_MONOTONIC).
    explicit TftpServer(TftpScript script, std::uint16_t port = 0, const char* address = "127.0.0.1",
                        std::int64_t (*clock)() = nullptr);
    ~TftpServer();
    TftpServer(const TftpServer&) = delete;
    TftpServer& operator=(const TftpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::uint16_t transfer_port() const { return transfer_port_.load(); }
    std::vector<TftpPacket> received() const;
    // Waits (up to timeout_ms of real time) until pred holds for the packets received.
    bool wait_for(const std::function<bool(const std::vector<TftpPacket>&)>& pred, int timeout_ms) const;
    // True once every packet that has reached the server's ports is in received(): a stepped
    // clock that waits for this before each step has the packets stamped at the step they
    // were sent in, however late the server's thread runs.
    bool caught_up() const;
    // A printed line for each packet received, for the program's log.
    void set_printer(std::function<void(const std::string&)> print);

private:
    void run();
    void on_request(const std::vector<std::uint8_t>& p, const sockaddr_in& from);
    void on_transfer_packet(const std::vector<std::uint8_t>& p);
    void send_block(std::uint16_t block, bool corrupt, int from_fd);
    void record(bool to_listener, const std::uint8_t* p, std::size_t n);

    TftpScript script_;
    std::int64_t (*clock_)();
    int listen_fd_ = -1;
    int transfer_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<std::uint16_t> transfer_port_{0};
    std::vector<std::uint8_t> peer_;  // sockaddr_in of the client
    std::string file_;
    std::uint16_t current_ = 0;       // last block sent
    std::set<std::uint16_t> corrupted_;
    bool flooding_ = false;
    std::function<void(const std::string&)> print_;

    mutable std::mutex taking_mutex_;  // held from taking a packet off a socket to recording it
    mutable std::mutex packets_mutex_;
    mutable std::condition_variable packets_cv_;
    std::vector<TftpPacket> packets_;  // guarded by packets_mutex_

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The CRC of the data variant, as the client computes it.
std::uint32_t tftp_crc32(const std::uint8_t* data, std::size_t n);

}  // namespace sim
