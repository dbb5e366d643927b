/*
 * Keeps count of a transfer and redraws one line on standard error as it moves. Each update
 * records the byte count, but a redraw happens only when the bar is shown and the last one is at
 * least REDRAW old. The final figures come from the last recorded count, so update must be called
 * with the full amount before finish.
 */
#include "progress.h"

namespace montool {

namespace {

constexpr auto REDRAW = std::chrono::milliseconds(200);
constexpr int BAR_WIDTH = 24;

std::string bytes_text(uint64_t bytes) {
    char text[32];
    if (bytes < 10 * 1024) std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    else std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
    return text;
}

}  // namespace

Progress::Progress(std::string what, uint64_t total, unsigned bit_rate, bool shown,
                   std::chrono::steady_clock::time_point start)
    : what_(std::move(what)), total_(total), bit_rate_(bit_rate), shown_(shown), start_(start) {}

void Progress::update(uint64_t done) {
    done_ = done;
    auto now = std::chrono::steady_clock::now();
    if (!shown_ || now - drawn_ < REDRAW) return;
    drawn_ = now;
    draw(done, std::chrono::duration<double>(now - start_).count());
}

// `done` must not exceed the total, since the remainder is unsigned. With 512 of 2048 bytes done,
// 24 * 512 / 2048 fills 6 of the 24 places; a total of 0 shows a full bar instead of dividing by
// zero.
void Progress::draw(uint64_t done, double seconds) {
    TransferFigures figures{done, seconds};
    double rate = figures.bytes_per_second();
    int filled = total_ ? static_cast<int>(BAR_WIDTH * done / total_) : BAR_WIDTH;
    std::string bar(filled, '#');
    bar.resize(BAR_WIDTH, '.');
    long left = rate > 0 ? static_cast<long>((total_ - done) / rate) : 0;
    std::fprintf(stderr, "\r%s [%s] %s / %s  %.0f B/s (%.0f%% of the line)  %ld:%02ld left \x1b[K", what_.c_str(),
                 bar.c_str(), bytes_text(done).c_str(), bytes_text(total_).c_str(), rate,
                 100 * figures.line_share(bit_rate_), left / 60, left % 60);
}

TransferFigures Progress::finish() {
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (shown_) std::fprintf(stderr, "\r\x1b[K");
    return {done_, seconds};
}

}  // namespace montool
