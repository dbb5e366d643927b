// The file a save writes. It is opened, or its place checked, before
// anything is read from the target, so that a path that cannot be written
// fails at once with the system's reason. A regular file is written to a
// temporary beside it and renamed over it only once whole: a save that
// fails half-way leaves what the file held. Devices and pipes
// (/dev/stdout, a FIFO) are written in place.
#pragma once

#include <string>
#include <string_view>

namespace montool {

class OutputFile {
public:
    // Throws Failure (FAILED) naming the path and the system's reason.
    explicit OutputFile(std::string path);
    // Removes the temporary of a file that was never committed.
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    const std::string &path() const { return path_; }
    void write(std::string_view bytes);
    // The file complete: closed (a device's last error shows here) and,
    // for a regular file, put in place.
    void commit();

private:
    [[noreturn]] void fail(int error) const;

    std::string path_;
    std::string final_;      // where the temporary goes: path_ with its links followed
    std::string temporary_;  // empty when writing in place
    int fd_ = -1;
};

}  // namespace montool
