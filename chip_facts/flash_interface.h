// How the on-chip flash is programmed: the interface's registers, the
// command sequences and the status bits that a read returns while the flash
// is busy. Shared by the board's model of the flash, the loader stub that
// programs it and the host tool, so that all three speak the same chip.
//
// Confirmed by the family's open-source debugger flash driver and the
// sample flash drivers published for the family: FASZR's two modes and its
// dummy read, the command addresses of this part type, the program, sector
// erase and chip erase sequences, and the data polling bits DQ7, DQ6, DQ5
// and DQ3.
//
// NOT confirmed by those sources, chosen here and kept in this one place so
// that a correction is one change:
// - FSTR: bit 0 RDY (the flash is ready), bit 1 HNG (an operation ran past
//   its time limit), as a later flash macro of the family defines them in
//   the debugger driver's notes.
// - The read/reset command: 0xF0 written to any address of the flash, as
//   that later macro defines it; it ends a failed operation.
// - Durations: the typical figures of the family's data sheets for this
//   flash (half-word program 16 us, small sector erase 0.3 s, large sector
//   erase 0.7 s), and a time limit of 310 us (the maximum program time)
//   after which a program that cannot complete raises DQ5.
#pragma once

#include <stdint.h>

namespace chip::flash {

// The flash interface's registers.
constexpr uint32_t FASZR = 0x40000000;  // access size: the mode
constexpr uint32_t FRWTR = 0x40000004;  // read wait cycles
constexpr uint32_t FSTR = 0x40000008;   // status
constexpr uint32_t FSYNDN = 0x40000010; // sync down

constexpr uint32_t FASZR_PROGRAMMING = 1;  // 16-bit access: commands are taken
constexpr uint32_t FASZR_RUN = 2;          // 32-bit access: reads only
constexpr uint32_t FSTR_RDY = 0x01;
constexpr uint32_t FSTR_HNG = 0x02;

// Command addresses of this part type, in the flash's own address space,
// written with half-word stores.
constexpr uint32_t COMMAND_ADDRESS_1 = 0x1550;
constexpr uint32_t COMMAND_ADDRESS_2 = 0x0AA8;

constexpr uint32_t UNLOCK_1 = 0xAA;  // at COMMAND_ADDRESS_1
constexpr uint32_t UNLOCK_2 = 0x55;  // at COMMAND_ADDRESS_2
constexpr uint32_t PROGRAM = 0xA0;   // then the half-word at its address
constexpr uint32_t ERASE = 0x80;     // then the unlock again and one of:
constexpr uint32_t SECTOR_ERASE = 0x30;  // at an address of the sector
constexpr uint32_t CHIP_ERASE = 0x10;    // at COMMAND_ADDRESS_1
constexpr uint32_t READ_RESET = 0xF0;

// A sector is two halves, the flash's two 16-bit macros side by side in
// each 8 bytes: the words whose address has this bit clear, and those with
// it set. A sector erase empties the half its address names, which is why
// the driver erases at the sector's address and at the address + 4.
constexpr uint32_t HALF_SELECT = 0x4;

// What a read returns while an operation runs.
constexpr uint32_t DQ7 = 0x80;  // data polling: the complement of bit 7 being programmed, 0 while erasing
constexpr uint32_t DQ6 = 0x40;  // toggles on every read while busy
constexpr uint32_t DQ5 = 0x20;  // time limit exceeded
constexpr uint32_t DQ3 = 0x08;  // sector erase timer: the erase has started

// Durations in nanoseconds (not confirmed: see above).
constexpr uint64_t PROGRAM_NS = 16'000;
constexpr uint64_t PROGRAM_LIMIT_NS = 310'000;
constexpr uint64_t SMALL_SECTOR_ERASE_NS = 300'000'000;
constexpr uint64_t LARGE_SECTOR_ERASE_NS = 700'000'000;
constexpr uint32_t SMALL_SECTOR_BYTES = 0x4000;
// The window after a sector erase command before the erase itself starts
// (DQ3 still 0).
constexpr uint64_t ERASE_TIMER_NS = 50'000;

}  // namespace chip::flash
