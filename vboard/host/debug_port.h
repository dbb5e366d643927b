// The debug port of the vboard program: the GDB server on a TCP port and
// the board target behind it, as the console session drives them.
#pragma once

#include "console_session.h"
#include "debug_target.h"
#include "server.h"

namespace vboard {

class GdbPort : public DebugPort {
public:
    // wait: hold the core at reset until a debugger lets it run. Messages
    // (the trace when asked for, a debugger come and gone) go to message.
    GdbPort(Board &board, uint16_t port, bool wait, std::function<void(const std::string &)> message,
            size_t snapshot_ceiling = History::SNAPSHOT_CEILING)
        : target_(board, message, snapshot_ceiling), server_(target_, port, wait) {
        server_.on_message(std::move(message));
    }

    uint16_t port() const { return server_.port(); }

    void poll_fds(std::vector<pollfd> &fds) const override { server_.poll_fds(fds); }
    void service(std::span<const pollfd> fds) override { server_.service(fds); }
    bool in_control() const override { return server_.attached() || !server_.core_may_run(); }
    Progress run(uint64_t slice) override;
    void on_message(std::function<void(const std::string &)> sink) override { server_.on_message(std::move(sink)); }

private:
    BoardTarget target_;
    gdb::Server server_;
};

}  // namespace vboard
