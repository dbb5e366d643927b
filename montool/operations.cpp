/*
 * Moves memory images to and from the target and runs typed commands, on a session whose monitor
 * already answers. Bulk data goes through session.transfer inside with_progress, whose figures
 * then feed the report and, unless the session is quiet, a summary on standard error. Calls and
 * commands go through send_once and are then followed by a wait for the prompt. The map checks and
 * check_line send nothing themselves, so they belong before the first byte goes out. A load must
 * be summarised before its verify, since the report's names depend on that order.
 */
#include "operations.h"

#include <algorithm>
#include <cstdio>

#include "hex_text.h"
#include "progress.h"

namespace montool {

namespace {

// A rate above what the line can carry means the line is not what the tool
// was told: another bit rate, or a virtual board that does not pace it. A
// transfer that a stub moved to a faster rate is held to that rate.
void doubt_the_line(const MonitorLine &line, double line_share) {
    constexpr double MORE_THAN_THE_LINE = 1.05;
    const unsigned bit_rate = std::max(line.settings().bit_rate, line.transfer_bit_rate());
    // The share is scaled from the monitor's rate to the faster one before the test. With the
    // monitor at 38400 and a transfer at 115200, a share of 2.7 becomes 0.9 and passes; with no
    // faster transfer, 1.2 stays 1.2 and warns.
    if (line_share * line.settings().bit_rate / bit_rate <= MORE_THAN_THE_LINE) return;
    std::fprintf(stderr,
                 "montool: that is more than a %u bit/s line carries: the line runs at another rate (give --baud or "
                 "--crystal), or it is a virtual board's that is not paced (vboard without --realtime)\n",
                 bit_rate);
}

// The share is always of the monitor's rate; a faster transfer says so.
std::string faster_transfer(const MonitorLine &line) {
    if (line.transfer_bit_rate() <= line.settings().bit_rate) return "";
    return ", the transfer at " + std::to_string(line.transfer_bit_rate()) + " bit/s";
}

// The default start is taken afresh at each call. load_image passes an earlier moment instead, so
// that the time spent finding out what must be sent counts as part of the load.
TransferFigures with_progress(Session &session, const char *what, uint64_t total,
                              const std::function<void(const ProgressSink &)> &job,
                              std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now()) {
    Progress bar(what, total, session.line.settings().bit_rate, session.show_progress, started);
    job([&](uint64_t done) { bar.update(done); });
    bar.update(total);
    return bar.finish();
}

// The figures of a load or save; those of the verify after a load carry
// its name in front.
void summarise(Session &session, const char *verb, const TransferFigures &figures) {
    unsigned bit_rate = session.line.settings().bit_rate;
    bool verifying = std::string(verb) == "verified";
    // A verify on its own finds no "bytes" in the report and uses the plain names; after a load
    // the prefix keeps it from writing over the load's figures.
    std::string prefix = verifying && session.report.has("bytes") ? "verify_" : "";
    session.report.integer(prefix + "bytes", figures.bytes);
    session.report.number(prefix + "seconds", figures.seconds);
    session.report.number(prefix + "bytes_per_second", figures.bytes_per_second());
    session.report.number(prefix + "line_share", figures.line_share(bit_rate));
    session.report.integer(prefix + "resends", session.line.resends());
    if (session.quiet) return;
    std::string resent = session.line.resends() ? ", " + std::to_string(session.line.resends()) + " sent again" : "";
    if (!verifying) {
        std::fprintf(stderr, "montool: %s %llu bytes in %.1f s: %.0f B/s, %.1f%% of the line's %u bit/s%s%s\n", verb,
                     static_cast<unsigned long long>(figures.bytes), figures.seconds, figures.bytes_per_second(),
                     100 * figures.line_share(bit_rate), bit_rate, faster_transfer(session.line).c_str(),
                     resent.c_str());
        // A packed transfer can deliver more bytes than cross the line, so a share above 1 would
        // then prove nothing about the bit rate.
        if (!session.transfer.packs()) doubt_the_line(session.line, figures.line_share(bit_rate));
    } else {
        // Through the stub a verify compares CRCs and moves hardly any
        // data, so a rate would say nothing.
        std::fprintf(stderr, "montool: %s %llu bytes in %.1f s%s\n", verb,
                     static_cast<unsigned long long>(figures.bytes), figures.seconds, resent.c_str());
    }
}

// A resumed load sends only the blocks that differ: its rate is that of
// what it sent, and a load that found everything in place has none.
void summarise_resumed(Session &session, const TransferFigures &figures, uint64_t sent) {
    const unsigned bit_rate = session.line.settings().bit_rate;
    // Sent bytes are paired with the whole duration, while the report's "bytes" stays the image's
    // size: 2000 bytes sent in 4 s for a 10000-byte image give 500 B/s beside a "bytes" of 10000.
    const TransferFigures moved{sent, figures.seconds};
    session.report.integer("bytes", figures.bytes);
    session.report.number("seconds", figures.seconds);
    session.report.number("bytes_per_second", moved.bytes_per_second());
    session.report.number("line_share", moved.line_share(bit_rate));
    session.report.integer("resends", session.line.resends());
    if (session.quiet) return;
    const auto total = static_cast<unsigned long long>(figures.bytes);
    if (sent == 0) {
        std::fprintf(stderr, "montool: loaded %llu bytes in %.1f s: all were in place already, nothing sent\n", total,
                     figures.seconds);
        return;
    }
    std::fprintf(stderr,
                 "montool: loaded %llu bytes in %.1f s: %llu sent (the rest was in place), %.0f B/s, %.1f%% of the "
                 "line's %u bit/s%s\n",
                 total, figures.seconds, static_cast<unsigned long long>(sent), moved.bytes_per_second(),
                 100 * moved.line_share(bit_rate), bit_rate, faster_transfer(session.line).c_str());
    if (!session.transfer.packs()) doubt_the_line(session.line, moved.line_share(bit_rate));
}

std::string console_text(std::string wire) {
    std::string text;
    for (size_t i = 0; i < wire.size(); ++i) {
        // Only a CR directly before an LF is dropped; a lone CR, or one that ends the text, stays.
        // "ok\r\n" becomes "ok\n", and "a\r\r\n" becomes "a\r\n".
        if (wire[i] == '\r' && i + 1 < wire.size() && wire[i + 1] == '\n') continue;
        text += wire[i];
    }
    return text;
}

// A line that may have run is not sent again: a call or a port write
// must not happen twice.
void send_once(Session &session, const std::string &text) {
    for (unsigned failures = 0;; ++failures) {
        auto typed = session.line.type_line(text);
        if (typed == MonitorLine::Typed::DONE) return;
        if (typed == MonitorLine::Typed::UNCERTAIN) {
            throw Failure(ExitStatus::FAILED, "\"" + text + "\" was sent but its line end did not echo; it may have "
                                              "run, so it is not sent again");
        }
        // Only a cancelled line gets here: it never ran and the monitor is back at its prompt, so
        // typing it again is harmless. With 5 retries the sixth cancelled attempt throws.
        if (failures >= session.line.settings().retries) {
            throw Failure(ExitStatus::FAILED, "\"" + text + "\" could not be sent");
        }
    }
}

}  // namespace

// Consults the map alone and stops at the first segment refused, which is why the message can say
// that nothing was sent. That holds only while callers check before they load.
void check_writable(const MemoryMap &map, const MemoryImage &image, const std::string &source) {
    for (const auto &segment : image.segments) {
        if (auto why = map.refuse_write(segment.address, segment.bytes.size())) {
            throw Failure(ExitStatus::USAGE, source + ": " + *why + "; nothing sent");
        }
    }
}

void check_readable(const MemoryMap &map, uint32_t address, uint64_t length) {
    if (auto why = map.refuse_read(address, length)) throw Failure(ExitStatus::USAGE, *why + "; nothing sent");
}

void load_image(Session &session, const MemoryImage &image) {
    const auto started = std::chrono::steady_clock::now();
    // The count runs on across transfers, so a load's share of it is the difference between two
    // readings. It may be absent, and the ordinary summary is used then.
    const auto sent_before = session.transfer.payload_sent();
    // The bar runs over what is sent: a resumed load leaves out the blocks
    // that are in place already.
    std::vector<uint64_t> to_send;
    uint64_t total = 0;
    for (const auto &segment : image.segments) {
        // Asked for the whole image before the first write, because the bar needs its total at the
        // start.
        to_send.push_back(session.transfer.bytes_to_send(segment.address, segment.bytes));
        total += to_send.back();
    }
    auto figures = with_progress(
        session, "load", total,
        [&](const ProgressSink &sink) {
            uint64_t done = 0;
            for (size_t i = 0; i < image.segments.size(); ++i) {
                const auto &segment = image.segments[i];
                // A segment's progress starts again from 0, so what earlier segments sent is
                // added. With 200 of 1000 bytes to send in the first segment and 500 of 500 in the
                // second, the second moves the bar from 200 to 700.
                session.transfer.write(segment.address, segment.bytes, [&](uint64_t part) { sink(done + part); });
                done += to_send[i];
            }
        },
        started);
    // The bar counted only the bytes to send; the summary speaks of the whole image.
    figures.bytes = image.total_bytes();
    const auto sent_after = session.transfer.payload_sent();
    if (sent_before && sent_after && *sent_after - *sent_before < figures.bytes) {
        summarise_resumed(session, figures, *sent_after - *sent_before);
        return;
    }
    summarise(session, "loaded", figures);
}

void verify_image(Session &session, const MemoryImage &image) {
    std::optional<uint32_t> differs;
    auto figures = with_progress(session, "verify", image.total_bytes(), [&](const ProgressSink &sink) {
        uint64_t done = 0;
        for (const auto &segment : image.segments) {
            // Holds the address of the first difference, or nothing when the segment matches. A
            // difference ends the job, so later segments are not compared.
            differs = session.transfer.compare(segment.address, segment.bytes, [&](uint64_t part) { sink(done + part); });
            if (differs) return;
            done += segment.bytes.size();
        }
    });
    // Set before the throw, so that the report also records a failed verify.
    session.report.flag("verified", !differs);
    if (differs) throw Failure(ExitStatus::FAILED, "verify failed: the target differs at " + common::hex32(*differs));
    summarise(session, "verified", figures);
}

void save_range(Session &session, uint32_t address, uint32_t length,
                const std::function<void(const MemoryImage &)> &keep) {
    MemoryImage image;
    auto figures = with_progress(session, "save", length, [&](const ProgressSink &sink) {
        image.segments.push_back({address, session.transfer.read(address, length, sink)});
    });
    // The figures are already complete here, so the time spent writing the file does not lower the
    // rate shown.
    keep(image);
    summarise(session, "saved", figures);
}

bool run_code(Session &session, uint32_t address, uint32_t argument, std::optional<std::chrono::milliseconds> wait) {
    send_once(session, "g " + common::hex_digits(address, 1) + " " + common::hex_digits(argument, 1));
    // False here means only that nobody looked: the report gets no "returned" flag, unlike a wait
    // that ran out.
    if (!wait) return false;
    bool back = session.line.read_to_prompt(*wait).has_value();
    session.report.flag("returned", back);
    return back;
}

void check_line(const std::string &text) {
    // 79 characters pass and 80 are refused, the Enter not counted.
    if (text.size() > MonitorLine::LINE_LIMIT) {
        throw Failure(ExitStatus::USAGE, "line longer than the monitor's " + std::to_string(MonitorLine::LINE_LIMIT) +
                                             " characters: " + text.substr(0, 20) + "...");
    }
    for (unsigned char ch : text) {
        // A line end inside the text would act as Enter before type_line had checked the whole
        // echo.
        if (ch == '\r' || ch == '\n' || ch == 0) throw Failure(ExitStatus::USAGE, "a line holds no line end or NUL");
    }
}

std::string exec_line(Session &session, const std::string &text, std::chrono::milliseconds wait) {
    send_once(session, text);
    auto answer = session.line.read_to_prompt(wait);
    // The line has been taken by now and may have had its effect, so this failure does not lead to
    // another attempt.
    if (!answer) {
        throw Failure(ExitStatus::LOCKED_UP, "no prompt after \"" + text + "\": the target is locked up or runs on");
    }
    // The answer includes the prompt that ended it: "ok\r\nmonitor> " loses its last 9 characters
    // and is returned as "ok\n".
    if (answer->ends_with(MonitorLine::PROMPT)) answer->resize(answer->size() - MonitorLine::PROMPT.size());
    return console_text(*answer);
}

}  // namespace montool
