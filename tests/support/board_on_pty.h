// The board program serving its console on a pseudo-terminal, and clients
// that open that terminal as a terminal program does.
#pragma once

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_files.h"
#include "child_process.h"

namespace testing_support {

class BoardOnPty {
public:
    explicit BoardOnPty(const std::vector<std::string> &options = {}) : process_(argv(options)) {
        process_.close_input();
        std::string messages;
        read_until(process_.errors(), "\n", messages);
        std::smatch found;
        if (!std::regex_search(messages, found, std::regex("console on (/dev/pts/[0-9]+)"))) {
            throw std::runtime_error("no pseudo-terminal named in: " + messages);
        }
        path_ = found[1];
    }

    ChildProcess &process() { return process_; }
    const std::string &path() const { return path_; }

    // A client's descriptor, raw as a terminal program sets it; the caller
    // closes it.
    int open_client() const {
        int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) throw std::runtime_error("cannot open " + path_);
        termios mode;
        if (tcgetattr(fd, &mode) == 0) {
            cfmakeraw(&mode);
            tcsetattr(fd, TCSANOW, &mode);
        }
        return fd;
    }

private:
    static std::vector<std::string> argv(const std::vector<std::string> &options) {
        std::vector<std::string> words = {board_program(), "--pty"};
        words.insert(words.end(), options.begin(), options.end());
        words.push_back(firmware_path());
        return words;
    }

    ChildProcess process_;
    std::string path_;
};

}  // namespace testing_support
