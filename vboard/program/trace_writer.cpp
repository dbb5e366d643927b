/*
 * Formats bus accesses as text lines and writes them through a buffered stdio file. When polls are
 * collapsed, write holds back a run of identical reads until a different access, or finish, ends
 * it. So finish must be called last, or the final run is lost.
 */
#include "trace_writer.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vboard {

std::string trace_details(const std::string &register_name, uint32_t pc, uint64_t instruction) {
    // The longest text is 36 characters, 16 for "pc=0x", eight digits and " n=", then up to 20
    // digits, plus the NUL.
    char text[48];
    std::snprintf(text, sizeof text, "pc=0x%08x n=%llu", static_cast<unsigned>(pc),
                  static_cast<unsigned long long>(instruction));
    return register_name.empty() ? text : register_name + " " + text;
}

TraceWriter::TraceWriter(const std::string &path, PollTrace polls)
    : path_(path), polls_(polls), file_(std::fopen(path.c_str(), "w")) {
    if (!file_) {
        throw std::runtime_error("cannot write the trace to " + path + ": " + std::strerror(errno));
    }
}

void TraceWriter::write(const BusAccess &access, std::string_view details) {
    if (polls_ == PollTrace::COLLAPSE) {
        if (run_count_ != 0 && !access.write && access == run_) {
            ++run_count_;
            return;
        }
        // The held run goes out before the new access, so the lines keep the order of the
        // accesses.
        flush_run();
        if (!access.write) {
            run_ = access;
            run_details_.assign(details);
            run_count_ = 1;
            return;
        }
    }
    put(access, details, 1);
}

void TraceWriter::flush_run() {
    if (run_count_ != 0) {
        put(run_, run_details_, run_count_);
        run_count_ = 0;
    }
}

void TraceWriter::put(const BusAccess &access, std::string_view details, uint64_t count) {
    // After the first failure nothing more is written, and its error code is the one finish
    // reports.
    if (error_ != 0) return;
    std::string line = format_access(access);
    if (!details.empty()) {
        line += ' ';
        line += details;
    }
    if (count > 1) {
        line += " count=" + std::to_string(count);
    }
    line += '\n';
    if (std::fwrite(line.data(), 1, line.size(), file_.get()) != line.size()) {
        error_ = errno != 0 ? errno : EIO;
    }
}

std::string TraceWriter::finish() {
    flush_run();
    // Lines may still sit in the stdio buffer, so a full disk may show only at this flush.
    if (error_ == 0 && std::fflush(file_.get()) != 0) {
        error_ = errno != 0 ? errno : EIO;
    }
    return error_ == 0 ? "" : "cannot write the trace to " + path_ + ": " + std::strerror(error_);
}

}  // namespace vboard
