#include "pty_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vboard {

namespace {

std::string link_target(const std::string &path) {
    char target[4096];
    ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    return length < 0 ? "" : std::string(target, static_cast<size_t>(length));
}

// A board that was killed leaves a link to a pseudo-terminal that is gone
// with it: a link to nothing is stale and may be replaced. A pseudo-terminal
// exists only while somebody holds its master, so a link to one that is
// there belongs to a board (or a terminal) that still runs: taking it over
// would have scripts that use the name talk to the wrong board. A link to
// anything else is the user's.
bool stale(const std::string &path) {
    struct stat existing;
    if (::lstat(path.c_str(), &existing) != 0 || !S_ISLNK(existing.st_mode)) {
        return false;
    }
    return ::stat(path.c_str(), &existing) != 0;
}

bool live_pseudo_terminal(const std::string &path) {
    struct stat existing;
    return ::lstat(path.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode) &&
           link_target(path).starts_with("/dev/pts/") && ::stat(path.c_str(), &existing) == 0;
}

}  // namespace

PtyLink::PtyLink(const std::string &target, const std::string &path) : target_(target), path_(path) {
    if (stale(path)) {
        ::unlink(path.c_str());
    } else if (live_pseudo_terminal(path)) {
        throw std::runtime_error("cannot make the link " + path + ": it leads to " + link_target(path) +
                                 ", which another board (or terminal) still has open");
    }
    if (::symlink(target.c_str(), path.c_str()) != 0) {
        throw std::runtime_error("cannot make the link " + path + ": " + std::strerror(errno));
    }
}

PtyLink::~PtyLink() {
    // Only our own link: another board may have taken the name since.
    if (link_target(path_) == target_) {
        ::unlink(path_.c_str());
    }
}

}  // namespace vboard
