// A raw debugger client for protocol tests: a TCP connection to the debug
// port, bytes written as given, and the server pumped in the same thread
// until the expected bytes are back (or a time limit passes).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "packet.h"

namespace testing_support {

class RawGdbClient {
public:
    // pump: lets the server (and whatever runs it) answer for a while.
    RawGdbClient(uint16_t port, std::function<void()> pump) : pump_(std::move(pump)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        // As GDB does: each acknowledgement and packet goes out at once.
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~RawGdbClient() { close(); }
    RawGdbClient(const RawGdbClient &) = delete;
    RawGdbClient &operator=(const RawGdbClient &) = delete;

    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void write(std::string_view bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    // What arrives within ms milliseconds, the server pumped meanwhile;
    // with whole_packet, no more than up to the end of the first packet.
    std::string read_some(int ms, bool whole_packet = false) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            pump_();
            pollfd ready = {fd_, POLLIN, 0};
            if (::poll(&ready, 1, 1) <= 0) continue;
            char byte;
            // A byte at a time, so that nothing past the packet is taken.
            if (::recv(fd_, &byte, 1, 0) <= 0) break;
            got.push_back(byte);
            auto dollar = got.find('$');
            auto hash = dollar == std::string::npos ? dollar : got.find('#', dollar);
            if (whole_packet && hash != std::string::npos && got.size() == hash + 3) break;
        }
        return got;
    }
    // Everything received up to the end of the next packet, within two seconds.
    std::string read_packet() { return read_some(2000, true); }

    // One exchange in ack mode: sends the packet framed, takes the '+' and
    // the reply, acknowledges it and returns its payload, run-length
    // encoding undone.
    std::string transact(std::string_view payload) {
        write(vboard::gdb::frame(payload));
        std::string got = read_packet();
        auto dollar = got.find('$');
        auto hash = got.find('#', dollar);
        if (dollar == std::string::npos || hash == std::string::npos) return "<no reply: " + got + ">";
        write("+");
        return expand(got.substr(dollar + 1, hash - dollar - 1));
    }

    static std::string expand(std::string_view encoded) {
        std::string out;
        for (size_t at = 0; at < encoded.size(); ++at) {
            if (encoded[at] == '*' && at + 1 < encoded.size() && !out.empty()) {
                out.append(static_cast<size_t>(encoded[at + 1] - 29), out.back());
                ++at;
            } else {
                out.push_back(encoded[at]);
            }
        }
        return out;
    }

private:
    std::function<void()> pump_;
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace testing_support
