// One debugger's connection: the packets it sends, acknowledged (or NAKed
// and asked again) as the protocol wants until no-ack mode is agreed, and
// the replies we send, kept until acknowledged so that a NAK resends them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packet.h"

namespace vboard::gdb {

struct Incoming {
    enum class Kind { PACKET, INTERRUPT, TOO_LONG } kind;
    std::string payload;
};

class Connection {
public:
    // Takes the descriptor (a stream socket) and closes it at the end.
    explicit Connection(int fd);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    int fd() const { return fd_; }
    bool open() const { return open_; }
    // Reads what has arrived without waiting and appends the packets and
    // interrupts; false once the client has gone.
    bool receive(std::vector<Incoming> &incoming);
    void send(std::string_view payload);
    // After the reply to QStartNoAckMode has gone out.
    void stop_acknowledging() { acknowledging_ = false; }

private:
    void write_all(std::string_view bytes);
    void handle(PacketEvent &event, std::vector<Incoming> &incoming);

    int fd_;
    bool open_ = true;
    bool acknowledging_ = true;
    PacketDecoder decoder_;
    std::string unacknowledged_;
};

}  // namespace vboard::gdb
