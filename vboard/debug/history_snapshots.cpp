// The history's snapshots: when they are taken, which are kept, and the
// board restored from the latest one before a count.
#include "history.h"

#include <chrono>
#include <unordered_set>

namespace vboard {

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Snapshots of a future that is no longer the run's.
void History::drop_future(uint64_t at) {
    while (checkpoints_.size() > 1 &&
           (checkpoints_.back().at() > at || checkpoints_.back().next_event > next_)) {
        checkpoints_.pop_back();
    }
    count_snapshots();
}

size_t History::start_at(uint64_t count) {
    if (checkpoints_.empty()) {
        // Given up: nothing to go back to but power-on.
        board_.power_on();
        next_ = 0;
        return 0;
    }
    size_t latest = 0;
    while (latest + 1 < checkpoints_.size() && checkpoints_[latest + 1].at() <= count) ++latest;
    const Checkpoint &checkpoint = checkpoints_[latest];
    checkpoint.snapshot.restore(board_);
    next_ = checkpoint.next_event;
    apply_due();
    return latest;
}

void History::live_ran(double seconds) {
    if (given_up_ || behind()) return;
    live_seconds_ += seconds;
    if (live_seconds_ >= SNAPSHOT_SPACING * snapshot_seconds_ && board_.instructions() != checkpoints_.back().at()) {
        snapshot_now();
        thin_out();
    }
    trim();
}

void History::snapshot_here() {
    if (given_up_ || behind() || board_.instructions() == checkpoints_.back().at()) return;
    snapshot_now();
}

void History::snapshot_now() {
    const auto start = std::chrono::steady_clock::now();
    const BoardSnapshot *previous = checkpoints_.empty() ? nullptr : &checkpoints_.back().snapshot;
    checkpoints_.push_back({BoardSnapshot(board_, previous), events_.size()});
    count_snapshots();
    snapshot_seconds_ = seconds_since(start);
    live_seconds_ = 0;
}

// The oldest snapshot and the newest stay; between them, the older a
// snapshot the further from its newer neighbour it must be to stay. While
// they alone are over the ceiling, the one closest to its newer neighbour
// goes.
void History::thin_out() {
    const uint64_t now = checkpoints_.back().at();
    for (size_t i = checkpoints_.size() - 2; i >= 1; --i) {
        const uint64_t age = now - checkpoints_[i].at();
        if (checkpoints_[i + 1].at() - checkpoints_[i].at() < age / SNAPSHOT_DENSITY) {
            checkpoints_.erase(checkpoints_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    count_snapshots();
    while (checkpoints_.size() > 2 && snapshot_bytes_ > ceiling_) {
        size_t closest = 1;
        for (size_t i = 2; i + 1 < checkpoints_.size(); ++i) {
            if (checkpoints_[i + 1].at() - checkpoints_[i].at() <
                checkpoints_[closest + 1].at() - checkpoints_[closest].at()) {
                closest = i;
            }
        }
        checkpoints_.erase(checkpoints_.begin() + static_cast<std::ptrdiff_t>(closest));
        count_snapshots();
    }
}

void History::count_snapshots() {
    std::unordered_set<const void *> seen;
    snapshot_bytes_ = 0;
    for (const Checkpoint &checkpoint : checkpoints_) snapshot_bytes_ += checkpoint.snapshot.bytes_beside(seen);
}

// At the end of the run, live, where a snapshot of the present can be
// taken: over the ceiling, the oldest history goes until a share of it is
// left, or only the present's snapshot is.
void History::trim() {
    if (given_up_ || behind() || snapshot_bytes_ + event_bytes_ <= ceiling_) return;
    const size_t target = ceiling_ / 100 * TRIM_TO_PERCENT;
    const uint64_t began = begin();
    while (snapshot_bytes_ + event_bytes_ > target) {
        if (checkpoints_.size() == 1) {
            if (events_.empty()) break;
            snapshot_now();
        }
        drop_oldest();
    }
    // Said once: a flood of changes would say it again and again.
    if (say_ && !trimmed_ && begin() != began) {
        say_("the debugger's history reached its ceiling of " + std::to_string(ceiling_ >> 10) +
             " KiB: its oldest part goes from now on, and going back stops at its beginning (now instruction " +
             std::to_string(begin()) + ")");
    }
    trimmed_ = trimmed_ || begin() != began;
}

// The oldest snapshot goes, and the changes recorded before the next: the
// history begins at that one.
void History::drop_oldest() {
    checkpoints_.erase(checkpoints_.begin());
    const size_t first = checkpoints_.front().next_event;
    for (size_t i = 0; i < first; ++i) event_bytes_ -= bytes_of(events_[i]);
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(first));
    next_ -= first;
    for (Checkpoint &checkpoint : checkpoints_) checkpoint.next_event -= first;
    count_snapshots();
}

}  // namespace vboard
