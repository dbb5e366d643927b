// Access traces as text, one access a line exactly as `vboard --trace`
// writes them ("w 1 0x40038401 0x80"), so that a test compares the whole
// trace with one EXPECT_EQ and a mismatch shows as a diff of lines.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "bus_access.h"

namespace testing_support {

std::string trace_text(std::span<const vboard::BusAccess> accesses);

// Only the accesses that keep() picks.
std::string trace_text(std::span<const vboard::BusAccess> accesses,
                       const std::function<bool(const vboard::BusAccess &)> &keep);

// The first count lines of a trace's text.
std::string first_lines(const std::string &text, size_t count);

// Accesses within [begin, end).
std::function<bool(const vboard::BusAccess &)> addresses_in(uint32_t begin, uint32_t end);

}  // namespace testing_support
