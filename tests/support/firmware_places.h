// Places in the built firmware that tests compare what they see with,
// taken from the ELF file as the tools take them, so that no test holds a
// compiled address that moves when the code changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

// Where GDB puts a breakpoint on the firmware's function (past its
// prologue), as GDB itself reads it from the ELF file that the tests'
// sessions load: the firmware without its debug information.
uint32_t gdb_breakpoint_address(std::string_view function);
// Where a function of the firmware starts (Thumb bit clear), by its name
// as the source spells it: C++ functions are found by their mangled
// names, those in an anonymous namespace included.
uint32_t firmware_function(std::string_view name);
// The bytes GDB's load sends: the loadable segments' file sizes.
uint64_t firmware_load_size();

// "0x0000034a", as GDB shows a stop's pc and the lockup line shows it.
std::string hex8(uint32_t value);
// "0x34a", as GDB's info registers shows it.
std::string hex_short(uint32_t value);

}  // namespace testing_support
