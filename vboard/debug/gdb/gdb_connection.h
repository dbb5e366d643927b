// One debugger's connection: the packets it sends, acknowledged (or NAKed
// and asked again) as the protocol wants until no-ack mode is agreed, and
// the replies we send, kept until acknowledged so that a NAK resends them.
//
// Nothing here waits on the client. What it does not take at once waits in
// a bounded queue while the board runs on; a client that takes nothing for
// STALLED_MS while replies wait is as good as gone. Reading is bounded the
// same way, a piece per turn of the run loop, so a client that streams
// bytes cannot keep the board from its console, its core or a signal.
#pragma once

#include <chrono>
#include <deque>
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
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds STALLED_MS{10'000};
    // Replies queued beyond this and the client's next packets wait unread
    // until it takes some: the most a client that does not read can cost.
    static constexpr size_t OUTGOING_LIMIT = 256 * 1024;
    // Bytes read from the client in one turn of the run loop.
    static constexpr size_t READ_PER_TURN = 4096;

    // Takes the descriptor (a stream socket, made non-blocking here) and
    // closes it at the end.
    explicit Connection(int fd);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    int fd() const { return fd_; }
    bool open() const { return open_; }
    // Whether to read the client now: false while replies pile up unread.
    bool ready_for_more() const { return open_ && outgoing_.size() < OUTGOING_LIMIT; }
    // Reads one piece of what has arrived, without waiting, and appends the
    // packets and interrupts; false once the client has gone.
    bool receive(std::vector<Incoming> &incoming);
    void send(std::string_view payload);
    // Writes what the client takes now of the queued bytes.
    void flush();
    bool has_output() const { return !outgoing_.empty(); }
    // When a client that takes nothing more is dropped, while output waits.
    Clock::time_point stall_deadline() const { return last_progress_ + STALLED_MS; }
    // After the reply to QStartNoAckMode has gone out.
    void stop_acknowledging() { acknowledging_ = false; }

private:
    void queue(std::string_view bytes);
    void handle(PacketEvent &event, std::vector<Incoming> &incoming);

    int fd_;
    bool open_ = true;
    bool acknowledging_ = true;
    PacketDecoder decoder_;
    std::string unacknowledged_;
    std::string outgoing_;
    Clock::time_point last_progress_ = Clock::now();
};

}  // namespace vboard::gdb
