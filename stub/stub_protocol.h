// Frames between the host tool and the loader stub, shared by both sides.
//
// Start: the tool writes the bootstrap with the monitor's commands and
// calls it with g, the argument being the length of the stub's image (a
// multiple of four) plus four. Behind the bootstrap lie a check word and
// the image; the bootstrap takes both raw from the line, last byte first,
// and runs the image (at BOOT_ENTRY) once the check holds. The check is
// the CRC-32 register from the polynomial as its first value, over the
// bytes in the order they go, not inverted at the end: the check's own
// bytes go last and leave it at zero. On a check that fails, or a pause of
// a fraction of a second, it returns to the monitor instead, which prints
// its prompt. The stub itself may also be written with the monitor's
// commands and called with g at MONITOR_ENTRY and the address of its work
// area, which follows the image.
//
// The stub the start sends takes only what every transfer needs: writes,
// reads and checks, the rate change, the end. Anything else (the deflate
// decoder, the flash commands) is a piece that the host writes with write
// frames, at the transfer's rate, and hands over with a PIECE frame: the
// stub then passes each frame of a type it does not know to the piece.
//
// Host to stub: SYNC, type, address (4 bytes), length (2 bytes), CRC-32 of
// the seven bytes from type on (4 bytes); a write frame then carries its
// data and their CRC-32. Numbers are little-endian; the CRC is the usual
// reflected CRC-32 (polynomial 0xEDB88320, from and to all ones).
//
// Stub to host: HELLO and the channel's baud rate reload (2 bytes) when it
// starts. For a write, ACK or NAK and the frame's address, so that several
// frames can be on their way before the first answer and each answer names
// its frame; ACK, the data and their CRC-32 for a read; ACK and the CRC-32
// of the memory for a check; ACK and the new reload for a rate change; ACK
// and a result word for a flash command; ACK for the end frame, after which
// the stub puts the channel back to the monitor's rate and returns, and the
// monitor prints its prompt. A frame
// whose header does not check is passed over in silence, and one that stops
// coming in for a while is given up, so the host sends again after its own
// timeout.
#pragma once

#include <stdint.h>

namespace stub_protocol {

constexpr uint8_t SYNC = 0xA5;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = 0x15;
// What the stub sends first, once it runs: "LDR3", as a little-endian word.
constexpr uint32_t HELLO = 'L' | 'D' << 8 | 'R' << 16 | '3' << 24;
constexpr unsigned HELLO_BYTES = 4 + 2;

// Frame types. None is a hexadecimal digit, and the sync byte is none
// either, so an end frame that reaches the monitor instead of the stub
// neither names a command nor adds a number to a modify walk.
constexpr uint8_t WRITE = 'W';
// Data as a raw deflate stream (RFC 1951, no header or trailer around it)
// that decodes to exactly `length` bytes, after REACH_BYTES giving how far
// back before the frame's address its distances may reach (into what the
// same transfer wrote before); the CRC is of the packed bytes as sent.
constexpr uint8_t PACKED = 'Z';
constexpr unsigned REACH_BYTES = 2;
constexpr uint32_t LONGEST_REACH = 32 * 1024;
constexpr uint8_t READ = 'R';
constexpr uint8_t CHECK = 'K';
// The address field carries the new baud rate reload. The stub answers at
// the old rate, then moves; if no good frame comes at the new rate for a
// while, it moves back to the monitor's rate by itself.
constexpr uint8_t RATE = 'B';
constexpr uint8_t END = 'X';
// The address field is where a piece has been written (its entry first):
// answered ACK and the address, after which the piece takes the frames of
// the types the stub does not know.
constexpr uint8_t PIECE = 'J';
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
// ACK or NAK, and the frame's address.
constexpr unsigned ANSWER_BYTES = 1 + 4;
constexpr uint32_t MAX_FRAME_DATA = 0xFFFF;

constexpr uint32_t CRC_POLYNOMIAL = 0xEDB88320;

// Where in its image the bootstrap runs the stub, and where g does.
constexpr uint32_t BOOT_ENTRY = 0;
constexpr uint32_t MONITOR_ENTRY = 12;

// The stub's work area: the receive ring, its two counters and the piece's
// entry; then, while a piece decodes packed frames, the deflate decoder's
// tables (two codes of 16 counts and 288 symbols, and 320 code lengths).
constexpr uint32_t RING_BYTES = 256;
constexpr uint32_t LINK_BYTES = 12 + RING_BYTES;
constexpr uint32_t INFLATE_TABLE_BYTES = 2 * (16 + 288) * 2 + 320;
constexpr uint32_t WORK_AREA_BYTES = LINK_BYTES + INFLATE_TABLE_BYTES;
// A piece's image marks where its deflate decoder begins with this word:
// the host leaves the rest off when it will send nothing packed.
constexpr uint32_t PACKING_MARK = 'P' | 'A' << 8 | 'C' << 16 | 'K' << 24;

}  // namespace stub_protocol
