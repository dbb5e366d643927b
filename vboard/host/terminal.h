// The host's terminals as the console uses them: a pseudo-terminal that
// terminal programs attach to, and the user's own terminal in the mode the
// session needs.
#pragma once

#include <termios.h>

#include <string>

namespace vboard {

// A pseudo-terminal in raw mode; the master end is kept open for the
// board's life, so clients may detach and attach again.
class PseudoTerminal {
public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    int master() const { return master_; }
    const std::string &path() const { return path_; }

private:
    int master_ = -1;
    std::string path_;
};

enum class TerminalInput {
    RAW,   // every key a byte, none with a meaning to the terminal
    KEYS,  // keys as they are typed, without echo; Ctrl-C still interrupts
};

// Puts a terminal in a mode for its lifetime.
class RawTerminal {
public:
    explicit RawTerminal(int fd, TerminalInput input = TerminalInput::RAW);
    ~RawTerminal();
    RawTerminal(const RawTerminal &) = delete;
    RawTerminal &operator=(const RawTerminal &) = delete;

private:
    int fd_;
    bool active_ = false;
    termios saved_{};
};

}  // namespace vboard
