"""Module contents, sub-modules, info text, the decibel helpers and call matching."""
import ctypes
import importlib
import json
import math

import numpy as np
import pytest

CONTENTS = [
    "import_version", "eoi", "uneoi", "import_info_str", "float32", "float64",
    "db2lin", "lin2db", "import_transform", "import_ola", "import_estimation_f0", "stft_compare",
]


def test_contents_in_creation_order(sdk):
    names = [name for name in vars(sdk) if not name.startswith("__")]
    assert names == CONTENTS
    assert sdk.__doc__ is None
    assert sdk.import_version == "0.51.2"


def test_info_text_is_json_with_dftkit_section_and_version(sdk):
    text = sdk.import_info_str
    info = json.loads(text)
    assert list(info) == ["dftkit", "version"]
    assert info["version"] == "0.51.2"
    assert isinstance(info["dftkit"], dict) and info["dftkit"]
    # The section's lines follow the opening on the first line; the closing
    # members form the last line, without a line feed after it.
    assert text.startswith('{"dftkit":{ ')
    head, last = text.rsplit("\n", 1)
    assert last == '},"version":"0.51.2"}'
    assert not any(line.endswith(" ") for line in head.split("\n"))


@pytest.mark.parametrize(
    "name, doc, size, eps, smallest, largest",
    [
        ("float32", "This is float32 sub-module.", 4, 2.0**-23, 2.0**-126, 3.4028234663852886e38),
        ("float64", "This is float64 sub-module.", 8, 2.0**-52, 2.0**-1022, 1.7976931348623157e308),
    ],
)
def test_float_submodules(sdk, name, doc, size, eps, smallest, largest):
    sub = getattr(sdk, name)
    assert importlib.import_module("sdk_python3_module." + name) is sub
    assert sub.__doc__ == doc
    assert [key for key in vars(sub) if not key.startswith("__")] == ["size", "eps", "min", "max"]
    assert type(sub.size) is int and sub.size == size
    for value, expected in [(sub.eps, eps), (sub.min, smallest), (sub.max, largest)]:
        assert type(value) is float and value == expected


def _powf(x, y):
    libm = ctypes.CDLL(None)
    libm.powf.restype = ctypes.c_float
    libm.powf.argtypes = [ctypes.c_float, ctypes.c_float]
    return libm.powf(x, y)


@pytest.mark.parametrize(
    "function, argument, expected",
    [
        ("db2lin", 0.0, 1.0),
        ("db2lin", 20.0, 10.0),
        ("db2lin", -20.0, 0.10000000149011612),  # the float nearest 0.1, widened
        ("db2lin", 1, _powf(10.0, float(np.float32(1.0) * np.float32(0.05)))),  # an int is a float
        ("db2lin", np.float64(-20.0), 0.10000000149011612),
        ("db2lin", 1e40, math.inf),  # the argument narrows to +inf
        ("lin2db", 10.0, 20.0),
        ("lin2db", -10.0, 20.0),
        ("lin2db", 0.0, -math.inf),
    ],
)
def test_decibel_conversions_in_single_precision(sdk, function, argument, expected):
    assert getattr(sdk, function)(argument) == expected


def test_lin2db_of_nan_is_nan(sdk):
    assert math.isnan(sdk.lin2db(math.nan))


def test_eoi_and_uneoi_return_none(sdk):
    assert sdk.eoi() is None
    assert sdk.uneoi() is None


def test_doc_texts(sdk):
    assert sdk.eoi.__doc__ == "eoi() -> None"
    assert sdk.uneoi.__doc__ == "uneoi() -> None"
    assert sdk.db2lin.__doc__ == "db2lin(arg: float, /) -> float\n\ndb2lin"
    assert sdk.lin2db.__doc__ == "lin2db(arg: float, /) -> float\n\nlin2db"
    assert sdk.import_ola.__doc__ == (
        "import_ola(arg0: ndarray[], arg1: float, /, **kwargs) -> numpy.ndarray[dtype=float32]")


SIGNAL = np.zeros(4, np.float32)


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("eoi", (1,), {}),
        ("uneoi", (), {"x": 1}),
        ("db2lin", ("1",), {}),
        ("db2lin", (), {"arg": 1.0}),  # positional only
        ("db2lin", (None,), {}),
        ("lin2db", (1.0, 2.0), {}),
        ("lin2db", (10**400,), {}),  # an int too large for a double
        ("import_ola", (SIGNAL, 16000.0, {}), {}),  # options go by keyword only
        ("import_ola", (SIGNAL,), {"rate": 16000.0}),
        ("import_ola", (None, 16000.0), {}),
        ("import_ola", ([0.0, 1.0], 16000.0), {}),  # a list is not an array
        ("import_ola", (SIGNAL, "16000"), {}),
    ],
)
def test_calls_that_match_no_signature_raise_type_error(sdk, name, args, kwargs):
    with pytest.raises(TypeError, match=r"^" + name + r"\(\): incompatible function arguments\."):
        getattr(sdk, name)(*args, **kwargs)


class Index:
    def __index__(self):
        return 150


@pytest.mark.parametrize("rate", [150, np.float64(150.0), np.int32(150), Index()])
def test_rate_accepts_any_number(sdk, rate):
    # At 150 Hz the derived hop is 0 samples: the call reaches the engine's set-up.
    with pytest.raises(ValueError, match=r"rate 150 Hz"):
        sdk.import_ola(SIGNAL, rate)
