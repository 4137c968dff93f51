# The tests use the extension module as installed, or as built into a folder on
# PYTHONPATH (for a plain CMake build: PYTHONPATH=build/py).
import pytest

import sdk_python3_module


@pytest.fixture(scope="session")
def sdk():
    return sdk_python3_module
