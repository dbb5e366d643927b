"""The board fixture's report of a failed test."""

pytest_plugins = ["pytester"]


def test_a_failure_attaches_the_transcript_and_the_lockup(pytester, firmware):
    pytester.makepyfile("""
        import vboard

        def test_fails(board):
            board.send("g 30000001\\r")
            board.expect("monitor> ")

        def test_passes(board):
            board.send("dw 0 3\\r")
            board.expect("monitor> ")
    """)
    result = pytester.runpytest_subprocess("-p", "vboard_pytest", "--vboard-firmware", str(firmware.resolve()),
                                           "-p", "no:cacheprovider")
    result.assert_outcomes(passed=1, failed=1)
    result.stdout.fnmatch_lines([
        "*board: console transcript*",
        "monitor> g 30000001",
        "*board: lockup report*",
        "lockup: bus fault fetching from 0x30000000 at pc 0x30000000",
    ])
    # The passing test attaches nothing.
    assert result.stdout.str().count("console transcript") == 1
