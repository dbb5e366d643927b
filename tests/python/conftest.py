import os
import pathlib

import pytest

pytest_plugins = ["vboard_pytest"]


@pytest.fixture
def semihosting_routines():
    """The assembled routines that call semihosting, linked at 0x1fff1000."""
    return pathlib.Path(os.environ["VBOARD_SEMIHOSTING_ELF"])
