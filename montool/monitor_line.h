// The monitor's side of the line: a command is typed only after its prompt,
// every echoed byte is checked, and a line that went wrong is cancelled and
// the monitor brought back to its prompt before anything is sent again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "exit_status.h"
#include "line_loss.h"
#include "link.h"

namespace montool {

struct LineSettings {
    unsigned bit_rate = 38400;
    // Added to every wait beyond the line time of what is awaited: the
    // latency of adapters, drivers and a busy host.
    std::chrono::milliseconds slack{1000};
    // How often one line is sent again before the transfer fails.
    unsigned retries = 5;
};

class MonitorLine {
public:
    static constexpr std::string_view PROMPT = "monitor> ";
    static constexpr std::string_view WALK_PROMPT_END = " -> ";
    // The longest line the monitor takes; a longer one is refused whole.
    static constexpr size_t LINE_LIMIT = 79;

    MonitorLine(Link &link, LineSettings settings) : link_(link), settings_(settings), bit_rate_(settings.bit_rate) {}

    // Brings the monitor to its command prompt, whatever it was doing:
    // a half-typed line is made too long to be taken, a modify walk is
    // ended, and with `end_stub` a loader stub that may be running is sent
    // its end frame. Throws with `when_silent` if the monitor does not answer.
    void synchronise(ExitStatus when_silent = ExitStatus::LOCKED_UP, bool end_stub = false);

    enum class Typed {
        DONE,       // echoed exactly, Enter taken
        CANCELLED,  // the echo differed before Enter: the line never ran
        UNCERTAIN,  // Enter was sent but its echo did not come back right
    };
    // At a prompt just seen: types the line, checks its echo, and only then
    // sends Enter, so that a damaged command never runs. On anything but
    // DONE the monitor is back at its prompt.
    Typed type_line(std::string_view text);
    // The same for a call of code that takes the line over once it runs
    // (the loader's bootstrap): on UNCERTAIN nothing is sent after Enter,
    // since the code may be taking every byte, and the caller brings the
    // line back to the prompt in a way both the code and the monitor take.
    Typed type_call(std::string_view text);
    bool type_command(std::string_view text) { return type_line(text) == Typed::DONE; }
    // An answer in a modify walk, sent with its Enter at once; its echo and
    // line end are checked afterwards. False (and the monitor back at its
    // prompt) when they differ: the caller writes that unit again.
    bool type_answer(std::string_view text);

    // The next bytes must be exactly these; false at the first difference
    // or when they do not come in time.
    bool expect(std::string_view text);
    bool expect_prompt() { return expect(PROMPT); }
    // The next line, without its CR LF; nothing on a timeout or when no
    // line end comes within `longest` characters.
    std::optional<std::string> read_line(size_t longest);
    // The next `count` bytes, whatever they are; the wait allows for
    // `after` characters still to cross the line before them.
    std::optional<std::string> read_exactly(size_t count, size_t after = 0);
    // A reply of `expected` characters that ends at the monitor's prompt (a
    // dump's lines): what came, up to the prompt at the start of a line, or
    // up to a pause of the quiet time once bytes came (the prompt lost
    // bytes, or the reply broke off). The next line typed finds out, by
    // its echo, whether the monitor is at its prompt.
    std::string read_reply(size_t expected, std::span<const std::string_view> ends);
    // The ends of a dump's reply, and of a modify walk's answer (the next
    // unit's prompt, or the command prompt once the walk ended).
    static constexpr std::string_view DUMP_ENDS[] = {"\nmonitor> ", "\rmonitor> "};
    static constexpr std::string_view WALK_ENDS[] = {WALK_PROMPT_END, PROMPT};
    // Everything up to a prompt after which the line stays quiet, prompt
    // included; nothing if no prompt came within `wait`.
    std::optional<std::string> read_to_prompt(std::chrono::milliseconds wait);
    // Console output as it comes, for the interactive console.
    std::string take_available(std::chrono::milliseconds wait);
    // An answer that comes in one run once `after` characters have crossed
    // to the other side (the loader stub's): its first byte is awaited as
    // long as the latency seen so far allows (the whole slack until one
    // answer came), and a pause inside it means it lost bytes. Nothing
    // then, as on a timeout.
    // `steady`: the sender has nothing to work out between the answer's
    // bytes (a read's data), so a pause much shorter shows the loss.
    std::optional<std::string> read_answer(size_t count, size_t after, bool steady = false);
    // Whether bytes of the last answer came, when it came short: the
    // request got through, and the line has been quiet since.
    bool answer_started() const { return answer_came_ != 0; }
    // After a stop signal cut a read_exactly or read_answer short: waits up to `longest`
    // for the rest of the answer it awaited, drops it, and says whether it
    // all came.
    bool finish_answer(std::chrono::milliseconds longest);
    // Drops what comes until the monitor's prompt, for at most `longest`;
    // whether the prompt came.
    bool drop_to_prompt(std::chrono::milliseconds longest);
    // Drops what has come in and what still comes until the line is quiet,
    // or `longest` has passed.
    void discard_until_quiet();
    void discard_until_quiet(std::chrono::milliseconds longest);
    // The same, returning what came.
    std::string take_until_quiet();
    // The failure's text when the monitor is busy sending, not silent.
    static constexpr std::string_view BUSY = "the monitor is still sending";
    // The failure's text when the line never falls quiet.
    static constexpr std::string_view NEVER_QUIET = "the line never falls quiet";
    void send_raw(std::string_view bytes) { link_.send(bytes); }
    Traffic traffic() const { return link_.traffic(); }

    std::chrono::milliseconds time_for(size_t characters) const;
    // The bare line time of so many characters, without the slack.
    std::chrono::milliseconds line_time(size_t characters) const;
    const LineSettings &settings() const { return settings_; }
    // The rate the line runs at now, which waits are worked out for: the
    // monitor's (settings().bit_rate), or another that a loader stub moved
    // to. Moves the host's end of the line with it.
    unsigned bit_rate() const { return bit_rate_; }
    void set_bit_rate(unsigned bit_rate) {
        link_.set_bit_rate(bit_rate);
        bit_rate_ = bit_rate;
    }
    // The rate a loader stub's transfer ran at, once the far end answered
    // there; 0 while every transfer kept to the monitor's.
    unsigned transfer_bit_rate() const { return transfer_bit_rate_; }
    void note_transfer_bit_rate(unsigned bit_rate) { transfer_bit_rate_ = bit_rate; }
    // What the replies of known length lost on their way (dumps, whose
    // command the monitor took, and the loader stub's answers), and how
    // often an exchange of so many characters is tried again for it.
    const LineLoss &loss() const { return loss_; }
    void note_reply(size_t expected, size_t received) { loss_.note(expected, received); }
    unsigned retries_for(size_t characters) const { return loss_.retries_for(characters, settings_.retries); }
    uint64_t resends() const { return resends_; }
    void count_resend() { ++resends_; }

private:
    bool fill_to(size_t count, std::chrono::steady_clock::time_point deadline);
    bool fill_more(std::chrono::steady_clock::time_point deadline);
    // `fell_quiet`, if given, says whether the line fell quiet before `longest`.
    std::string read_until_quiet(std::chrono::milliseconds first, std::chrono::milliseconds longest,
                                 bool *fell_quiet = nullptr);
    std::chrono::milliseconds quiet_time() const;

    Link &link_;
    LineSettings settings_;
    unsigned bit_rate_;
    unsigned transfer_bit_rate_ = 0;
    std::string received_;
    uint64_t resends_ = 0;
    LineLoss loss_;
    size_t owed_ = 0;  // the bytes a read_exactly under way awaits
    size_t answer_came_ = 0;  // the bytes of the last read_answer that came
    // The longest an answer's first byte took beyond its line time.
    std::optional<std::chrono::milliseconds> latency_;
};

}  // namespace montool
