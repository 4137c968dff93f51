"""How signal arrays and keyword options reach the engine, seen through import_ola.

With the derived frame geometry import_ola returns its input rebuilt sample by
sample, so its result shows the samples that the array conversion read.
"""
import array

import numpy as np
import pytest

RATE = 16000.0


def roundtrip(sdk, signal, **options):
    result = sdk.import_ola(signal, RATE, **options)
    assert result.dtype == np.float32 and result.ndim == 1
    return result


def expected_samples(signal):
    return np.ascontiguousarray(signal).ravel().astype(np.float32)


# Views of a 3 x 4 x 5 array of the values 1 ... 60.
VIEWS = {
    "c3d": lambda base: base,
    "transposed": lambda base: base.T,
    "fortran": np.asfortranarray,
    "strided": lambda base: base[:, ::2, 1:],
    "reversed": lambda base: base[::-1, :, ::-2],
    "step7": lambda base: base.ravel()[::7],
    "column": lambda base: base[1, :, 2],
    "broadcast": lambda base: np.broadcast_to(base[0, 0], (6, 5)),  # zero stride
    "scalar": lambda base: base[1, 2, 3, ...],  # zero dimensions: one sample
    "empty": lambda base: base[:, :0],
    "misaligned": lambda base: misaligned(base),  # data one byte off the element alignment
    "misaligned-strided": lambda base: misaligned(base)[:, 1::2, ::-1],
}


def misaligned(array):
    storage = np.zeros(array.nbytes + 1, np.uint8)
    view = np.ndarray(array.shape, array.dtype, buffer=storage, offset=1)
    view[...] = array
    assert not view.flags.aligned
    return view


@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_layouts_are_read_in_row_major_order(sdk, view, dtype):
    signal = view(np.arange(1.0, 61.0, dtype=dtype).reshape(3, 4, 5))
    result = roundtrip(sdk, signal)
    np.testing.assert_allclose(result, expected_samples(signal), rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_strided_views_read_only_their_own_elements(sdk, dtype):
    base = np.arange(40, dtype=dtype).reshape(4, 10)
    for view in (base[:, 3], base[::2, ::-3], base[1:3, 1:9:2].T):
        assert not view.flags.c_contiguous
        np.testing.assert_allclose(roundtrip(sdk, view), expected_samples(view), rtol=1e-6, atol=1e-6)


def test_float64_values_narrow_to_nearest_float32(sdk):
    signal = np.array([1e300, -1e300, np.nan, 1e-50, 0.1, 3.4028235e38])  # the last rounds down to the largest float
    result = roundtrip(sdk, signal)
    assert result[0] == np.inf and result[1] == -np.inf and np.isnan(result[2])
    np.testing.assert_allclose(result[3:], signal[3:].astype(np.float32), rtol=1e-6)


@pytest.mark.parametrize(
    "make_signal, expected",
    [
        (lambda: array.array("f", [0.5, -1.5, 2.0]), [0.5, -1.5, 2.0]),
        (lambda: array.array("d", [0.5, -1.5]), [0.5, -1.5]),
        (lambda: memoryview(np.array([1.0, 2.0, 3.0, 4.0], np.float32))[::2], [1.0, 3.0]),
        (lambda: memoryview(np.arange(6.0).reshape(2, 3)), np.arange(6.0)),
        (lambda: np.frombuffer(np.array([7.0, 8.0], np.float32).tobytes(), np.float32), [7.0, 8.0]),
    ],
    ids=["array-f", "array-d", "memoryview-strided", "memoryview-2d", "read-only"],
)
def test_buffer_protocol_objects(sdk, make_signal, expected):
    np.testing.assert_allclose(roundtrip(sdk, make_signal()), expected, rtol=1e-6)


@pytest.mark.parametrize(
    "signal",
    [
        np.zeros(4, np.int16),
        np.zeros(4, np.int64),
        np.zeros(4, bool),
        np.zeros(4, np.complex64),
        np.zeros(4, np.float16),
        np.zeros(0, np.int32),
        b"\x00\x00\x80?",
        array.array("i", [1, 2]),
    ],
    ids=["int16", "int64", "bool", "complex64", "float16", "empty-int32", "bytes", "array-i"],
)
def test_other_element_types_are_refused(sdk, signal):
    with pytest.raises(RuntimeError, match=r"^Only float32 or float64 types supported\.$"):
        sdk.import_ola(signal, RATE)


def test_signals_of_2_to_the_31_elements_are_refused(sdk):
    huge = np.broadcast_to(np.float32(0.0), (2**31,))  # no memory behind it
    with pytest.raises(ValueError, match="2147483647"):
        sdk.import_ola(huge, RATE)
    with pytest.raises(ValueError, match="2147483647"):
        sdk.import_ola(np.broadcast_to(np.float64(0.0), (2**20, 2**20, 2**16)), RATE)


def test_result_owns_its_samples(sdk):
    signal = np.linspace(-1.0, 1.0, 1000, dtype=np.float32)
    result = sdk.import_ola(signal, RATE)
    del signal
    import gc
    gc.collect()
    assert result.flags.c_contiguous and result.flags.writeable
    result[0] = 5.0
    np.testing.assert_allclose(result[1:], np.linspace(-1.0, 1.0, 1000, dtype=np.float32)[1:], atol=1e-6)


# Option texts are read as std::stoi reads them; the engine's error names the
# value read (with the derived hop of 220 samples at 44.1 kHz, winlen 12 cannot run).
@pytest.mark.parametrize("value", ["12", "12abc", " 12", "\t+12", "12.9", 12.9, np.float32(12.5), 12])
def test_integer_option_texts(sdk, value):
    with pytest.raises(ValueError, match=r"must not exceed winlen 12$"):
        sdk.import_ola(SIGNAL_44K, 44100.0, winlen=value)


SIGNAL_44K = np.zeros(1000, np.float32)


@pytest.mark.parametrize(
    "value, error, message",
    [
        ("abc", ValueError, "invalid stoi argument"),
        ("", ValueError, "invalid stoi argument"),
        (True, ValueError, "invalid stoi argument"),
        (None, ValueError, "invalid stoi argument"),
        (" ", ValueError, "invalid stoi argument"),
        (2147483648, IndexError, "stoi argument out of range"),
        ("-2147483649", IndexError, "stoi argument out of range"),
    ],
)
def test_integer_option_errors(sdk, value, error, message):
    with pytest.raises(error, match=r"^" + message + r"$"):
        sdk.import_ola(SIGNAL_44K, 44100.0, winlen=value)


class Unprintable:
    def __str__(self):
        raise ZeroDivisionError("no text")


@pytest.mark.parametrize(
    "options, error",
    [
        ({"winlen": Unprintable()}, ZeroDivisionError),
        ({"unused": Unprintable()}, ZeroDivisionError),  # every option becomes text
        ({"winlen": "\ud800"}, UnicodeEncodeError),
    ],
)
def test_option_values_without_text(sdk, options, error):
    with pytest.raises(error):
        sdk.import_ola(SIGNAL_44K, 44100.0, **options)


def test_unknown_options_are_ignored(sdk):
    t = np.arange(8820) / 44100.0
    voice = sum(np.sin(2 * np.pi * 180.0 * k * t + k) / k for k in range(1, 40)).astype(np.float32)
    expected = sdk.import_ola(voice, 44100.0)
    # Keys next to "winlen" and "timestep", with values that change the frames
    # when they reach the engine under the real keys.
    unknown = {"winlen_inner": 300, "timesteps": 50, "Winlen": 300, "window": "none", "f0_min": 27.5}
    np.testing.assert_array_equal(sdk.import_ola(voice, 44100.0, **unknown), expected)
    assert not np.array_equal(sdk.import_ola(voice, 44100.0, winlen=300, timestep=50), expected)
