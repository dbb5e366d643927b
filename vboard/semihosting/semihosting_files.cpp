// Semihosting's handles: the program's standard streams by the special
// name ":tt", the feature bytes by ":semihosting-features", and host files
// beneath the root directory. Buffers are moved in pieces, so that a huge
// length costs no huge allocation, and a buffer that leaves memory is an
// error for the program before anything moves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "semihosting.h"
#include "semihosting_handles.h"

namespace vboard {

namespace {

constexpr uint32_t PIECE_BYTES = 64 * 1024;
constexpr uint32_t NAME_MOST = 4096;
constexpr std::string_view CONSOLE_NAME = ":tt";
constexpr std::string_view FEATURES_NAME = ":semihosting-features";
// "SHFB" and one byte of features: SYS_EXIT_EXTENDED, and ":tt" opened
// for appending as the standard error stream.
constexpr std::array<uint8_t, 5> FEATURE_BYTES = {'S', 'H', 'F', 'B', 0x03};

// The twelve modes of fopen, in semihosting's order: r, rb, r+, r+b, w,
// wb, w+, w+b, a, ab, a+, a+b. A binary mode is the same on the host.
constexpr unsigned MODE_COUNT = 12;
constexpr int MODE_FLAGS[MODE_COUNT / 2] = {
    O_RDONLY, O_RDWR, O_WRONLY | O_CREAT | O_TRUNC, O_RDWR | O_CREAT | O_TRUNC,
    O_WRONLY | O_CREAT | O_APPEND, O_RDWR | O_CREAT | O_APPEND,
};
constexpr unsigned FIRST_WRITE_MODE = 4;
constexpr unsigned FIRST_APPEND_MODE = 8;

}  // namespace

Semihosting::Handle *Semihosting::handle(uint32_t number) {
    if (number == 0 || number > handles_.size()) return nullptr;
    return handles_[number - 1].get();
}

// The lowest free number, from 1: a program that opens and closes in a
// loop keeps a short table.
uint32_t Semihosting::add_handle(Handle opened) {
    for (size_t i = 0; i < handles_.size(); ++i) {
        if (!handles_[i]) {
            handles_[i] = std::make_unique<Handle>(std::move(opened));
            return static_cast<uint32_t>(i + 1);
        }
    }
    handles_.push_back(std::make_unique<Handle>(std::move(opened)));
    return static_cast<uint32_t>(handles_.size());
}

// Block: name, mode, length of the name (without its NUL).
uint32_t Semihosting::open(uint32_t address) {
    auto words = block(address, 3);
    if (!words) return fail(EFAULT);
    const uint32_t mode = (*words)[1], name_length = (*words)[2];
    if (mode >= MODE_COUNT) return fail(EINVAL);
    if (name_length > NAME_MOST) return fail(ENAMETOOLONG);
    auto name = memory_.text((*words)[0], name_length);
    if (!name) return fail(EFAULT);
    using Kind = Handle::Kind;
    if (*name == CONSOLE_NAME) {
        const Kind kind = mode < FIRST_WRITE_MODE ? Kind::INPUT : mode < FIRST_APPEND_MODE ? Kind::OUTPUT : Kind::ERROR;
        return add_handle({kind, {}, 0});
    }
    if (*name == FEATURES_NAME) {
        return mode < FIRST_WRITE_MODE ? add_handle({Kind::FEATURES, {}, 0}) : fail(EACCES);
    }
    auto opened = root_.open(*name, MODE_FLAGS[mode / 2]);
    if (!opened.ok()) {
        refuse("open", *name, opened.refusal);
        return fail(opened.refusal.error);
    }
    return add_handle({Kind::FILE, std::move(opened.value), 0});
}

uint32_t Semihosting::close(uint32_t address) {
    auto words = block(address, 1);
    if (!words) return fail(EFAULT);
    const uint32_t number = (*words)[0];
    if (!handle(number)) return fail(EBADF);
    handles_[number - 1].reset();
    return 0;
}

// Block: handle, buffer, length. The result is the count NOT written.
uint32_t Semihosting::write(uint32_t address) {
    auto words = block(address, 3);
    if (!words) return fail(EFAULT);
    const uint32_t buffer = (*words)[1], count = (*words)[2];
    Handle *target = handle((*words)[0]);
    if (!target) return fail(EBADF, count);
    if (!memory_.readable(buffer, count)) return fail(EFAULT, count);
    using Kind = Handle::Kind;
    if (target->kind == Kind::INPUT || target->kind == Kind::FEATURES) return fail(EBADF, count);
    std::string piece;
    for (uint32_t done = 0; done < count;) {
        const uint32_t size = std::min(PIECE_BYTES, count - done);
        piece = *memory_.text(buffer + done, size);
        if (target->kind == Kind::OUTPUT) {
            options_.write_output(piece);
        } else if (target->kind == Kind::ERROR) {
            options_.write_error(piece);
        } else {
            const ssize_t written = ::write(target->fd.get(), piece.data(), piece.size());
            if (written < 0) return fail(errno, count - done);
            if (static_cast<uint32_t>(written) < size) return count - done - static_cast<uint32_t>(written);
        }
        done += size;
    }
    return 0;
}

// Block: handle, buffer, length. The result is the count NOT read: the
// whole length at the end of the file.
uint32_t Semihosting::read(uint32_t address) {
    auto words = block(address, 3);
    if (!words) return fail(EFAULT);
    const uint32_t buffer = (*words)[1], count = (*words)[2];
    Handle *source = handle((*words)[0]);
    if (!source) return fail(EBADF, count);
    if (!memory_.writable(buffer, count)) return fail(EFAULT, count);
    using Kind = Handle::Kind;
    if (source->kind == Kind::OUTPUT || source->kind == Kind::ERROR) return fail(EBADF, count);
    std::vector<uint8_t> piece;
    uint32_t done = 0;
    while (done < count) {
        piece.resize(std::min(PIECE_BYTES, count - done));
        size_t got = 0;
        if (source->kind == Kind::FEATURES) {
            const size_t left = FEATURE_BYTES.size() - std::min<size_t>(source->position, FEATURE_BYTES.size());
            got = std::min(left, piece.size());
            std::copy_n(FEATURE_BYTES.begin() + source->position, got, piece.begin());
            source->position += static_cast<uint32_t>(got);
        } else if (source->kind == Kind::INPUT) {
            got = options_.read_input ? options_.read_input(piece) : 0;
        } else {
            const ssize_t read = ::read(source->fd.get(), piece.data(), piece.size());
            if (read < 0) return fail(errno, count - done);
            got = static_cast<size_t>(read);
        }
        memory_.write(buffer + done, std::span(piece.data(), got));
        done += static_cast<uint32_t>(got);
        // The standard input gives what it has, a line say, as a
        // terminal does.
        if (got < piece.size() || source->kind == Kind::INPUT) break;
    }
    return count - done;
}

uint32_t Semihosting::is_tty(uint32_t address) {
    auto words = block(address, 1);
    if (!words) return fail(EFAULT);
    Handle *which = handle((*words)[0]);
    if (!which) return fail(EBADF);
    using Kind = Handle::Kind;
    const bool stream = which->kind == Kind::INPUT || which->kind == Kind::OUTPUT || which->kind == Kind::ERROR;
    return stream && options_.interactive ? 1 : fail(ENOTTY, 0);
}

// Block: handle, position from the start. 0, or negative on failure.
uint32_t Semihosting::seek(uint32_t address) {
    auto words = block(address, 2);
    if (!words) return fail(EFAULT);
    Handle *which = handle((*words)[0]);
    if (!which) return fail(EBADF);
    if (which->kind == Handle::Kind::FEATURES) {
        which->position = (*words)[1];
        return 0;
    }
    if (which->kind != Handle::Kind::FILE) return fail(ESPIPE);
    if (::lseek(which->fd.get(), static_cast<off_t>((*words)[1]), SEEK_SET) < 0) return fail(errno);
    return 0;
}

uint32_t Semihosting::length(uint32_t address) {
    auto words = block(address, 1);
    if (!words) return fail(EFAULT);
    Handle *which = handle((*words)[0]);
    if (!which) return fail(EBADF);
    if (which->kind == Handle::Kind::FEATURES) return FEATURE_BYTES.size();
    if (which->kind != Handle::Kind::FILE) return fail(EINVAL);
    struct stat status {};
    if (::fstat(which->fd.get(), &status) != 0) return fail(errno);
    // A length past what r0 holds is no length the program could use.
    if (status.st_size > INT32_MAX) return fail(EOVERFLOW);
    return static_cast<uint32_t>(status.st_size);
}

// Block: name, length of the name. 0, or the host's error number.
uint32_t Semihosting::remove(uint32_t address) {
    auto words = block(address, 2);
    if (!words) return fail(EFAULT, EFAULT);
    if ((*words)[1] > NAME_MOST) return fail(ENAMETOOLONG, ENAMETOOLONG);
    auto name = memory_.text((*words)[0], (*words)[1]);
    if (!name) return fail(EFAULT, EFAULT);
    auto removed = root_.remove(*name);
    if (!removed.ok()) {
        refuse("remove", *name, removed.refusal);
        return fail(removed.refusal.error, static_cast<uint32_t>(removed.refusal.error));
    }
    return 0;
}

}  // namespace vboard
