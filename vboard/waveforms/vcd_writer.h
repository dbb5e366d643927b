// A Value Change Dump (IEEE 1364) of one-bit signals, time in nanoseconds.
// A signal may be declared at any time, as the board finds out which pins
// the firmware uses; since a VCD names all its signals before the first
// change, the changes go to a scratch file and the finished dump is put
// together at finish(). The finished file never grows past its size limit:
// once the next change would not fit, recording stops and the file ends
// with a comment that says so.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vboard {

enum class LineValue : char { LOW = '0', HIGH = '1', FLOATING = 'z' };

class VcdWriter {
public:
    using Signal = unsigned;

    // Throws std::runtime_error when path cannot be written.
    VcdWriter(const std::string &path, uint64_t limit_bytes);
    // Finishes the file if finish() was not called.
    ~VcdWriter();
    VcdWriter(const VcdWriter &) = delete;
    VcdWriter &operator=(const VcdWriter &) = delete;

    // initial: the signal's value from time 0 until its first change.
    Signal add_signal(std::string_view name, LineValue initial);
    // Times never go back; a change dated earlier than the last one written
    // is written at the last one's time.
    // Inline as far as the test for a change: half the edges of a UART
    // character leave the line as it was.
    void change(uint64_t time_ns, Signal signal, LineValue value) {
        if (full_ || signals_.at(signal).value == value) return;
        write_change(time_ns, signal, value);
    }
    // Whether the limit has stopped the recording, and at what time.
    bool full() const { return full_; }
    uint64_t full_at_ns() const { return full_at_ns_; }
    // Writes the file, ending at end_ns (or at the last change, if later).
    // Throws std::runtime_error when the file cannot be written.
    void finish(uint64_t end_ns);

private:
    struct Declared {
        std::string name;
        std::string code;
        LineValue initial;
        LineValue value;
        bool listed;  // in the header; false once the limit left no room
    };
    struct FileCloser {
        void operator()(std::FILE *file) const { std::fclose(file); }
    };
    using File = std::unique_ptr<std::FILE, FileCloser>;

    std::string header() const;
    std::string trailer(uint64_t end_ns) const;
    bool fits(size_t more_body, size_t more_header) const;
    void stop_recording(uint64_t time_ns);
    void copy_body();
    void write_records();
    void note_scratch_error();
    void write_change(uint64_t time_ns, Signal signal, LineValue value);

    std::string path_;
    uint64_t limit_;
    File out_;
    File body_;
    // Changes not yet in body_: one write a piece rather than one a change.
    std::string records_;
    std::vector<Declared> signals_;
    size_t header_bytes_ = 0;
    uint64_t body_bytes_ = 0;
    // The errno of the first write to body_ that failed, or 0.
    int scratch_error_ = 0;
    uint64_t last_time_ = 0;
    bool time_written_ = false;
    bool full_ = false;
    uint64_t full_at_ns_ = 0;
    bool finished_ = false;
};

}  // namespace vboard
