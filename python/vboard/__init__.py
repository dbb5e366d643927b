"""The virtual board, driven from Python: boot the firmware, talk to its
console with send() and expect(), reach memory behind the firmware's back,
call its routines, and read its registers and counters.

Timeouts are in board seconds: a test waits as long on a loaded CI machine
as on a quiet one.
"""

import re

from ._vboard import Engine, ImageError, Stop

__all__ = ["Board", "Lockup", "Timeout", "Exited", "ImageError"]


class Lockup(Exception):
    """The core locked up; report holds the board's lines about it."""

    def __init__(self, reason, report):
        super().__init__("lockup: " + reason)
        self.reason = reason
        self.report = list(report)


class Timeout(Exception):
    """The text did not come within the timeout; received holds what did."""

    def __init__(self, pattern, timeout, received):
        super().__init__(f"{pattern!r} did not come within {timeout} s of board time; received {received!r}")
        self.received = received


class Exited(Exception):
    """The program ended the board through semihosting, with status."""

    def __init__(self, status):
        super().__init__(f"the program exited with status {status}")
        self.status = status


def _text(data):
    return data.decode("latin-1")


class Board:
    """One board; as many as wanted live side by side, each on its own."""

    def __init__(self, image, external_ram=0, load=(), realtime=False, semihosting=False, semihosting_root=""):
        self._engine = Engine(str(image), external_ram, [str(path) for path in load], realtime, semihosting,
                              str(semihosting_root))
        self._pending = ""  # received and not yet matched by expect()
        self.transcript = ""  # every console byte received, as text
        self.program_output = ""  # what the program wrote through semihosting

    def send(self, text_or_bytes):
        data = text_or_bytes.encode("latin-1") if isinstance(text_or_bytes, str) else bytes(text_or_bytes)
        self._engine.send(data)

    def expect(self, text_or_regex, timeout=1.0):
        """Runs the board until the console shows the text (or a match of
        the compiled regex), and returns what came up to and including it.
        Raises Lockup, Exited or Timeout."""
        if isinstance(text_or_regex, str):
            pattern = re.compile(re.escape(text_or_regex))
        else:
            pattern = text_or_regex
        deadline = self._engine.now_ns + int(timeout * 1e9)
        while True:
            match = pattern.search(self._pending)
            if match:
                taken, self._pending = self._pending[: match.end()], self._pending[match.end():]
                return taken
            stop = self._run(deadline)
            if stop in (Stop.IDLE, Stop.DEADLINE):
                raise Timeout(text_or_regex if isinstance(text_or_regex, str) else text_or_regex.pattern,
                              timeout, self._pending)

    def run(self, timeout=1.0):
        """Runs the board for up to timeout board seconds, or until the
        firmware waits for input with none left; returns what the console
        showed meanwhile. Raises Lockup or Exited."""
        deadline = self._engine.now_ns + int(timeout * 1e9)
        while self._run(deadline) == Stop.OUTPUT:
            pass
        taken, self._pending = self._pending, ""
        return taken

    def wait_for_exit(self, timeout=1.0):
        """Runs until the program exits through semihosting; its status."""
        try:
            self.run(timeout)
        except Exited as exited:
            return exited.status
        raise Timeout("the program's exit", timeout, self._pending)

    def _run(self, deadline):
        stop = self._engine.run_until(deadline)
        self._collect()
        if stop == Stop.LOCKUP:
            raise Lockup(self._engine.lockup_reason, self._engine.lockup_report())
        if stop == Stop.EXIT:
            raise Exited(self._engine.exit_status)
        return stop

    def _collect(self):
        received = _text(self._engine.take_output())
        self._pending += received
        self.transcript += received
        self.program_output += _text(self._engine.take_program_output())

    def reset(self):
        """As the reset pin: the firmware boots again."""
        self._engine.reset()
        self._pending = ""

    def read(self, address, length):
        """Memory behind the firmware's back, as bytes."""
        return self._engine.read(address, length)

    def write(self, address, data):
        self._engine.write(address, bytes(data))

    def call(self, symbol_or_address, *args):
        """Calls a routine of the firmware or a loaded program by its
        symbol or address (odd for Thumb code) with up to four arguments;
        returns r0. Raises RuntimeError if it does not come back."""
        return self._engine.call(symbol_or_address, [int(arg) & 0xFFFFFFFF for arg in args])

    @property
    def registers(self):
        return self._engine.registers()

    @property
    def instructions(self):
        return self._engine.instructions

    @property
    def statistics(self):
        return self._engine.statistics()

    @property
    def time(self):
        """Board time in seconds."""
        return self._engine.now_ns / 1e9

    @property
    def exit_status(self):
        return self._engine.exit_status

    @property
    def lockup_report(self):
        """The lockup's reason and report lines, or None if the core runs."""
        reason = self._engine.lockup_reason
        return ["lockup: " + reason] + self._engine.lockup_report() if reason else None

    @property
    def notices(self):
        return self._engine.notices()
