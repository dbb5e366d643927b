// A way of moving bytes between the host and the target's memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace montool {

// How often a line or frame was tried, for the message that gives up:
// "failed once" with --retries 0, "failed 6 times" with the default.
inline std::string times_tried(unsigned attempts) {
    return attempts == 1 ? "once" : std::to_string(attempts) + " times";
}

// Called with the payload bytes done so far.
using ProgressSink = std::function<void(uint64_t)>;

class Transfer {
public:
    virtual ~Transfer() = default;
    virtual void write(uint32_t address, std::span<const uint8_t> bytes, const ProgressSink &progress) = 0;
    virtual std::vector<uint8_t> read(uint32_t address, uint32_t length, const ProgressSink &progress) = 0;
    // The address of the first byte that differs, if any.
    virtual std::optional<uint32_t> compare(uint32_t address, std::span<const uint8_t> bytes,
                                            const ProgressSink &progress);
    // Leaves the monitor at its prompt, as it was before the transfer.
    virtual void finish() {}
    // Payload bytes written so far, where the transfer may skip what the
    // target holds already (a resumed load); nothing where it writes all.
    virtual std::optional<uint64_t> payload_sent() const { return std::nullopt; }
    // Whether data went packed, so that more data than the line carries
    // may have crossed it.
    virtual bool packs() const { return false; }
    // The bytes a write of `bytes` at `address` will send, for the progress
    // bar's total: all of them, unless the transfer finds some in place
    // already (a resumed load), in which case that write's progress counts
    // only what it sends.
    virtual uint64_t bytes_to_send(uint32_t address, std::span<const uint8_t> bytes) {
        (void)address;
        return bytes.size();
    }
};

}  // namespace montool
