// The byte stream between the tool and the monitor.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace montool {

class Link {
public:
    virtual ~Link() = default;
    virtual void send(std::string_view bytes) = 0;
    // Appends what has arrived to `into`, waiting up to `timeout` for the
    // first byte; false when nothing came.
    virtual bool receive(std::string &into, std::chrono::milliseconds timeout) = 0;
    // Moves the host's end of the line to another bit rate once what was
    // sent has left. A pseudo-terminal has no rate: nothing to do there.
    virtual void set_bit_rate(unsigned) {}
};

}  // namespace montool
