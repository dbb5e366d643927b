// Frames between the host tool and the loader stub, shared by both sides.
//
// Host to stub: SYNC, type, address (4 bytes), length (2 bytes), CRC-32 of
// the seven bytes from type on (4 bytes); a write frame then carries its
// data and their CRC-32. Numbers are little-endian; the CRC is the usual
// reflected CRC-32 (polynomial 0xEDB88320, from and to all ones).
//
// Stub to host: ACK or NAK for a write; ACK, the data and their CRC-32 for a
// read; ACK and the CRC-32 of the memory for a check; ACK and a result word
// for a flash command; ACK for the end frame,
// after which the stub returns to the monitor and the monitor prints its
// prompt. A frame whose header does not check is passed over in silence,
// and one that stops coming in for a while is given up, so the host sends
// again after its own timeout.
#pragma once

#include <stdint.h>

namespace stub_protocol {

constexpr uint8_t SYNC = 0xA5;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = 0x15;
// What the stub sends first, once it runs: "LDR1", as a little-endian word.
constexpr uint32_t HELLO = 'L' | 'D' << 8 | 'R' << 16 | '1' << 24;

// Frame types. None is a hexadecimal digit, and the sync byte is none
// either, so an end frame that reaches the monitor instead of the stub
// neither names a command nor adds a number to a modify walk.
constexpr uint8_t WRITE = 'W';
constexpr uint8_t READ = 'R';
constexpr uint8_t CHECK = 'K';
constexpr uint8_t END = 'X';
// Flash commands, run by the stub from RAM. A sector erase names the
// sector's first byte (the length is not used). A program frame names the
// flash destination and the length, and carries 4 data bytes, the RAM
// address the bytes are taken from (written there before), and their
// CRC-32; a bad CRC is answered NAK. A blank check names a range.
constexpr uint8_t SECTOR_ERASE = 'S';
constexpr uint8_t PROGRAM = 'P';
constexpr uint8_t BLANK_CHECK = 'Y';
// The result word: all done, or the address where the flash failed (or,
// for a blank check, the first byte that is not erased).
constexpr uint32_t FLASH_DONE = 0xFFFFFFFF;

constexpr unsigned HEADER_BYTES = 1 + 1 + 4 + 2 + 4;
constexpr unsigned HEADER_CHECKED_BYTES = 7;
constexpr unsigned CRC_BYTES = 4;
constexpr uint32_t MAX_FRAME_DATA = 0xFFFF;

constexpr uint32_t CRC_POLYNOMIAL = 0xEDB88320;

}  // namespace stub_protocol
