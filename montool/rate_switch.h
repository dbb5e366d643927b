// A faster line for a transfer through the loader stub: after the stub has
// started at the monitor's rate, it is told the new rate's baud rate
// reload, answers at the old rate, and both ends move; a probe frame at the
// new rate confirms it. When the probe gets no answer, both ends go back to
// the monitor's rate (the stub by itself, when the first thing it hears at
// the new rate is no good frame) and the transfer goes on there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "monitor_line.h"

namespace montool {

// What --transfer-baud asks for: a rate, the default's choice, or the
// monitor's own rate for the whole transfer.
struct TransferRate {
    enum class Kind { DEFAULT, LINE, RATE } kind = Kind::DEFAULT;
    unsigned bit_rate = 0;
};

// The transfer's rate as given on the command line: "line" or a number.
std::optional<TransferRate> parse_transfer_rate(const std::string &text);

// A rate the channel's clock gives, and the reload that gives it.
struct ChannelRate {
    unsigned bit_rate;  // as asked: the host's port is set to this
    uint32_t reload;
};

// One bit lasts reload + 1 cycles of the channel's clock; a rate is usable
// when the clock gives it within 2.5 %.
std::optional<ChannelRate> channel_rate(uint64_t channel_hz, unsigned wanted);
// The rate to move to: the one asked for, or for the default 921,600 bit/s
// if the clock gives it, else the fastest standard rate that it does;
// nothing when the transfer stays at the monitor's rate. Throws when the
// clock gives no rate close to the one asked for.
std::optional<ChannelRate> choose_rate(const TransferRate &asked, uint64_t channel_hz, unsigned monitor_rate);

// Moves stub and host to `rate`; false (both back at the monitor's rate,
// and a word on standard error) when the line does not carry it.
bool move_to_rate(MonitorLine &line, const ChannelRate &rate, uint32_t monitor_reload);

}  // namespace montool
