#include "gdb_connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vboard::gdb {

Connection::Connection(int fd) : fd_(fd) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

Connection::~Connection() {
    ::close(fd_);
}

bool Connection::receive(std::vector<Incoming> &incoming) {
    uint8_t buffer[READ_PER_TURN];
    for (;;) {
        ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) open_ = false;
        } else if (got == 0) {
            open_ = false;
        } else {
            std::vector<PacketEvent> events;
            decoder_.feed(std::span(buffer, static_cast<size_t>(got)), events);
            for (PacketEvent &event : events) handle(event, incoming);
            // A client that sent its last packet and left: its end of file
            // is known now, not a turn later, when the next debugger may
            // already be knocking.
            char next;
            if (static_cast<size_t>(got) < sizeof buffer && ::recv(fd_, &next, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
                open_ = false;
            }
        }
        return open_;
    }
}

void Connection::handle(PacketEvent &event, std::vector<Incoming> &incoming) {
    switch (event.kind) {
    case PacketEvent::Kind::PACKET:
        if (acknowledging_) queue("+");
        incoming.push_back({Incoming::Kind::PACKET, std::move(event.payload)});
        break;
    case PacketEvent::Kind::BAD_CHECKSUM:
        if (acknowledging_) queue("-");
        break;
    case PacketEvent::Kind::TOO_LONG:
        // Asking again would bring the same packet back: take it, and let
        // the reply say it was refused.
        if (acknowledging_) queue("+");
        incoming.push_back({Incoming::Kind::TOO_LONG, {}});
        break;
    case PacketEvent::Kind::ACK:
        unacknowledged_.clear();
        break;
    case PacketEvent::Kind::NAK:
        // A NAK per reply at most: a stream of them resends nothing more
        // while the last resend still waits to go out.
        if (!unacknowledged_.empty() && outgoing_.size() < OUTGOING_LIMIT) queue(unacknowledged_);
        break;
    case PacketEvent::Kind::INTERRUPT:
        incoming.push_back({Incoming::Kind::INTERRUPT, {}});
        break;
    }
}

void Connection::send(std::string_view payload) {
    std::string packet = frame_compressed(payload);
    queue(packet);
    if (acknowledging_) unacknowledged_ = std::move(packet);
}

void Connection::queue(std::string_view bytes) {
    if (!open_) return;
    if (outgoing_.empty()) last_progress_ = Clock::now();
    outgoing_.append(bytes);
    flush();
}

void Connection::flush() {
    while (open_ && !outgoing_.empty()) {
        ssize_t sent = ::send(fd_, outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) open_ = false;
            break;
        }
        outgoing_.erase(0, static_cast<size_t>(sent));
        last_progress_ = Clock::now();
    }
    if (open_ && !outgoing_.empty() && Clock::now() >= stall_deadline()) open_ = false;
}

}  // namespace vboard::gdb
