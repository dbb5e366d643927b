// Starts the virtual board on a pseudo-terminal for the tool's own use and
// stops it again; the board's path comes from its first message.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace montool {

struct BoardCommand {
    std::string program;             // the vboard program
    std::string image;               // the firmware ELF file
    std::vector<std::string> options;  // passed before the image
};

class BoardLauncher {
public:
    explicit BoardLauncher(const BoardCommand &command);
    ~BoardLauncher();
    BoardLauncher(const BoardLauncher &) = delete;
    BoardLauncher &operator=(const BoardLauncher &) = delete;

    const std::string &pty_path() const { return pty_path_; }
    // The board's messages since the last call (a lock-up report, say),
    // one a line.
    std::vector<std::string> messages();

private:
    bool read_messages(int timeout_ms);

    pid_t child_ = -1;
    int errors_fd_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
    std::string pty_path_;
};

}  // namespace montool
