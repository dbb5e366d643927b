// The shell examples that the README and the pages in docs/ show with their
// output, as the documentation test reads them: a fenced block right after
// a line `<!-- checked -->`, whose lines starting with "$ " are commands (a
// here-document's lines belong to its command) and whose other lines are
// what the commands print.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct DocExample {
    std::string file;
    int line = 0;                    // of the opening fence, counted from 1
    std::vector<std::string> commands;
    std::vector<std::string> output;  // a "…" stands for any text
};

std::vector<DocExample> checked_examples(const std::string &file, const std::string &text);

// Whether an output line matches its expected line, "…" matching any text.
bool line_matches(const std::string &expected, const std::string &seen);

// What a terminal shows after these bytes, as lines: a line overwritten
// after a carriage return shows its last text, trailing blanks trimmed,
// trailing empty lines dropped.
std::vector<std::string> screen_lines(const std::string &seen);

// The fenced block that follows the line `marker` in text, without its
// fences; empty when there is none.
std::string block_after(const std::string &text, const std::string &marker);

}  // namespace testing_support
