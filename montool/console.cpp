/*
 * Runs an interactive session in which the user's line is edited locally while the monitor's
 * output keeps appearing. run() loops over el_gets, and libedit calls back into next_char, which
 * waits for a key and shows monitor output in between. A finished line goes either to the local
 * command handler, if it starts with a dot, or through send() to the monitor, followed by
 * show_until_prompt(). partial_ ties these together: it holds the output after the last line end
 * and is what libedit shows as the prompt.
 */
#include "console.h"

#include <histedit.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "exit_status.h"
#include "interrupt.h"
#include "signal_watch.h"

namespace montool {

namespace {

constexpr auto QUIET = std::chrono::milliseconds(300);
constexpr int HISTORY_SIZE = 500;

std::vector<std::string> split_words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

}  // namespace

Console::Console(MonitorLine &line, LocalCommand local, int interrupt_fd, LockupSeen locked_up)
    : line_(line), local_(std::move(local)), locked_up_(std::move(locked_up)), interrupt_fd_(interrupt_fd) {
    editor_ = el_init("montool", stdin, stdout, stderr);
    history_ = history_init();
    HistEvent event;
    history(history_, &event, H_SETSIZE, HISTORY_SIZE);
    el_set(editor_, EL_EDITOR, "emacs");
    el_set(editor_, EL_HIST, history, history_);
    // The static callbacks find their Console through this pointer, so it is set before they are
    // installed.
    el_set(editor_, EL_CLIENTDATA, this);
    el_set(editor_, EL_PROMPT, &Console::prompt_of);
    el_set(editor_, EL_GETCFN, &Console::read_char);
}

Console::~Console() {
    // The editor goes first, because it still refers to the history.
    el_end(editor_);
    history_end(history_);
}

char *Console::prompt_of(EditLine *editor) {
    Console *self = nullptr;
    el_get(editor, EL_CLIENTDATA, &self);
    return self->partial_.data();
}

int Console::read_char(EditLine *editor, wchar_t *ch) {
    Console *self = nullptr;
    el_get(editor, EL_CLIENTDATA, &self);
    return self->next_char(ch);
}

// Waits for a key while showing what the monitor sends meanwhile (code
// started with g may print at any time).
int Console::next_char(wchar_t *ch) {
    // Results follow libedit's convention: 1 for a character, 0 for end of input, -1 for an error.
    for (;;) {
        pollfd ready[2] = {{STDIN_FILENO, POLLIN, 0}, {interrupt_fd_, POLLIN, 0}};
        // The monitor's line is not among the polled descriptors, so the 50 ms timeout bounds how
        // long its output waits to be looked at.
        int count = ::poll(ready, 2, 50);
        // Checked before the keyboard, so a signal wins over typed keys still waiting.
        if (count > 0 && (ready[1].revents & POLLIN)) {
            stop_signal_ = host_common::SignalWatch::take_from(interrupt_fd_);
            return -1;
        }
        if (count > 0 && (ready[0].revents & (POLLIN | POLLHUP))) {
            unsigned char byte;
            if (::read(STDIN_FILENO, &byte, 1) != 1) return 0;
            *ch = byte;
            return 1;
        }
        std::string output = line_.take_available(std::chrono::milliseconds(0));
        if (!output.empty()) {
            // Wipes the half-edited line so that output does not run into it; the refresh below
            // draws the prompt and the typed text again.
            std::fputs("\r\x1b[K", stdout);
            show(output);
            el_set(editor_, EL_REFRESH);
        }
    }
}

// Complete lines go to the terminal; the rest is held as the next prompt.
void Console::show(const std::string &wire) {
    // With "ab" held and "c\nde" arriving, "abc\n" is printed and "de" stays behind as the prompt.
    partial_ += wire;
    size_t end = partial_.rfind('\n');
    if (end == std::string::npos) return;
    std::fwrite(partial_.data(), 1, end + 1, stdout);
    std::fflush(stdout);
    partial_.erase(0, end + 1);
}

// Stops at the first empty result rather than at a recognised prompt, so code that runs on quietly
// does not block the console; its later output is picked up by next_char.
void Console::show_until_prompt() {
    for (;;) {
        std::string output = line_.take_available(QUIET);
        if (output.empty()) break;
        show(output);
    }
    check_lockup();
}

// A board that locked up answers nothing until it is reset: the session
// ends at once with the board's report, rather than at the next line
// after the retries have waited out a silent monitor.
void Console::check_lockup() const {
    if (locked_up_()) {
        throw Failure(ExitStatus::LOCKED_UP, "the board locked up; its monitor answers nothing until it is reset");
    }
}

void Console::send(const std::string &text) {
    if (text.size() > MonitorLine::LINE_LIMIT) {
        std::fprintf(stderr, "montool: not sent: the monitor takes lines of %zu characters at most\n",
                     MonitorLine::LINE_LIMIT);
        return;
    }
    check_lockup();
    // The editor has already shown the old prompt; left here, it would be printed again in front
    // of the reply.
    partial_.clear();
    if (!line_.type_command(text)) {
        std::fprintf(stderr, "montool: the line was damaged on its way and not run; type it again\n");
        partial_ = std::string(MonitorLine::PROMPT);
    }
}

void Console::run() {
    partial_ = std::string(MonitorLine::PROMPT);
    for (;;) {
        int count = 0;
        const char *typed = el_gets(editor_, &count);
        // Must precede the null check: a signal also makes el_gets return null, and would
        // otherwise pass for end of input.
        if (stop_signal_ != 0) throw_stopped(stop_signal_);
        if (!typed) {
            std::fputs("\n", stdout);
            return;
        }
        std::string text(typed, static_cast<size_t>(count));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // An empty line stays out of the history but is still sent to the monitor.
        if (!text.empty()) {
            HistEvent event;
            history(history_, &event, H_ENTER, text.c_str());
        }
        if (text.starts_with(".")) {
            auto words = split_words(text.substr(1));
            if (words.empty()) continue;
            try {
                if (!local_(words)) return;
            } catch (const Failure &failure) {
                // These two end the session; other failures of a dot command are printed and the
                // user may go on typing.
                if (stopped_by_signal(failure.status()) || failure.status() == ExitStatus::NO_MONITOR) throw;
                std::fprintf(stderr, "montool: %s\n", failure.what());
            }
            partial_ = std::string(MonitorLine::PROMPT);
            continue;
        }
        send(text);
        show_until_prompt();
    }
}

}  // namespace montool
