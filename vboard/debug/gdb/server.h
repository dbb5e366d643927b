// The debug port: GDB's remote protocol on a TCP port of the loopback
// interface, one client at a time; a client may leave and another come.
// The server never runs the core itself: the board's run loop asks it
// whether the core may run and tells it when the core stops.
#pragma once

#include <poll.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gdb_connection.h"
#include "stub.h"
#include "target.h"

namespace vboard::gdb {

class Server {
public:
    // Port 0 takes any free port; port() tells which. wait_for_debugger
    // holds the core until a debugger lets it run.
    Server(Target &target, uint16_t port, bool wait_for_debugger);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    uint16_t port() const { return port_; }
    // Messages for the user: a debugger attached, gone.
    void on_message(std::function<void(const std::string &)> sink) { message_ = std::move(sink); }
    // The descriptors to wait on beside the console's.
    void poll_fds(std::vector<pollfd> &fds) const;
    // Accepts a client, reads what it sent and answers; call it after a
    // wait (or between slices of a run) with the fds' events filled in.
    void service(std::span<const pollfd> fds);
    bool attached() const { return client_ != nullptr; }
    bool core_may_run() const;
    // The run loop: the core stopped for a reason of the debugger's.
    void core_stopped(const StopReason &reason);

private:
    void accept_client();
    void serve_client(short revents);
    // false once the session is over (D, k) and the client dropped.
    bool handle_pending();
    void watch_stall();
    bool drop_if_gone();
    void drop_client();
    void turn_away(int fd);

    Target &target_;
    int listener_ = -1;
    // Fires when a client that takes none of its replies is to be dropped.
    int stall_timer_ = -1;
    uint16_t port_ = 0;
    bool holding_ = false;
    std::unique_ptr<Connection> client_;
    std::unique_ptr<Stub> stub_;
    // Debuggers that came while one is attached, each told why it may not
    // stay once its first packet is in.
    struct TurnedAway {
        int fd;
        std::string heard;     // until its first packet is whole
        bool told = false;     // the reply sent; waiting for it to leave
    };
    std::vector<TurnedAway> turned_away_;
    static constexpr size_t TURNED_AWAY_MAX = 4;  // more are closed at once
    // Read from the client and not yet handled: handling waits while the
    // replies already queued are over the connection's limit.
    std::deque<Incoming> pending_;
    std::function<void(const std::string &)> message_;
};

}  // namespace vboard::gdb
