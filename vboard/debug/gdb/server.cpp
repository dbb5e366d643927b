#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vboard::gdb {

Server::Server(Target &target, uint16_t port, bool wait_for_debugger)
    : target_(target), holding_(wait_for_debugger) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0) throw std::runtime_error(std::string("debug port: ") + std::strerror(errno));
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0) {
        std::string why = std::strerror(errno);
        ::close(listener_);
        throw std::runtime_error("debug port " + std::to_string(port) + ": " + why);
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    stall_timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (holding_) target_.reset(true);
}

Server::~Server() {
    for (const auto &away : turned_away_) ::close(away.fd);
    drop_client();
    ::close(listener_);
    if (stall_timer_ >= 0) ::close(stall_timer_);
}

// The client's packets are read only while earlier ones are handled and
// their replies are within bounds; room to write is waited for while
// replies wait.
void Server::poll_fds(std::vector<pollfd> &fds) const {
    if (client_) {
        short events = 0;
        if (pending_.empty() && client_->ready_for_more()) events |= POLLIN;
        if (client_->has_output()) events |= POLLOUT;
        fds.push_back({client_->fd(), events, 0});
        if (client_->has_output()) fds.push_back({stall_timer_, POLLIN, 0});
    }
    fds.push_back({listener_, POLLIN, 0});
    for (const auto &away : turned_away_) fds.push_back({away.fd, POLLIN, 0});
}

bool Server::core_may_run() const {
    if (client_) return stub_->running();
    return !holding_;
}

// The client before the listener: a client that left and the one that
// comes next may be heard at once, and the old one's end of file must
// free the port before the new one is taken or turned away.
void Server::service(std::span<const pollfd> fds) {
    for (const pollfd &fd : fds) {
        if (!fd.revents) continue;
        if (client_ && fd.fd == client_->fd()) {
            serve_client(fd.revents);
        } else if (client_ && fd.fd == stall_timer_) {
            uint64_t expirations = 0;
            [[maybe_unused]] ssize_t got = ::read(stall_timer_, &expirations, sizeof expirations);
            serve_client(POLLOUT);
        } else if (fd.fd != listener_) {
            turn_away(fd.fd);
        }
    }
    drop_if_gone();
    for (const pollfd &fd : fds) {
        if (fd.fd == listener_ && (fd.revents & POLLIN)) accept_client();
    }
}

void Server::accept_client() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (client_) {
        // One debugger at a time; the board says so, and the newcomer hears
        // why as soon as it has sent its first packet.
        if (message_) message_("a second debugger was turned away: one debugger at a time, and one is attached");
        if (turned_away_.size() >= TURNED_AWAY_MAX) {
            ::close(fd);
        } else {
            turned_away_.push_back({fd, {}});
        }
        return;
    }
    int on = 1;
    // Stop replies are small and a step waits on each: no Nagle delay.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    client_ = std::make_unique<Connection>(fd);
    pending_.clear();
    stub_ = std::make_unique<Stub>(target_, [this](std::string_view payload) { client_->send(payload); });
    // A debugger that arrives finds the core halted, as with a probe.
    target_.halt();
    if (message_) message_("debugger attached");
}

void Server::serve_client(short revents) {
    if (revents & POLLOUT) client_->flush();
    if (!handle_pending()) return;
    if (pending_.empty() && client_->ready_for_more() && (revents & (POLLIN | POLLHUP | POLLERR))) {
        std::vector<Incoming> incoming;
        client_->receive(incoming);
        pending_.insert(pending_.end(), std::make_move_iterator(incoming.begin()),
                        std::make_move_iterator(incoming.end()));
        if (!handle_pending()) return;
    }
    if (!drop_if_gone()) watch_stall();
}

// Gone without a word (or taking nothing for too long): as a detach, so
// the firmware runs on. A reply that failed to go out is as good a sign
// as an end of file, and the port is free at once for the next debugger.
bool Server::drop_if_gone() {
    if (!client_ || client_->open()) return false;
    target_.detach();
    holding_ = false;
    drop_client();
    return true;
}

bool Server::handle_pending() {
    while (!pending_.empty() && client_->ready_for_more()) {
        Incoming message = std::move(pending_.front());
        pending_.pop_front();
        switch (message.kind) {
        case Incoming::Kind::INTERRUPT: stub_->interrupt(); break;
        case Incoming::Kind::TOO_LONG: stub_->refuse_too_long(); break;
        case Incoming::Kind::PACKET:
            switch (stub_->handle(message.payload)) {
            case Stub::Next::GO_ON: break;
            case Stub::Next::STOP_ACKNOWLEDGING: client_->stop_acknowledging(); break;
            case Stub::Next::DETACH:
                client_->flush();
                target_.detach();
                holding_ = false;
                drop_client();
                return false;
            case Stub::Next::CLOSE:
                holding_ = false;
                drop_client();
                return false;
            }
            if (stub_->running()) holding_ = false;
            break;
        }
    }
    return true;
}

// Armed for the stall deadline while replies wait, so that the run loop
// wakes to drop a client that has stopped reading.
void Server::watch_stall() {
    if (stall_timer_ < 0) return;
    itimerspec when{};
    if (client_ && client_->has_output()) {
        auto left = client_->stall_deadline() - Connection::Clock::now();
        auto ns = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
        when.it_value = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }
    ::timerfd_settime(stall_timer_, 0, &when, nullptr);
}

// The reply GDB reads for its first packet: a failure reply's text is what
// GDB shows ("Remote failure reply: ..."), where a connection closed at
// once would only say "Connection reset by peer". After it the board sends
// nothing more, and closes once the debugger has gone, so that the reply is
// not lost to a reset of the connection.
void Server::turn_away(int fd) {
    auto away = std::find_if(turned_away_.begin(), turned_away_.end(),
                             [fd](const TurnedAway &each) { return each.fd == fd; });
    if (away == turned_away_.end()) return;
    char got[512];
    const ssize_t count = ::recv(fd, got, sizeof got, MSG_DONTWAIT);
    if (count <= 0) {
        if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
        ::close(fd);
        turned_away_.erase(away);
        return;
    }
    if (away->told) return;
    away->heard.append(got, static_cast<size_t>(count));
    const size_t end = away->heard.find('#');
    if (end == std::string::npos || away->heard.size() < end + 3) return;
    const std::string refusal = "+" + frame("E.another debugger is attached to this board; one at a time");
    if (::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        // Gone meanwhile: the board has said it already.
    }
    ::shutdown(fd, SHUT_WR);
    away->told = true;
    away->heard.clear();
}

void Server::drop_client() {
    if (client_ && message_) message_("debugger gone; the firmware runs on");
    stub_.reset();
    client_.reset();
    pending_.clear();
    watch_stall();
}

void Server::core_stopped(const StopReason &reason) {
    if (!stub_) return;
    stub_->stopped(reason);
    if (!drop_if_gone()) watch_stall();
}

}  // namespace vboard::gdb
