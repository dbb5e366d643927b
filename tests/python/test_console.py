"""The console, memory and calls as a test suite drives them."""

import re
import threading

import pytest

import vboard


def test_dump_of_the_vector_table(board):
    board.send("dw 0 7\r")
    assert board.expect("monitor> ") == (
        "dw 0 7\r\n00000000: 20010000 00000101                     ... ....        \r\nmonitor> ")


def test_expect_takes_a_regex_and_keeps_what_follows(board):
    board.send("dw 0 3\r")
    assert board.expect(re.compile(r"0000000\d: ([0-9a-f]{8})")).endswith("00000000: 20010000")
    # The rest of the line is still there for the next expect.
    assert board.expect("monitor> ").startswith("    ")


def test_write_and_read_behind_the_firmwares_back(board):
    board.write(0x1FFF8000, b"\x01\x02\x03")
    board.send("db 1fff8000 1fff8002\r")
    assert "1fff8000: 01 02 03 " in board.expect("monitor> ")
    board.send("mb 1fff8001 aa\r")
    board.expect("monitor> ")
    assert board.read(0x1FFF8000, 3) == b"\x01\xaa\x03"
    assert board.read(0, 8) == bytes.fromhex("0000012001010000")


def test_a_bad_address_is_an_error_not_a_crash(board):
    with pytest.raises(RuntimeError, match="0x30000000"):
        board.read(0x30000000, 4)
    with pytest.raises(RuntimeError):
        board.write(0x30000000, b"\0")


def test_a_lockup_raises_with_the_boards_report(board):
    board.send("g 30000001\r")
    with pytest.raises(vboard.Lockup) as lockup:
        board.expect("monitor> ")
    assert lockup.value.reason == "bus fault fetching from 0x30000000 at pc 0x30000000"
    assert any("pc  0x30000000" in line for line in lockup.value.report)
    assert board.lockup_report[0] == "lockup: " + lockup.value.reason


def test_the_timeout_is_board_time(board):
    before = board.time
    with pytest.raises(vboard.Timeout) as timeout:
        board.send("dw 0 3\r")
        board.expect("never shown", timeout=0.5)
    assert "00000000: 20010000" in timeout.value.received
    assert board.time - before < 0.5 + 0.01


def test_registers_instructions_and_statistics(board):
    assert board.registers["sp"] >= 0x1FFF0000
    assert board.registers["xpsr"] & (1 << 24)
    before = board.instructions
    board.send("dw 0 3\r")
    board.expect("monitor> ")
    assert board.instructions > before
    stats = board.statistics
    assert stats["console_received"] == len("dw 0 3\r")
    assert stats["instructions"] == board.instructions
    assert stats["console_lost_to_overrun"] == 0


def test_call_a_routine_by_symbol_and_by_address(make_board, semihosting_routines):
    board = make_board(load=[semihosting_routines], semihosting=True)
    # SYS_TICKFREQ through the routine that makes one call.
    assert board.call("semihosting_call", 0x31, 0) == 1_000_000_000
    # The same routine by its address, Thumb bit set, as a branch takes it.
    assert board.call(0x1FFF100F, 0x31, 0) == 1_000_000_000
    with pytest.raises(KeyError):
        board.call("no_such_routine")
    with pytest.raises(RuntimeError, match="bus fault"):
        board.call(0x30000001)


def test_many_boards_in_one_process(firmware):
    boards = [vboard.Board(firmware) for _ in range(4)]
    for index, each in enumerate(boards):
        each.expect("monitor> ")
        each.write(0x1FFF8000, bytes([index]))

    def dump(each, results, index):
        each.send("db 1fff8000 1fff8000\r")
        results[index] = each.expect("monitor> ")

    results = [None] * len(boards)
    threads = [threading.Thread(target=dump, args=(each, results, i)) for i, each in enumerate(boards)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    for index, text in enumerate(results):
        assert f"1fff8000: 0{index} " in text
