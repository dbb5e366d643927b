/*
 * Formats bus accesses as newline-ended lines, narrowed by a predicate before formatting or by a
 * line count afterwards.
 */
#include "trace_text.h"

namespace testing_support {

std::string trace_text(std::span<const vboard::BusAccess> accesses) {
    return trace_text(accesses, [](const vboard::BusAccess &) { return true; });
}

std::string trace_text(std::span<const vboard::BusAccess> accesses,
                       const std::function<bool(const vboard::BusAccess &)> &keep) {
    std::string text;
    for (const auto &access : accesses) {
        if (keep(access)) text += vboard::format_access(access) + "\n";
    }
    return text;
}

std::string first_lines(const std::string &text, size_t count) {
    size_t end = 0;
    for (; count > 0 && end < text.size(); --count) {
        size_t line_end = text.find('\n', end);
        // An unterminated last line is taken whole: for "a\nb" and count 2, end goes to 2, then 3.
        end = line_end == std::string::npos ? text.size() : line_end + 1;
    }
    return text.substr(0, end);
}

std::function<bool(const vboard::BusAccess &)> addresses_in(uint32_t begin, uint32_t end) {
    // Below begin the unsigned subtraction wraps to a huge value, so one comparison checks both
    // bounds; equal bounds match nothing.
    return [begin, end](const vboard::BusAccess &access) { return access.address - begin < end - begin; };
}

}  // namespace testing_support
