"""Which stage of the test command runs the suite: the sanitizer stage runs it
in an interpreter with AddressSanitizer's runtime preloaded, against the
module built with it, unoptimised and many times slower."""
import pytest


def _address_sanitizer_loaded():
    try:
        with open("/proc/self/maps") as maps:
            return "libasan" in maps.read()
    except OSError:
        return False


SANITIZED = _address_sanitizer_loaded()

# Cases on signals of millions of samples, whose point is the arithmetic of
# long streams: the Release stage runs them; under the sanitizers the shorter
# cases beside them take the same paths.
long_signal = pytest.mark.skipif(SANITIZED, reason="long signal: run by the Release stage")
