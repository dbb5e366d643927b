#include "sandbox_directory.h"

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vboard {

namespace {

constexpr unsigned NEW_FILE_MODE = 0666;  // less the umask, as any program's files
constexpr size_t NAME_MOST = 4096;        // PATH_MAX

// No symbolic link may lead out, nor may the /proc kind that names an
// open file elsewhere.
constexpr uint64_t BENEATH = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

// glibc has no wrapper for openat2 before 2.38 (Debian 12 has 2.36).
int open_beneath(int root, const char *name, int flags, unsigned mode) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = BENEATH;
    return static_cast<int>(::syscall(SYS_openat2, root, name, &how, sizeof how));
}

bool has_parent_step(std::string_view name) {
    for (size_t begin = 0; begin <= name.size();) {
        size_t end = name.find('/', begin);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(begin, end - begin) == "..") return true;
        begin = end + 1;
    }
    return false;
}

}  // namespace

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

SandboxDirectory::SandboxDirectory(const std::string &path) {
    if (path.empty()) return;
    root_ = UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_) {
        throw std::runtime_error(path + ": cannot open the directory: " + std::strerror(errno));
    }
}

// The kernel refuses these too; saying which rule a name broke spares the
// user a riddle.
SandboxDirectory::Refusal SandboxDirectory::check_name(std::string_view name) const {
    if (!root_) return {EACCES, "no directory was given for files (--semihosting-root)"};
    if (name.empty()) return {ENOENT, ""};
    if (name.size() > NAME_MOST) return {ENAMETOOLONG, ""};
    if (name.find('\0') != std::string_view::npos) return {EINVAL, "the name holds a NUL byte"};
    if (name.front() == '/') return {EACCES, "an absolute name leads out of the root directory"};
    if (has_parent_step(name)) return {EACCES, "a name with \"..\" leads out of the root directory"};
    return {};
}

SandboxDirectory::Result<UniqueFd> SandboxDirectory::resolve(const std::string &name, int flags, unsigned mode) {
    UniqueFd fd(open_beneath(root_.get(), name.c_str(), flags, mode));
    if (fd) return {std::move(fd), {}};
    const int error = errno;
    if (error == EXDEV || error == ELOOP) {
        return {{}, {EACCES, "a symbolic link in the name leads out of the root directory"}};
    }
    return {{}, {error, ""}};
}

SandboxDirectory::Result<UniqueFd> SandboxDirectory::open(std::string_view name, int flags) {
    if (Refusal refusal = check_name(name); refusal.error != 0) return {{}, std::move(refusal)};
    // Without O_NONBLOCK a FIFO's open would wait for a writer, with the
    // whole board stopped.
    auto opened = resolve(std::string(name), flags | O_NONBLOCK, NEW_FILE_MODE);
    if (!opened.ok()) return opened;
    struct stat status {};
    if (::fstat(opened.value.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return {{}, {EACCES, "only regular files are opened"}};
    }
    ::fcntl(opened.value.get(), F_SETFL, ::fcntl(opened.value.get(), F_GETFL) & ~O_NONBLOCK);
    return opened;
}

// The directory is resolved beneath the root, the last step is removed
// inside it: unlinkat never follows a link there, it removes the link.
SandboxDirectory::Result<bool> SandboxDirectory::remove(std::string_view name) {
    if (Refusal refusal = check_name(name); refusal.error != 0) return {false, std::move(refusal)};
    const size_t slash = name.rfind('/');
    const std::string parent = slash == std::string_view::npos ? "." : std::string(name.substr(0, slash));
    const std::string last(slash == std::string_view::npos ? name : name.substr(slash + 1));
    if (last.empty() || last == ".") return {false, {EINVAL, ""}};
    auto directory = resolve(parent, O_PATH | O_DIRECTORY, 0);
    if (!directory.ok()) return {false, std::move(directory.refusal)};
    if (::unlinkat(directory.value.get(), last.c_str(), 0) != 0) return {false, {errno, ""}};
    return {true, {}};
}

}  // namespace vboard
