"""A pytest plugin for tests that drive the virtual board.

The board fixture boots the firmware (build/firmware.elf, or the file
given with --vboard-firmware or VBOARD_FIRMWARE) on a fresh board for each
test; make_board boots one with other options. When a test fails, each
board it used attaches its console transcript, what its program wrote and
any lockup report to the test's report.
"""

import os
import pathlib

import pytest

import vboard


def pytest_addoption(parser):
    parser.addoption("--vboard-firmware", default=None, help="the firmware image the board fixture boots")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when != "call" or not report.failed:
        return
    for index, board in enumerate(getattr(item, "_vboard_boards", [])):
        name = f"board {index}" if index else "board"
        report.sections.append((f"{name}: console transcript", board.transcript))
        if board.program_output:
            report.sections.append((f"{name}: program output", board.program_output))
        lockup = board.lockup_report
        if lockup:
            report.sections.append((f"{name}: lockup report", "\n".join(lockup)))


@pytest.fixture
def firmware(request):
    given = request.config.getoption("--vboard-firmware") or os.environ.get("VBOARD_FIRMWARE")
    return pathlib.Path(given) if given else pathlib.Path("build/firmware.elf")


@pytest.fixture
def make_board(request, firmware):
    """Boots a board with the options given (those of vboard.Board)."""
    boards = []
    request.node._vboard_boards = boards

    def make(image=None, **options):
        board = vboard.Board(image or firmware, **options)
        boards.append(board)
        return board

    return make


@pytest.fixture
def board(make_board):
    """The firmware on a fresh board, at its prompt."""
    booted = make_board()
    booted.expect("monitor> ")
    return booted
