/*
 * Alternates between the board and standard input: the board runs until it stops, its collected
 * output is written out, and a blocking read then fetches bytes for the next run. The loop ends on
 * a lockup, at the end of input or on the quit key. Notices go to standard error, apart from the
 * firmware's output.
 */
#include "stdio_console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace vboard {

namespace {

constexpr size_t OUTPUT_FLUSH_BYTES = 64 * 1024;

// active_ is set only when the settings were both saved and changed, so the destructor never
// restores settings it does not have.
class RawTerminal {
public:
    explicit RawTerminal(int fd) : fd_(fd) {
        if (tcgetattr(fd_, &saved_) == 0) {
            termios raw = saved_;
            // Raw mode also stops keys from raising signals, so Ctrl-C reaches the firmware as
            // byte 3.
            cfmakeraw(&raw);
            active_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
        }
    }
    ~RawTerminal() {
        if (active_) tcsetattr(fd_, TCSANOW, &saved_);
    }
    RawTerminal(const RawTerminal &) = delete;
    RawTerminal &operator=(const RawTerminal &) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

void write_all(int fd, const char *data, size_t length) {
    while (length > 0) {
        // A write may take only part: of 10000 bytes, 4096 taken leaves 5904 for the next turn.
        ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // the reader has gone; the firmware runs on regardless
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
}

class Output {
public:
    void put(uint8_t byte) {
        buffer_.push_back(static_cast<char>(byte));
        // Bounds the buffer while the firmware prints without stopping.
        if (buffer_.size() >= OUTPUT_FLUSH_BYTES) flush();
    }
    void flush() {
        write_all(STDOUT_FILENO, buffer_.data(), buffer_.size());
        buffer_.clear();
    }

private:
    std::string buffer_;
};

}  // namespace

int run_on_stdio(Board &board) {
    const bool interactive = isatty(STDIN_FILENO);
    // In raw mode the terminal no longer turns LF into CR LF.
    const char *line_end = interactive ? "\r\n" : "\n";
    auto message = [line_end](const std::string &text) {
        std::fprintf(stderr, "vboard: %s%s", text.c_str(), line_end);
    };

    std::unique_ptr<RawTerminal> raw;
    if (interactive) {
        raw = std::make_unique<RawTerminal>(STDIN_FILENO);
        message("console on this terminal; Ctrl-] quits");
    }
    Output output;
    board.on_output([&output](uint8_t byte) { output.put(byte); });
    board.on_notice(message);

    for (;;) {
        Board::Stop stop = board.run();
        // Must come before the read, which may block: a prompt would otherwise stay hidden until
        // the user typed.
        output.flush();
        if (stop == Board::Stop::LOCKUP) {
            message("lockup: " + board.lockup_reason());
            return EXIT_LOCKUP;
        }
        char input[4096];
        ssize_t got = ::read(STDIN_FILENO, input, interactive ? 1 : sizeof input);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return 0;  // end of input, and the firmware waits for more
        }
        for (ssize_t i = 0; i < got; ++i) {
            // Piped input may hold this byte as data, so there it is passed on.
            if (interactive && static_cast<unsigned char>(input[i]) == QUIT_KEY) {
                return 0;
            }
            board.receive(static_cast<uint8_t>(input[i]));
        }
    }
}

}  // namespace vboard
