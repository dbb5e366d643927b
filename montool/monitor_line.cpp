#include "monitor_line.h"

#include <algorithm>
#include <utility>

#include "stub_frames.h"

namespace montool {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Filling the monitor's line buffer past its limit makes it refuse the
// line, or write nothing for a walk answer: the one safe way to take back
// bytes it has already taken, since it has no line editing. Twice the limit
// still overflows it when the line loses many of them; and should too few
// arrive, "x" is no hexadecimal digit, so it adds no number to a line.
constexpr char FILLER = 'x';
constexpr size_t FILLER_LENGTH = 2 * (MonitorLine::LINE_LIMIT + 1);
// Before looking for the prompt, what is still on its way is let through,
// for at most this long (a long dump may be under way).
constexpr milliseconds DRAIN_LIMIT{3000};
// A busy monitor sends at least this much while the tool waits for the
// cancel line's echo, of which a run this long shows the monitor reading.
constexpr size_t BUSY_OUTPUT = 64;
constexpr size_t FILLER_ECHO_RUN = 8;

// Of the quiet time, what allows for a busy host rather than the line.
constexpr milliseconds QUIET_BASE{50};

bool ends_with(std::string_view text, std::string_view end) { return text.ends_with(end); }

}  // namespace

std::chrono::milliseconds MonitorLine::time_for(size_t characters) const {
    // Ten bit times a character, twice over for a line that runs slow.
    uint64_t micros = characters * 20'000'000ull / bit_rate_;
    return milliseconds(micros / 1000 + 1) + settings_.slack;
}

milliseconds MonitorLine::line_time(size_t characters) const {
    return milliseconds(characters * 10'000ull / settings_.bit_rate + 1);
}

milliseconds MonitorLine::quiet_time() const { return QUIET_BASE + time_for(40) - settings_.slack; }

bool MonitorLine::fill_more(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    return link_.receive(received_, left + milliseconds(1));
}

bool MonitorLine::fill_to(size_t count, Clock::time_point deadline) {
    while (received_.size() < count) {
        if (!fill_more(deadline) && Clock::now() >= deadline) return false;
    }
    return true;
}

std::string MonitorLine::read_until_quiet(milliseconds first, milliseconds longest, bool *fell_quiet) {
    std::string text = std::exchange(received_, {});
    auto end = Clock::now() + longest;
    milliseconds wait = text.empty() ? first : quiet_time();
    bool quiet = false;
    while (Clock::now() < end) {
        size_t before = text.size();
        if (!link_.receive(text, wait) || text.size() == before) {
            quiet = true;
            break;
        }
        wait = quiet_time();
    }
    if (fell_quiet) *fell_quiet = quiet;
    return text;
}

void MonitorLine::discard_until_quiet() { read_until_quiet(quiet_time(), DRAIN_LIMIT); }

std::string MonitorLine::take_until_quiet() { return read_until_quiet(quiet_time(), DRAIN_LIMIT); }

void MonitorLine::discard_until_quiet(milliseconds longest) { read_until_quiet(quiet_time(), longest); }

void MonitorLine::synchronise(ExitStatus when_silent, bool end_stub) {
    const std::string cancel = std::string(FILLER_LENGTH, FILLER) + "\r";
    bool heard = false;
    for (unsigned attempt = 0; attempt <= settings_.retries; ++attempt) {
        bool quiet_before = false, quiet_after = false;
        heard |= !read_until_quiet(quiet_time(), DRAIN_LIMIT, &quiet_before).empty();
        link_.send(cancel);
        std::string answer = read_until_quiet(time_for(2 * FILLER_LENGTH + 20), DRAIN_LIMIT, &quiet_after);
        heard |= !answer.empty();
        // Output came but none of it echoes the cancel line: the monitor is
        // busy with an earlier line (a long dump that an interrupted tool
        // left running) and reads no input until it is done. Trying again
        // would only wait out the same output.
        if (!ends_with(answer, PROMPT) && answer.size() > BUSY_OUTPUT &&
            answer.find(std::string(FILLER_ECHO_RUN, FILLER)) == std::string::npos) {
            throw Failure(when_silent, std::string(BUSY) + " (a long dump an earlier command started?): wait until "
                                                             "it is done, or reset the board");
        }
        // Bytes without end, echo among them or not: the monitor's every
        // answer ends at its prompt, and a dump was caught just above, so
        // this is something else talking (noise, another program, a line
        // at another rate). More tries would only hear more of it.
        if (!quiet_before && !quiet_after && !ends_with(answer, PROMPT)) {
            throw Failure(when_silent == ExitStatus::NO_MONITOR ? ExitStatus::NO_MONITOR : ExitStatus::FAILED,
                          std::string(NEVER_QUIET) + ": bytes that are no monitor's answer keep coming (noise, "
                                                     "another program, or another bit rate?)");
        }
        if (ends_with(answer, WALK_PROMPT_END)) {
            link_.send(".\r");
            answer = read_until_quiet(time_for(30), DRAIN_LIMIT);
        }
        // Only once no line is half typed and no walk runs: at the prompt
        // the end frame's bytes make a few refused lines, the last one
        // finished by another over-long line.
        if (end_stub) {
            link_.send(end_frame() + cancel);
            answer = read_until_quiet(time_for(3 * FILLER_LENGTH + 100), DRAIN_LIMIT);
        }
        heard |= !answer.empty();
        if (ends_with(answer, PROMPT)) {
            received_.clear();
            return;
        }
    }
    // A target that answers, only never with its prompt whole, is alive
    // behind a line that loses or garbles bytes: no lockup, and no
    // missing monitor either.
    if (heard) {
        throw Failure(ExitStatus::FAILED, "the monitor answers, but never with its prompt whole: "
                                          "the line loses or garbles bytes");
    }
    throw Failure(when_silent, "the monitor does not answer");
}

MonitorLine::Typed MonitorLine::type_line(std::string_view text) {
    Typed typed = type_call(text);
    if (typed == Typed::UNCERTAIN) synchronise();
    return typed;
}

MonitorLine::Typed MonitorLine::type_call(std::string_view text) {
    link_.send(text);
    if (!expect(text)) {
        synchronise();
        return Typed::CANCELLED;
    }
    link_.send("\r");
    return expect("\r\n") ? Typed::DONE : Typed::UNCERTAIN;
}

bool MonitorLine::type_answer(std::string_view text) {
    std::string line = std::string(text) + "\r";
    link_.send(line);
    if (!expect(std::string(text) + "\r\n")) {
        synchronise();
        return false;
    }
    return true;
}

bool MonitorLine::expect(std::string_view text) {
    auto deadline = Clock::now() + time_for(text.size());
    size_t checked = 0;
    while (checked < text.size()) {
        if (received_.size() <= checked && !fill_to(checked + 1, deadline)) return false;
        size_t upto = std::min(received_.size(), text.size());
        if (received_.compare(checked, upto - checked, text.substr(checked, upto - checked)) != 0) return false;
        checked = upto;
    }
    received_.erase(0, text.size());
    return true;
}

std::optional<std::string> MonitorLine::read_line(size_t longest) {
    auto deadline = Clock::now() + time_for(longest + 2);
    size_t searched = 0;
    for (;;) {
        size_t end = received_.find("\r\n", searched);
        if (end != std::string::npos) {
            std::string line = received_.substr(0, end);
            received_.erase(0, end + 2);
            return line;
        }
        if (received_.size() > longest + 1) return std::nullopt;
        searched = received_.empty() ? 0 : received_.size() - 1;
        if (!fill_more(deadline) && Clock::now() >= deadline) return std::nullopt;
    }
}

std::optional<std::string> MonitorLine::read_exactly(size_t count, size_t after) {
    owed_ = count;
    bool whole = fill_to(count, Clock::now() + time_for(count + after));
    owed_ = 0;
    if (!whole) return std::nullopt;
    std::string text = received_.substr(0, count);
    received_.erase(0, count);
    return text;
}

std::optional<std::string> MonitorLine::read_answer(size_t count, size_t after, bool steady) {
    // Beyond the latency seen, room for a host that is busy for a moment.
    constexpr milliseconds LATENCY_MARGIN{50};
    constexpr int LATENCY_FACTOR = 4;
    owed_ = count;
    const auto sent = Clock::now();
    const auto last = sent + time_for(count + after);
    const milliseconds crossing = 2 * line_time(after + 1);
    const milliseconds allowance =
        latency_ ? std::min(settings_.slack, LATENCY_MARGIN + LATENCY_FACTOR * *latency_) : settings_.slack;
    const auto first = std::min(last, sent + crossing + allowance);
    while (received_.empty()) {
        if (!fill_more(first) && Clock::now() >= first) break;
    }
    if (!received_.empty()) {
        auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - sent) - line_time(after + 1);
        latency_ = std::max(latency_.value_or(milliseconds(0)), std::max(took, milliseconds(0)));
    }
    // The sender does not pause inside an answer: a pause longer than the
    // quiet time (and a busy host's moment) means bytes were lost. In a
    // steady answer, once the line has shown its latency, a pause of a few
    // times that is enough, so that on a line that loses bytes a short
    // answer costs little time.
    constexpr milliseconds PAUSE_MARGIN{10};
    milliseconds pause = quiet_time() + LATENCY_MARGIN;
    if (steady && latency_) pause = std::min(pause, quiet_time() - QUIET_BASE + PAUSE_MARGIN + LATENCY_FACTOR * *latency_);
    while (!received_.empty() && received_.size() < count) {
        const auto deadline = std::min(last, Clock::now() + pause);
        const size_t before = received_.size();
        fill_more(deadline);
        if (received_.size() == before && Clock::now() >= deadline) break;
    }
    owed_ = 0;
    answer_came_ = received_.size();
    if (!received_.empty()) loss_.note(count, std::min(count, received_.size()));
    if (received_.size() < count) return std::nullopt;
    std::string text = received_.substr(0, count);
    received_.erase(0, count);
    return text;
}

std::string MonitorLine::read_reply(size_t expected, std::span<const std::string_view> ends) {
    const auto deadline = Clock::now() + time_for(expected);
    auto at_end = [&] {
        return std::any_of(ends.begin(), ends.end(), [&](std::string_view end) { return ends_with(received_, end); });
    };
    while (!at_end()) {
        const auto until = received_.empty() ? deadline : std::min(deadline, Clock::now() + quiet_time());
        const size_t before = received_.size();
        fill_more(until);
        if (received_.size() == before && Clock::now() >= until) break;
    }
    return std::exchange(received_, {});
}

bool MonitorLine::drop_to_prompt(milliseconds longest) {
    const auto deadline = Clock::now() + longest;
    while (!ends_with(received_, PROMPT)) {
        if (!fill_more(deadline) && Clock::now() >= deadline) break;
    }
    const bool prompt = ends_with(received_, PROMPT);
    received_.clear();
    return prompt;
}

bool MonitorLine::finish_answer(milliseconds longest) {
    const size_t owed = std::exchange(owed_, 0);
    bool whole = owed == 0 || fill_to(owed, Clock::now() + longest);
    received_.clear();
    return whole;
}

std::optional<std::string> MonitorLine::read_to_prompt(milliseconds wait) {
    // `wait` is how long the line may stay silent: a long dump keeps it busy.
    auto deadline = Clock::now() + wait;
    for (;;) {
        // A prompt in a dump's text column is followed by more of the line.
        if (ends_with(received_, PROMPT) || ends_with(received_, WALK_PROMPT_END)) {
            size_t before = received_.size();
            link_.receive(received_, quiet_time());
            if (received_.size() == before) return std::exchange(received_, {});
            continue;
        }
        size_t before = received_.size();
        if (fill_more(deadline) && received_.size() > before) {
            deadline = Clock::now() + wait;
        } else if (Clock::now() >= deadline) {
            return std::nullopt;
        }
    }
}

std::string MonitorLine::take_available(milliseconds wait) {
    link_.receive(received_, wait);
    return std::exchange(received_, {});
}

}  // namespace montool
