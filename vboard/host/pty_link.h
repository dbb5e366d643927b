// A symbolic link to the board's pseudo-terminal, so that scripts and a
// terminal program's settings keep one name across runs. It goes with the
// object, which the program keeps until it exits, on a signal too.
#pragma once

#include <string>

namespace vboard {

class PtyLink {
public:
    // Throws std::runtime_error naming the path when the link cannot be
    // made. A symbolic link already there that leads to a pseudo-terminal or
    // to nothing (left by a board that was killed) is replaced; anything
    // else at the path, another link included, is kept and refused.
    PtyLink(const std::string &target, const std::string &path);
    ~PtyLink();
    PtyLink(const PtyLink &) = delete;
    PtyLink &operator=(const PtyLink &) = delete;

private:
    std::string target_;
    std::string path_;
};

}  // namespace vboard
