// Watches a descriptor from a thread of its own and calls back once it is
// readable: a signal that asks the program to stop then reaches a board
// that is in the middle of a long run or a realtime wait, and ends it at
// once. The descriptor itself is left unread for the session to see.
#pragma once

#include <functional>
#include <thread>

namespace vboard {

class StopWatch {
public:
    StopWatch(int fd, std::function<void()> on_readable);
    ~StopWatch();
    StopWatch(const StopWatch &) = delete;
    StopWatch &operator=(const StopWatch &) = delete;

private:
    void watch(int fd, const std::function<void()> &on_readable) const;

    int wake_fd_ = -1;  // written to end the watch
    std::thread thread_;
};

}  // namespace vboard
