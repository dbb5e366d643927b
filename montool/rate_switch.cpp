#include "rate_switch.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <thread>

#include "exit_status.h"
#include "stub_frames.h"

namespace montool {

namespace {

using namespace stub_protocol;

constexpr std::array<unsigned, 6> STANDARD_RATES = {921600, 460800, 230400, 115200, 57600, 38400};
constexpr double TOLERANCE = 0.025;
constexpr uint32_t RELOAD_MAX = 0x7FFF;
// Longer than the stub waits for a good frame at a new rate before it goes
// back to the monitor's by itself.
constexpr std::chrono::milliseconds STUB_PATIENCE{700};

// Asks the stub to move, and waits until it has answered at the old rate.
bool announce(MonitorLine &line, uint32_t reload) {
    std::string frame = rate_frame(reload);
    line.send_raw(frame);
    return line.expect(frame_answer(ACK, reload));
}

bool probe(MonitorLine &line) {
    line.send_raw(probe_frame());
    return line.expect(probe_answer());
}

}  // namespace

std::optional<TransferRate> parse_transfer_rate(const std::string &text) {
    if (text == "line") return TransferRate{TransferRate::Kind::LINE, 0};
    unsigned rate = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), rate);
    if (error != std::errc() || end != text.data() + text.size() || rate == 0) return std::nullopt;
    return TransferRate{TransferRate::Kind::RATE, rate};
}

std::optional<ChannelRate> channel_rate(uint64_t channel_hz, unsigned wanted) {
    if (wanted == 0) return std::nullopt;
    uint64_t divisor = (channel_hz + wanted / 2) / wanted;
    if (divisor < 1 || divisor - 1 > RELOAD_MAX) return std::nullopt;
    double given = static_cast<double>(channel_hz) / static_cast<double>(divisor);
    if (std::abs(given - wanted) > TOLERANCE * wanted) return std::nullopt;
    return ChannelRate{wanted, static_cast<uint32_t>(divisor - 1)};
}

std::optional<ChannelRate> choose_rate(const TransferRate &asked, uint64_t channel_hz, unsigned monitor_rate) {
    if (asked.kind == TransferRate::Kind::LINE) return std::nullopt;
    if (asked.kind == TransferRate::Kind::RATE) {
        if (asked.bit_rate == monitor_rate) return std::nullopt;
        auto rate = channel_rate(channel_hz, asked.bit_rate);
        if (!rate) {
            throw Failure(ExitStatus::USAGE, "--transfer-baud: the serial channel's clock (" +
                                                 std::to_string(channel_hz) + " Hz) gives no rate within 2.5 % of " +
                                                 std::to_string(asked.bit_rate) + " bit/s");
        }
        return rate;
    }
    for (unsigned wanted : STANDARD_RATES) {
        if (wanted <= monitor_rate) break;
        if (auto rate = channel_rate(channel_hz, wanted)) return rate;
    }
    return std::nullopt;
}

bool move_to_rate(MonitorLine &line, const ChannelRate &rate, uint32_t monitor_reload) {
    const unsigned monitor_rate = line.settings().bit_rate;
    if (!announce(line, rate.reload)) {
        // The stub may or may not have moved: the way back below finds out.
        line.discard_until_quiet();
    } else {
        line.set_bit_rate(rate.bit_rate);
        if (probe(line)) {
            line.note_transfer_bit_rate(rate.bit_rate);
            return true;
        }
    }
    line.set_bit_rate(monitor_rate);
    std::fprintf(stderr, "montool: the line does not carry %u bit/s; the transfer goes on at %u bit/s\n",
                 rate.bit_rate, monitor_rate);
    // Whatever reached the stub at the new rate was no good frame, so it
    // has gone back, or goes back when its patience runs out; telling it
    // the monitor's rate again settles it either way.
    for (unsigned attempt = 0; attempt <= line.settings().retries; ++attempt) {
        line.discard_until_quiet();
        if (announce(line, monitor_reload) && probe(line)) return false;
        std::this_thread::sleep_for(STUB_PATIENCE);
    }
    throw Failure(ExitStatus::FAILED, "the loader stub does not answer at the monitor's rate after a rate change");
}

}  // namespace montool
