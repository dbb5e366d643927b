#include "vcd_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace vboard {

namespace {

// Identifier codes are strings of the printable characters '!' to '~'.
std::string identifier_code(unsigned index) {
    constexpr unsigned FIRST = '!';
    constexpr unsigned COUNT = '~' - '!' + 1;
    std::string code;
    do {
        code += static_cast<char>(FIRST + index % COUNT);
        index /= COUNT;
    } while (index != 0);
    return code;
}

std::string value_record(LineValue value, const std::string &code) {
    return static_cast<char>(value) + code + "\n";
}

// An unnamed file in the temporary directory (TMPDIR, which tmpfile()
// does not heed, or /tmp when that is no directory), gone when closed.
std::FILE *scratch_file() {
    std::error_code no_directory;
    std::filesystem::path directory = std::filesystem::temp_directory_path(no_directory);
    if (no_directory) {
        directory = "/tmp";
    }
    std::string pattern = (directory / "vboard-vcd-XXXXXX").string();
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        return nullptr;
    }
    ::unlink(pattern.c_str());
    std::FILE *file = ::fdopen(fd, "w+");
    if (!file) {
        ::close(fd);
    }
    return file;
}

// The file and why, as the trace names its own.
std::string cannot_write(const std::string &path, int error) {
    return "cannot write " + path + ": " + std::strerror(error != 0 ? error : EIO);
}

constexpr size_t RECORDS_PIECE = 64 * 1024;

// The decimal digits of value, as std::to_chars writes them, from 32-bit
// pieces of eight digits two at a time: every edge of every character has
// its time written, and the general routine costs three times as much.
constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char *eight_digits(char *out, uint32_t value) {
    const uint32_t high = value / 10000, low = value % 10000;
    for (uint32_t pair : {high / 100, high % 100, low / 100, low % 100}) {
        *out++ = DIGIT_PAIRS[2 * pair];
        *out++ = DIGIT_PAIRS[2 * pair + 1];
    }
    return out;
}

char *decimal(char *out, uint64_t value) {
    constexpr uint64_t EIGHT_DIGITS = 100'000'000;
    if (value < EIGHT_DIGITS) return std::to_chars(out, out + 8, static_cast<uint32_t>(value)).ptr;
    const uint64_t high = value / EIGHT_DIGITS;
    out = high < EIGHT_DIGITS ? std::to_chars(out, out + 8, static_cast<uint32_t>(high)).ptr : decimal(out, high);
    return eight_digits(out, static_cast<uint32_t>(value % EIGHT_DIGITS));
}

std::string time_record(uint64_t time_ns) {
    return "#" + std::to_string(time_ns) + "\n";
}

}  // namespace

VcdWriter::VcdWriter(const std::string &path, uint64_t limit_bytes)
    : path_(path), limit_(limit_bytes), out_(std::fopen(path.c_str(), "w")), body_(scratch_file()) {
    if (!out_) {
        throw std::runtime_error(cannot_write(path, errno));
    }
    if (!body_) {
        throw std::runtime_error("no scratch file for " + path);
    }
    header_bytes_ = header().size();
}

VcdWriter::~VcdWriter() {
    try {
        finish(last_time_);
    } catch (const std::runtime_error &) {
        // Nobody is left to tell; finish() is called explicitly where it matters.
    }
}

// A signal that would take the header past the limit stops the recording
// and stays out of the file.
VcdWriter::Signal VcdWriter::add_signal(std::string_view name, LineValue initial) {
    auto signal = static_cast<Signal>(signals_.size());
    signals_.push_back({std::string(name), identifier_code(signal), initial, initial, true});
    size_t grown = header().size();
    if (full_ || !fits(0, grown - header_bytes_)) {
        signals_.back().listed = false;
        if (!full_) stop_recording(last_time_);
        return signal;
    }
    header_bytes_ = grown;
    return signal;
}

void VcdWriter::write_change(uint64_t time_ns, Signal signal, LineValue value) {
    Declared &declared = signals_[signal];
    time_ns = std::max(time_ns, last_time_);
    // Built in place: this runs for every edge of every character.
    char record[64];
    char *end = record;
    if (time_ns != last_time_) {
        *end++ = '#';
        end = decimal(end, time_ns);
        *end++ = '\n';
    }
    *end++ = static_cast<char>(value);
    end = std::copy(declared.code.begin(), declared.code.end(), end);
    *end++ = '\n';
    auto size = static_cast<size_t>(end - record);
    if (!fits(size, 0)) {
        stop_recording(time_ns);
        return;
    }
    records_.append(record, size);
    if (records_.size() >= RECORDS_PIECE) write_records();
    body_bytes_ += size;
    last_time_ = time_ns;
    declared.value = value;
}

// Room is kept for the longest trailer (the notice with two 20-digit
// numbers, then the closing time), so that the notice always fits.
bool VcdWriter::fits(size_t more_body, size_t more_header) const {
    constexpr size_t TRAILER_ROOM = 160;
    return header_bytes_ + more_header + body_bytes_ + more_body + TRAILER_ROOM <= limit_;
}

void VcdWriter::stop_recording(uint64_t time_ns) {
    full_ = true;
    full_at_ns_ = time_ns;
}

std::string VcdWriter::header() const {
    std::string text = "$version vboard $end\n$timescale 1 ns $end\n$scope module board $end\n";
    for (const auto &signal : signals_) {
        if (signal.listed) text += "$var wire 1 " + signal.code + " " + signal.name + " $end\n";
    }
    text += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (const auto &signal : signals_) {
        if (signal.listed) text += value_record(signal.initial, signal.code);
    }
    return text + "$end\n";
}

std::string VcdWriter::trailer(uint64_t end_ns) const {
    std::string text;
    if (full_) {
        text = "$comment recording stopped at " + std::to_string(full_at_ns_) + " ns: the file reached its limit of " +
               std::to_string(limit_) + " bytes $end\n";
    }
    if (end_ns > last_time_) {
        text += time_record(end_ns);
    }
    return text;
}

void VcdWriter::finish(uint64_t end_ns) {
    if (finished_) {
        return;
    }
    finished_ = true;
    errno = 0;
    std::string head = header();
    std::fwrite(head.data(), 1, head.size(), out_.get());
    copy_body();
    std::string tail = trailer(std::max(end_ns, last_time_));
    std::fwrite(tail.data(), 1, tail.size(), out_.get());
    bool failed = std::ferror(out_.get()) != 0;
    failed |= std::fclose(out_.release()) != 0;
    const int error = errno;
    body_.reset();
    if (scratch_error_ != 0) {
        // The file holds only what the scratch space took: a dump cut
        // short must not pass for the whole run.
        throw std::runtime_error("cannot keep the waveforms for " + path_ + " in the temporary directory: " +
                                 std::strerror(scratch_error_));
    }
    if (failed) {
        throw std::runtime_error(cannot_write(path_, error));
    }
}

// A write to the scratch file that fails (its file system full) is kept,
// since the rewind before copying clears the stream's own error flag.
void VcdWriter::write_records() {
    if (std::fwrite(records_.data(), 1, records_.size(), body_.get()) != records_.size()) note_scratch_error();
    records_.clear();
}

void VcdWriter::note_scratch_error() {
    if (scratch_error_ == 0) scratch_error_ = errno != 0 ? errno : EIO;
}

void VcdWriter::copy_body() {
    write_records();
    if (std::fflush(body_.get()) != 0 || std::ferror(body_.get()) != 0) note_scratch_error();
    std::rewind(body_.get());
    char buffer[64 * 1024];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, body_.get())) > 0) {
        std::fwrite(buffer, 1, got, out_.get());
    }
}

}  // namespace vboard
