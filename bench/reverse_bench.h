// Rows for reverse execution: steps back and searches for the last hit
// after runs of several lengths, the snapshots' memory and the speed of a
// run with a debugger beside one without.
#pragma once

#include <vector>

#include "bench_table.h"

namespace bench {

void reverse_rows(std::vector<Row> &rows);

}  // namespace bench
