// Random command lines for soak runs: every command with valid and broken
// widths and numbers, over-long lines, NULs and stray line ends. Addresses
// stay inside RAM well below the stack, so no line can fault.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>

#include "board.h"

namespace testing_support {

class RandomCommandLines {
public:
    explicit RandomCommandLines(uint32_t seed) : random_(seed) {}

    std::string next() {
        switch (pick(10)) {
        case 0: return junk();
        case 1: return std::string(80 + pick(200), static_cast<char>('!' + pick(90))) + "\r";
        case 2: return pick(2) ? "\n" : std::string(1, '\0');
        default: return command() + ending();
        }
    }

private:
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }

    std::string hex(uint32_t value) {
        char text[12];
        std::snprintf(text, sizeof text, pick(4) ? "%x" : "%08X", static_cast<unsigned>(value));
        return text;
    }

    uint32_t address() { return 0x1FFF0000 + pick(0x8000); }

    std::string command() {
        const char *letters = "dDmMiIoOqQ";
        const char *widths = "bBhHwWx ";
        std::string line(1, letters[pick(10)]);
        if (pick(8)) line += widths[pick(8)];
        std::string separator = pick(3) ? " " : ",";
        uint32_t start = address();
        switch (pick(4)) {
        case 0: break;  // numbers missing
        case 1: line += separator + hex(start); break;
        case 2: line += separator + hex(start) + separator + hex(start + pick(0x200) - 0x40); break;
        default: line += separator + hex(start) + separator + hex(pick(0x100)) + " " + hex(pick(0x1000)); break;
        }
        // Without an address, d and m would start from wherever the last
        // command left off; keep them on RAM.
        if ((line[0] | 0x20) == 'd' || (line[0] | 0x20) == 'm') {
            if (line.find_first_of("0123456789abcdefABCDEF", 2) == std::string::npos) line += " " + hex(start);
        }
        return line;
    }

    std::string ending() {
        switch (pick(6)) {
        case 0: return "\r\n";
        case 1: return "\n";
        default: return "\r";
        }
    }

    // Any bytes but the line ends, which would split the line and might
    // make a command of the rest; stray line ends come on their own.
    std::string junk() {
        std::string line(1, "xyz#!-+"[pick(7)]);
        for (uint32_t i = pick(20); i > 0; --i) {
            char byte = static_cast<char>(pick(256));
            line += byte == '\r' || byte == '\n' || byte == '\0' ? '.' : byte;
        }
        return line + "\r";
    }

    std::mt19937 random_;
};

// Types one line and returns everything the firmware sends until it waits
// at a prompt again, answering a modify walk that the line opened with a
// value and then "."; nothing if the board stopped for another reason.
inline std::optional<std::string> answer_line(vboard::Board &board, const std::string &line) {
    board.type(line);
    std::string output;
    for (int answers = 0;; ++answers) {
        if (board.run() != vboard::Board::Stop::INPUT_WAIT || answers > 2) {
            return std::nullopt;
        }
        output += board.take_output();
        if (output.size() < 4 || output.compare(output.size() - 4, 4, " -> ") != 0) {
            return output;
        }
        board.type(answers == 0 ? "1\r" : ".\r");
    }
}

// Whether a line has been ended, so that the prompt must follow; a NUL at
// the end of a line ends it too.
inline bool line_is_ended(const std::string &line) {
    char last = line.back();
    return last == '\r' || last == '\n' || last == '\0';
}

inline bool ends_with_prompt(const std::string &output) {
    return output.size() >= 9 && output.compare(output.size() - 9, 9, "monitor> ") == 0;
}

}  // namespace testing_support
