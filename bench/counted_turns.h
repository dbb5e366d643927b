// Host instructions a turn of a compute loop, counted rather than timed:
// the program runs whole under callgrind for two counts of turns, and the
// difference of its totals, divided by the difference of the turns, is what
// one turn costs, start-up and end taken out. Counts do not move with what
// else the machine does, so they say where the time goes when the timed
// rows' spread is wide.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "side_by_side.h"

namespace bench {

struct CountedRuns {
    uint64_t turns;
    Contender contender;  // the program running that many turns
};

// Host instructions a turn from two runs of different turns; throws where
// a run fails.
double host_instructions_a_turn(const CountedRuns &fewer, const CountedRuns &more);

// The valgrind found at configure time, or "" where there is none.
std::string valgrind_program();

inline constexpr const char *NO_VALGRIND = "valgrind not installed: nothing counted";

}  // namespace bench
