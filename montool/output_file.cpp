/*
 * Writes a save's bytes so that a regular file changes only when commit renames a finished
 * temporary over it. The constructor picks the way: something that exists and is not a regular
 * file is opened in place, and an empty temporary_ marks that for commit and the destructor. The
 * order is construct, write as often as needed, then commit once; destruction without a successful
 * commit removes the temporary.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "exit_status.h"

namespace montool {

namespace {

constexpr int WRITE_FLAGS = O_WRONLY | O_NOCTTY | O_CLOEXEC;
constexpr mode_t NEW_FILE_MODE = 0666;  // less the umask, as the shell's > makes it

// ".NAME.montool-PID-N" in the file's own directory, so that the rename
// stays inside one file system.
std::string temporary_name(const std::string &final, unsigned attempt) {
    std::filesystem::path place(final);
    std::string name = "." + place.filename().string() + ".montool-" + std::to_string(::getpid()) + "-" +
                       std::to_string(attempt);
    return (place.parent_path() / name).string();
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)), final_(path_) {
    struct stat status{};
    if (::stat(path_.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        // A directory is refused by open itself, with the system's words.
        fd_ = ::open(path_.c_str(), WRITE_FLAGS);
        if (fd_ < 0) fail(errno);
        return;
    }
    mode_t mode = NEW_FILE_MODE;
    if (::stat(path_.c_str(), &status) == 0) {
        // An existing file must be writable as it is, not only its directory.
        int probe = ::open(path_.c_str(), WRITE_FLAGS);
        if (probe < 0) fail(errno);
        ::close(probe);
        char real[PATH_MAX];
        // With the links followed, the rename replaces the file a link points to and leaves the
        // link itself standing.
        if (::realpath(path_.c_str(), real)) final_ = real;
        mode = status.st_mode & 07777;
    }
    for (unsigned attempt = 0; fd_ < 0; ++attempt) {
        temporary_ = temporary_name(final_, attempt);
        fd_ = ::open(temporary_.c_str(), WRITE_FLAGS | O_CREAT | O_EXCL, NEW_FILE_MODE);
        // A name already taken moves on to the next number, up to 100; another error ends the
        // search at once.
        if (fd_ < 0 && (errno != EEXIST || attempt >= 100)) {
            int error = errno;
            temporary_.clear();
            fail(error);
        }
    }
    if (mode != NEW_FILE_MODE) ::fchmod(fd_, mode);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void OutputFile::fail(int error) const { throw Failure(ExitStatus::FAILED, path_ + ": " + std::strerror(error)); }

void OutputFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        // A short write goes round again with the rest: 4 of 10 bytes taken leaves 6. A write that
        // takes nothing is reported as a full device, which also keeps the loop from spinning.
        if (written <= 0) fail(written < 0 ? errno : ENOSPC);
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

void OutputFile::commit() {
    // Given up before the close, so that the destructor does not close the descriptor again when
    // this close fails.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) fail(errno);
    if (temporary_.empty()) return;
    if (::rename(temporary_.c_str(), final_.c_str()) != 0) fail(errno);
    temporary_.clear();
}

}  // namespace montool
