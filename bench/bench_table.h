// One row of the benchmark table, and the small helpers that fill it.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

struct Row {
    std::string figure;
    std::string measured;
    std::string goal;
    std::string verdict;  // "yes", "NO" or "-" where there is no goal
    std::string how;
};

inline std::string format(const char *pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

inline std::string verdict(bool met) {
    return met ? "yes" : "NO";
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// How wide the figure, measured and goal columns are printed: as wide as
// their longest entry, and at least as their headings.
inline std::array<int, 3> column_widths(const std::vector<Row> &rows) {
    size_t widths[3] = {6, 8, 4};
    for (const auto &row : rows) {
        widths[0] = std::max(widths[0], row.figure.size());
        widths[1] = std::max(widths[1], row.measured.size());
        widths[2] = std::max(widths[2], row.goal.size());
    }
    return {static_cast<int>(widths[0]), static_cast<int>(widths[1]), static_cast<int>(widths[2])};
}

// Wall-clock seconds from start until now.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench
