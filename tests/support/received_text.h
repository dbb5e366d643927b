// What a peer on a descriptor (a pty client, a terminal) has received, taken
// piece by piece as a test waits for each text in turn.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "child_process.h"

namespace testing_support {

// Reads fd into seen until text is there, then takes and returns everything
// up to and including it; a test failure, with all that came, if it never
// does.
inline std::string take_through(int fd, const std::string &text, std::string &seen) {
    read_until(fd, text, seen);
    size_t end = seen.find(text);
    EXPECT_NE(end, std::string::npos) << "waiting for " << text << " in " << seen;
    std::string part = seen.substr(0, end == std::string::npos ? seen.size() : end + text.size());
    seen.erase(0, part.size());
    return part;
}

}  // namespace testing_support
