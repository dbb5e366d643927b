/*
 * Drains the socket into the decoder, and handle() turns the decoded events into acknowledgements,
 * resends and entries for the caller. Replies go the other way: framed, written out, and copied
 * until an ACK comes. Both directions share open_, which a failure or hang-up clears for good,
 * though the descriptor itself is closed only on destruction.
 */
#include "connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vboard::gdb {

namespace {

constexpr int STALLED_CLIENT_MS = 10'000;

}  // namespace

Connection::Connection(int fd) : fd_(fd) {}

Connection::~Connection() {
    ::close(fd_);
}

// Packets decoded before a hang-up stay in incoming even when the result is false.
bool Connection::receive(std::vector<Incoming> &incoming) {
    while (open_) {
        uint8_t buffer[4096];
        ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) continue;
            // The loop's normal end: nothing more has arrived, and the connection stays open.
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            open_ = false;
        } else if (got == 0) {
            open_ = false;
        } else {
            std::vector<PacketEvent> events;
            decoder_.feed(std::span(buffer, static_cast<size_t>(got)), events);
            for (PacketEvent &event : events) handle(event, incoming);
        }
    }
    return open_;
}

void Connection::handle(PacketEvent &event, std::vector<Incoming> &incoming) {
    switch (event.kind) {
    case PacketEvent::Kind::PACKET:
        // Written before the packet is handed on, so the acknowledgement precedes the reply to it.
        if (acknowledging_) write_all("+");
        incoming.push_back({Incoming::Kind::PACKET, std::move(event.payload)});
        break;
    case PacketEvent::Kind::BAD_CHECKSUM:
        if (acknowledging_) write_all("-");
        break;
    case PacketEvent::Kind::TOO_LONG:
        // Asking again would bring the same packet back: take it, and let
        // the reply say it was refused.
        if (acknowledging_) write_all("+");
        incoming.push_back({Incoming::Kind::TOO_LONG, {}});
        break;
    case PacketEvent::Kind::ACK:
        unacknowledged_.clear();
        break;
    case PacketEvent::Kind::NAK:
        if (!unacknowledged_.empty()) write_all(unacknowledged_);
        break;
    case PacketEvent::Kind::INTERRUPT:
        incoming.push_back({Incoming::Kind::INTERRUPT, {}});
        break;
    }
}

void Connection::send(std::string_view payload) {
    std::string packet = frame_compressed(payload);
    write_all(packet);
    // Only the latest reply is kept; moved last, because the write above still needs it.
    if (acknowledging_) unacknowledged_ = std::move(packet);
}

void Connection::write_all(std::string_view bytes) {
    while (open_ && !bytes.empty()) {
        ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A client that takes nothing for this long is as good as gone.
                pollfd ready = {fd_, POLLOUT, 0};
                // The limit holds for one wait, not the whole packet: any progress starts it
                // afresh.
                if (::poll(&ready, 1, STALLED_CLIENT_MS) <= 0) open_ = false;
                continue;
            }
            open_ = false;
            return;
        }
        // A send may take only part: with 4 of 10 bytes taken, the loop goes on with the other 6.
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
}

}  // namespace vboard::gdb
