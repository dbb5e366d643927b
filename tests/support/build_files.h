// Where the build leaves what the tests and benchmarks look at: the
// firmware's deliverables, the objects of its image, the board program.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace testing_support {

inline std::string firmware_file(const std::string &name) {
    return std::string(FIRMWARE_DIR) + "/" + name;
}

inline std::string firmware_path() {
    return firmware_file("firmware.elf");
}

// The relocatable objects that make up the image, one per unit.
inline std::string firmware_objects_dir() {
    return std::string(FIRMWARE_DIR) + "/objects";
}

inline std::string board_program() {
    return VBOARD_PROGRAM;
}

// Under the sanitizers the board runs several times slower, and their
// allocator holds on to freed memory: time limits that guard against a hang
// stretch by this much, and figures of memory use mean little.
constexpr bool SANITIZED = SANITIZED_BUILD != 0;
constexpr int TIME_SCALE = SANITIZED ? 4 : 1;

// A file's bytes, all of them; empty when it cannot be read.
inline std::string file_contents(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

}  // namespace testing_support
