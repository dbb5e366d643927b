// The one host directory whose files a program on the board may open and
// remove. Names are resolved by the kernel beneath the directory
// (openat2's RESOLVE_BENEATH): an absolute name, a ".." or a symbolic link
// that leads out is refused, never followed, even when the tree changes
// between a check and the open.
#pragma once

#include <fcntl.h>

#include <string>
#include <string_view>
#include <utility>

namespace vboard {

// A host descriptor, closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

class SandboxDirectory {
public:
    // An error, an errno value for the program, and why in words for the
    // user where it is a refusal (empty for the plain host error).
    struct Refusal {
        int error = 0;
        std::string why;
    };
    template <typename Value>
    struct Result {
        Value value{};
        Refusal refusal;
        bool ok() const { return refusal.error == 0; }
    };

    // An empty path gives a directory that refuses every name. Throws
    // std::runtime_error when path is no directory that can be opened.
    explicit SandboxDirectory(const std::string &path);

    bool usable() const { return static_cast<bool>(root_); }
    // flags as open(2) takes them; only regular files are opened.
    Result<UniqueFd> open(std::string_view name, int flags);
    Result<bool> remove(std::string_view name);

private:
    Refusal check_name(std::string_view name) const;
    Result<UniqueFd> resolve(const std::string &name, int flags, unsigned mode);

    UniqueFd root_;
};

}  // namespace vboard
