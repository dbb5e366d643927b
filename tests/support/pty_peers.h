// A terminal program as a client of the board's pseudo-terminal, beside
// the board serving it (board_on_pty.h). Every wait is bounded so that a
// hang fails a test.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "board_on_pty.h"
#include "child_process.h"
#include "received_text.h"

namespace testing_support {

// A terminal program on the board's pty: opens it and sets it raw.
class PtyClient {
public:
    explicit PtyClient(const std::string &path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
        EXPECT_GE(fd_, 0) << path;
        if (fd_ >= 0) {
            EXPECT_TRUE(make_raw(fd_)) << path;
        }
    }
    ~PtyClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    PtyClient(const PtyClient &) = delete;
    PtyClient &operator=(const PtyClient &) = delete;

    void type(const std::string &keys) {
        EXPECT_EQ(::write(fd_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // Everything received since the last call, up to and including text.
    std::string expect(const std::string &text) { return take_through(fd_, text, seen_); }

private:
    int fd_;
    std::string seen_;
};

// What a terminal program does for one exchange: open, type, read the
// answer, close.
inline std::string talk(const std::string &path, const std::string &typed, const std::string &until) {
    PtyClient client(path);
    client.type(typed);
    return client.expect(until);
}

}  // namespace testing_support
