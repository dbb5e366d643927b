#include "line_loss.h"

#include <algorithm>
#include <cmath>

namespace montool {

namespace {

// The chance that one exchange still fails after all its tries.
constexpr double LEFT_TO_CHANCE = 1e-9;
constexpr unsigned MOST_TIMES_RETRIES = 20;
// Below this chance of one exchange getting through, the line is hopeless.
constexpr double HOPELESS = 1.0 / 20;

}  // namespace

void LineLoss::note(size_t expected, size_t received) {
    expected_ += expected;
    lost_ += received < expected ? expected - received : 0;
}

double LineLoss::rate() const { return expected_ == 0 ? 0.0 : static_cast<double>(lost_) / expected_; }

unsigned LineLoss::retries_for(size_t characters, unsigned retries) const {
    const double through = std::pow(1.0 - rate(), static_cast<double>(characters));
    if (through >= 1.0 || through < HOPELESS) return retries;
    const double needed = std::ceil(std::log(LEFT_TO_CHANCE) / std::log(1.0 - through)) - 1;
    return static_cast<unsigned>(std::clamp<double>(needed, retries, MOST_TIMES_RETRIES * retries));
}

}  // namespace montool
