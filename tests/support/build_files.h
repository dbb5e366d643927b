// Where the build leaves what the tests and benchmarks look at: the
// firmware's deliverables, the objects of its image, the board program.
#pragma once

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

}  // namespace testing_support
