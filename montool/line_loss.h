// What the monitor's output loses on its way, as far as the tool can tell
// (a dump's length is known to the character), and how many tries a line
// of so many characters deserves on such a line.
#pragma once

#include <cstddef>
#include <cstdint>

namespace montool {

class LineLoss {
public:
    // A reply that should have been `expected` characters long came as
    // `received`.
    void note(size_t expected, size_t received);
    // The share of characters lost so far, 0 before anything was counted.
    double rate() const;
    // Tries after the first that one exchange of `characters` gets before
    // the transfer gives up: `retries` on a clean line, more as the loss
    // grows, enough that an exchange fails every try by chance less than
    // once in a billion, at most 20 times `retries`. A line so bad that
    // hardly one exchange in 20 gets through keeps `retries`: there, more
    // tries would only put off the failure.
    unsigned retries_for(size_t characters, unsigned retries) const;

private:
    uint64_t expected_ = 0;
    uint64_t lost_ = 0;
};

}  // namespace montool
