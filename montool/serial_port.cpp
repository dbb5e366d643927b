/*
 * Carries bytes to and from the target over a file descriptor, with one sending and one receiving
 * routine for both kinds of port. A port known to libserialport is opened and set up through that
 * library; any other name is opened directly as a terminal. Both constructors leave the descriptor
 * in fd_, which the shared routines poll together with an optional interrupt descriptor, so a wait
 * on the line can be broken off. Trouble with the port is thrown as a Failure.
 */
#include "serial_port.h"

#include <fcntl.h>
#include <libserialport.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "exit_status.h"
#include "interrupt.h"

namespace montool {

namespace {

constexpr int SEND_STALL_MS = 2000;

std::string last_error() {
    char *text = sp_last_error_message();
    std::string message = text ? text : "unknown error";
    sp_free_error_message(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return message;
}

void check(sp_return result, const std::string &device, const char *what) {
    if (result != SP_OK) {
        throw Failure(ExitStatus::NO_MONITOR, device + ": cannot " + what + ": " + last_error());
    }
}

}  // namespace

// Loops because a write may accept only part of the bytes. SEND_STALL_MS limits each wait for
// room, not the whole call, so a long send over a slow line does not fail while bytes keep moving.
// An interrupt can leave the first part already sent.
void DescriptorLink::send(std::string_view bytes) {
    while (!bytes.empty()) {
        pollfd ready[2] = {{fd_, POLLOUT, 0}, {interrupt_fd_, POLLIN, 0}};
        int count = ::poll(ready, interrupt_fd_ >= 0 ? 2 : 1, SEND_STALL_MS);
        // A signal leaves no valid results in `ready`, so the wait starts again before they are
        // looked at.
        if (count < 0 && errno == EINTR) continue;
        if (interrupt_fd_ >= 0 && (ready[1].revents & POLLIN)) take_and_throw(interrupt_fd_);
        if (count <= 0) throw Failure(ExitStatus::LOCKED_UP, device_ + ": the port takes no more bytes");
        ssize_t sent = ::write(fd_, bytes.data(), bytes.size());
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (sent < 0) throw Failure(ExitStatus::NO_MONITOR, device_ + ": write failed: " + std::strerror(errno));
        bytes.remove_prefix(static_cast<size_t>(sent));
        traffic_.sent += static_cast<uint64_t>(sent);
    }
}

// Makes one wait and at most one read, appending to what `into` already holds. False means nothing
// was read this time; a signal can cause it before the timeout is up, so a caller with a deadline
// must watch the clock itself.
bool DescriptorLink::receive(std::string &into, std::chrono::milliseconds timeout) {
    pollfd ready[2] = {{fd_, POLLIN, 0}, {interrupt_fd_, POLLIN, 0}};
    int count = ::poll(ready, interrupt_fd_ >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
    if (interrupt_fd_ >= 0 && count > 0 && (ready[1].revents & POLLIN)) take_and_throw(interrupt_fd_);
    if (count <= 0) return false;
    // Readable data is looked for before a hang-up, so bytes that arrived before the port went
    // away are still delivered.
    if (!(ready[0].revents & POLLIN)) {
        if (ready[0].revents & (POLLHUP | POLLERR)) throw Failure(ExitStatus::NO_MONITOR, device_ + ": the port has gone");
        return false;
    }
    char buffer[4096];
    ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (got <= 0) throw Failure(ExitStatus::NO_MONITOR, device_ + ": the port has gone");
    into.append(buffer, static_cast<size_t>(got));
    traffic_.received += static_cast<uint64_t>(got);
    return true;
}

bool SerialPort::known(const std::string &device) {
    sp_port *port = nullptr;
    bool found = sp_get_port_by_name(device.c_str(), &port) == SP_OK;
    if (found) sp_free_port(port);
    return found;
}

SerialPort::SerialPort(const std::string &device, unsigned baud, int interrupt_fd)
    : DescriptorLink(device, interrupt_fd) {
    if (sp_get_port_by_name(device.c_str(), &port_) != SP_OK) {
        throw Failure(ExitStatus::NO_MONITOR, device + ": no such port");
    }
    if (sp_open(port_, SP_MODE_READ_WRITE) != SP_OK) {
        // The message is fetched before the port is freed, as the clean-up could change the system
        // error it is made from.
        std::string reason = last_error();
        sp_free_port(port_);
        throw Failure(ExitStatus::NO_MONITOR, device + ": cannot open: " + reason);
    }
    // The destructor does not run for an object whose constructor throws, so the port is closed
    // and freed here.
    try {
        check(sp_set_baudrate(port_, static_cast<int>(baud)), device, "set the bit rate");
        check(sp_set_bits(port_, 8), device, "set 8 data bits");
        check(sp_set_parity(port_, SP_PARITY_NONE), device, "set no parity");
        check(sp_set_stopbits(port_, 1), device, "set 1 stop bit");
        check(sp_set_flowcontrol(port_, SP_FLOWCONTROL_NONE), device, "turn flow control off");
        // The descriptor still belongs to libserialport and is closed through sp_close, not
        // directly.
        check(sp_get_port_handle(port_, &fd_), device, "get its descriptor");
        // What a previous session left unread belongs to nobody.
        sp_flush(port_, SP_BUF_INPUT);
    } catch (...) {
        sp_close(port_);
        sp_free_port(port_);
        throw;
    }
}

void SerialPort::set_bit_rate(unsigned baud) {
    // Bytes still queued must leave at the old rate; changing it first would garble them.
    check(sp_drain(port_), device_, "wait for its output to leave");
    check(sp_set_baudrate(port_, static_cast<int>(baud)), device_, "set the bit rate");
}

SerialPort::~SerialPort() {
    sp_close(port_);
    sp_free_port(port_);
}

PseudoTerminalPort::PseudoTerminalPort(const std::string &device, int interrupt_fd)
    : DescriptorLink(device, interrupt_fd) {
    // O_NOCTTY keeps the device from becoming the controlling terminal. With O_NONBLOCK a read or
    // write that cannot proceed gives EAGAIN, which send and receive take as a reason to try
    // again.
    fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw Failure(ExitStatus::NO_MONITOR, device + ": no such port (" + std::strerror(errno) + ")");
    termios mode;
    if (!::isatty(fd_) || tcgetattr(fd_, &mode) != 0) {
        ::close(fd_);
        throw Failure(ExitStatus::NO_MONITOR, device + ": not a serial port or terminal");
    }
    // Raw mode turns off echo, line buffering and character translation, which would alter the
    // bytes; CLOCAL ignores the modem control lines.
    cfmakeraw(&mode);
    mode.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd_, TCSANOW, &mode);
    tcflush(fd_, TCIFLUSH);
}

PseudoTerminalPort::~PseudoTerminalPort() { ::close(fd_); }

// The bit rate has no effect on a port opened as a plain terminal.
std::unique_ptr<Link> open_port(const std::string &device, unsigned baud, int interrupt_fd) {
    if (SerialPort::known(device)) return std::make_unique<SerialPort>(device, baud, interrupt_fd);
    return std::make_unique<PseudoTerminalPort>(device, interrupt_fd);
}

}  // namespace montool
