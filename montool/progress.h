// The progress bar of a transfer on standard error, when that is a
// terminal: bytes, rate, share of the line's raw rate, time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace montool {

struct TransferFigures {
    uint64_t bytes = 0;
    double seconds = 0;
    double bytes_per_second() const { return seconds > 0 ? bytes / seconds : 0; }
    // Payload rate as a share of the raw line rate, ten bit times a byte.
    double line_share(unsigned bit_rate) const { return bytes_per_second() * 10.0 / bit_rate; }
};

class Progress {
public:
    // `start`: when the work began, if that was before the bar (checks that
    // found what the transfer has to move).
    Progress(std::string what, uint64_t total, unsigned bit_rate, bool shown,
             std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());
    void update(uint64_t done);
    // Clears the bar and gives the figures of the whole transfer.
    TransferFigures finish();

private:
    void draw(uint64_t done, double seconds);

    std::string what_;
    uint64_t total_;
    unsigned bit_rate_;
    bool shown_;
    uint64_t done_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point drawn_{};
};

}  // namespace montool
