// The serial line to the board: a port opened with libserialport at 8N1
// without flow control (a USB adapter wired to the board), or a
// pseudo-terminal such as the virtual board's, which libserialport does not
// list and which is opened as a plain terminal in raw mode instead.
#pragma once

#include <memory>
#include <string>

#include "link.h"

struct sp_port;

namespace montool {

// Reads and writes a descriptor, giving up when the user interrupts.
class DescriptorLink : public Link {
public:
    void send(std::string_view bytes) override;
    bool receive(std::string &into, std::chrono::milliseconds timeout) override;
    Traffic traffic() const override { return traffic_; }

protected:
    DescriptorLink(std::string device, int interrupt_fd) : device_(std::move(device)), interrupt_fd_(interrupt_fd) {}
    std::string device_;
    int fd_ = -1;
    int interrupt_fd_;
    Traffic traffic_;
};

class SerialPort : public DescriptorLink {
public:
    SerialPort(const std::string &device, unsigned baud, int interrupt_fd);
    ~SerialPort() override;
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;

    // Whether libserialport knows the device as a serial port.
    static bool known(const std::string &device);
    void set_bit_rate(unsigned baud) override;

private:
    sp_port *port_ = nullptr;
};

class PseudoTerminalPort : public DescriptorLink {
public:
    PseudoTerminalPort(const std::string &device, int interrupt_fd);
    ~PseudoTerminalPort() override;
    PseudoTerminalPort(const PseudoTerminalPort &) = delete;
    PseudoTerminalPort &operator=(const PseudoTerminalPort &) = delete;
};

// A serial port where libserialport has one, else a pseudo-terminal.
std::unique_ptr<Link> open_port(const std::string &device, unsigned baud, int interrupt_fd);

}  // namespace montool
