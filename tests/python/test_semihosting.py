"""Semihosting through the module: the program's output and its exit."""

import pytest

import vboard


def test_hello_from_the_board(make_board, semihosting_routines):
    board = make_board(load=[semihosting_routines], semihosting=True)
    board.expect("monitor> ")
    board.send("g 1fff1001\r")
    assert board.wait_for_exit() == 7
    assert board.program_output == "hello from the board\n"
    assert board.exit_status == 7
    assert board.transcript == "monitor> g 1fff1001\r\n"


def test_the_exit_interrupts_an_expect(make_board, semihosting_routines):
    board = make_board(load=[semihosting_routines], semihosting=True)
    board.send("g 1fff1001\r")
    with pytest.raises(vboard.Exited) as exited:
        board.expect("never shown")
    assert exited.value.status == 7


def test_without_semihosting_the_breakpoint_locks_up(make_board, semihosting_routines):
    board = make_board(load=[semihosting_routines])
    board.send("g 1fff1001\r")
    with pytest.raises(vboard.Lockup, match="breakpoint instruction"):
        board.run()
