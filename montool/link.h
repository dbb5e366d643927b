// The byte stream between the tool and the monitor.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace montool {

// Bytes that crossed the host's end of the line, each way.
struct Traffic {
    uint64_t sent = 0;
    uint64_t received = 0;
};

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
    // What has crossed so far, for the tool's figures.
    virtual Traffic traffic() const { return {}; }
};

}  // namespace montool
