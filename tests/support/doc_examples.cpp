#include "doc_examples.h"

#include <algorithm>
#include <sstream>

namespace testing_support {

namespace {

constexpr const char *MARKER = "<!-- checked -->";
constexpr const char *ANY = "…";

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The word that ends a here-document started on this command line, if any:
// `<<'END'`, `<<"END"` or `<<END`.
std::string here_document_end(const std::string &command) {
    size_t at = command.find("<<");
    if (at == std::string::npos) return {};
    std::string word = command.substr(at + 2);
    if (!word.empty() && word[0] == '-') word.erase(0, 1);
    size_t end = word.find_first_of(" \t;|&");
    word = word.substr(0, end);
    if (word.size() >= 2 && (word.front() == '\'' || word.front() == '"')) word = word.substr(1, word.size() - 2);
    return word;
}

}  // namespace

std::vector<DocExample> checked_examples(const std::string &file, const std::string &text) {
    std::vector<DocExample> examples;
    const auto lines = split_lines(text);
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i] != MARKER || lines[i + 1].rfind("```", 0) != 0) continue;
        DocExample example{file, static_cast<int>(i + 2), {}, {}};
        size_t j = i + 2;
        for (; j < lines.size() && lines[j].rfind("```", 0) != 0; ++j) {
            const std::string &line = lines[j];
            if (line.rfind("$ ", 0) != 0) {
                example.output.push_back(line);
                continue;
            }
            std::string command = line.substr(2);
            if (std::string end = here_document_end(command); !end.empty()) {
                while (++j < lines.size() && lines[j] != end) command += "\n" + lines[j];
                command += "\n" + end;
            }
            example.commands.push_back(command);
        }
        examples.push_back(std::move(example));
        i = j;
    }
    return examples;
}

bool line_matches(const std::string &expected, const std::string &seen) {
    const std::string any = ANY;
    size_t wild = expected.find(any);
    if (wild == std::string::npos) return expected == seen;
    const std::string head = expected.substr(0, wild), tail = expected.substr(wild + any.size());
    if (seen.compare(0, head.size(), head) != 0) return false;
    // The wildcard takes as little as it may, so that what follows it is
    // matched as early as it can be; each later place is tried too.
    for (size_t from = head.size(); from <= seen.size(); ++from) {
        if (line_matches(tail, seen.substr(from))) return true;
    }
    return false;
}

std::vector<std::string> screen_lines(const std::string &seen) {
    // A terminal's own treatment of what a progress bar sends: a carriage
    // return goes back to the line's start, where the next text overwrites
    // it, and "erase in line" (ESC [ K) clears from the cursor on.
    std::vector<std::string> lines(1);
    size_t cursor = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        const char c = seen[i];
        std::string &line = lines.back();
        if (c == '\n') {
            lines.emplace_back();
            cursor = 0;
        } else if (c == '\r') {
            cursor = 0;
        } else if (c == '\x1b' && seen.compare(i, 3, "\x1b[K") == 0) {
            line.erase(std::min(cursor, line.size()));
            i += 2;
        } else {
            if (cursor < line.size()) {
                line[cursor] = c;
            } else {
                line += c;
            }
            ++cursor;
        }
    }
    for (auto &line : lines) {
        size_t end = line.find_last_not_of(" \t");
        line.erase(end == std::string::npos ? 0 : end + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

std::string block_after(const std::string &text, const std::string &marker) {
    size_t at = text.find(marker + "\n```");
    if (at == std::string::npos) return {};
    size_t start = text.find('\n', at + marker.size() + 1);
    size_t end = text.find("\n```", start);
    if (start == std::string::npos || end == std::string::npos) return {};
    return text.substr(start + 1, end - start);
}

}  // namespace testing_support
