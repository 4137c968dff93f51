"""import_ola rebuilds its input frame by frame."""
import math

import numpy as np
import pytest

# rate -> (winlen, timestep) derived as 10 ms and 5 ms
GEOMETRY = {16000.0: (160, 80), 22050.0: (220, 110), 44100.0: (441, 220), 48000.0: (480, 240)}


def lengths_for(winlen, timestep):
    half = winlen - (winlen - 1) // 2  # input samples that complete the first frame
    return sorted({1, 2, half - 1, half, winlen - 1, winlen, winlen + 1,
                   7 * timestep, 7 * timestep + 3, 3 * winlen + timestep - 1, 20011})


@pytest.mark.parametrize("rate", GEOMETRY)
def test_reproduces_input_with_derived_geometry(sdk, rate):
    rng = np.random.default_rng(int(rate))
    for n in lengths_for(*GEOMETRY[rate]):
        signal = rng.uniform(-1.0, 1.0, n).astype(np.float32)
        result = sdk.import_ola(signal, rate)
        assert result.shape == (n,), n
        np.testing.assert_allclose(result, signal, rtol=1e-5, atol=1e-6, err_msg=f"length {n}")


@pytest.mark.parametrize("rate", GEOMETRY)
def test_default_geometry_is_10_ms_frames_every_5_ms_truncated(sdk, rate):
    # Each geometry rebuilds the input, but with its own rounding: the output
    # bits tell the frame length and hop apart.
    winlen, timestep = GEOMETRY[rate]
    signal = np.random.default_rng(7).standard_normal(6000).astype(np.float32)
    default = sdk.import_ola(signal, rate)
    np.testing.assert_array_equal(default, sdk.import_ola(signal, rate, winlen=winlen, timestep=timestep))
    for other in [(winlen - 1, timestep), (winlen + 1, timestep), (winlen, timestep - 1), (winlen, timestep + 1)]:
        assert not np.array_equal(default, sdk.import_ola(signal, rate, winlen=other[0], timestep=other[1])), other


def test_empty_signal_gives_empty_float32_array(sdk):
    result = sdk.import_ola(np.zeros(0, np.float32), 44100.0)
    assert result.dtype == np.float32 and result.shape == (0,)


def test_two_dimensional_float64_signal_is_one_run(sdk):
    signal = np.sin(np.arange(3000.0) / 7.0).reshape(30, 100)
    result = sdk.import_ola(signal, 22050.0)
    assert result.shape == (3000,)
    np.testing.assert_allclose(result, signal.ravel(), atol=1e-5)


@pytest.mark.parametrize(
    "winlen, timestep",
    [(64, 64), (64, 1), (101, 50), (400, 400), (401, 300), (2, 2), (2, 1)],
)
def test_given_geometry_keeps_every_sample(sdk, winlen, timestep):
    # Hops longer than the samples before the first frame included: the signal
    # ends before a hop of output could be held back, and nothing is dropped.
    half = winlen - (winlen - 1) // 2
    for n in sorted({1, half, half + 1, timestep - 1, timestep, timestep + 1, winlen + 3, 5 * timestep + 7} - {0}):
        signal = np.random.default_rng(n).uniform(-1.0, 1.0, n).astype(np.float32)
        result = sdk.import_ola(signal, 8000.0, winlen=winlen, timestep=timestep)
        assert result.shape == (n,), (winlen, timestep, n)
        np.testing.assert_allclose(result, signal, rtol=1e-5, atol=1e-6)


# The shortest frame is 2 samples (one sample's normalised window is 0/0). A
# given winlen below it is named with its value, whatever the timestep; a
# negative one is derived from the rate (at 300 Hz: winlen 3, timestep 1).
@pytest.mark.parametrize(
    "winlen, timestep, refused",
    [(0, 1, True), (0, -1, True), (0, 5, True), (1, 1, True), (1, -1, True), (1, 5, True),
     (2, 1, False), (2, 2, False), (2, -1, False)],
)
def test_given_winlen_below_two_is_refused_alike(sdk, winlen, timestep, refused):
    signal = np.random.default_rng(11).uniform(-1.0, 1.0, 50).astype(np.float32)
    if refused:
        with pytest.raises(ValueError, match=f"^import_ola: winlen must be at least 2, got {winlen}$"):
            sdk.import_ola(signal, 300.0, winlen=winlen, timestep=timestep)
        return
    np.testing.assert_allclose(sdk.import_ola(signal, 300.0, winlen=winlen, timestep=timestep), signal,
                               rtol=1e-5, atol=1e-6)


def test_rate_has_no_effect_when_both_lengths_are_given(sdk):
    signal = np.random.default_rng(3).standard_normal(5000).astype(np.float32)
    results = [sdk.import_ola(signal, rate, winlen=300, timestep=100) for rate in (8000.0, 44100.0, 96000.0)]
    for result in results[1:]:
        np.testing.assert_array_equal(result, results[0])


@pytest.mark.parametrize(
    "options, same_as",
    [
        ({"winlen": 441.7}, {"winlen": 441}),  # the text 441.7 reads as 441
        ({"timestep": -5}, {}),                 # negative: derived from the rate
        ({"winlen": -1, "timestep": "-3"}, {}),
        ({"winlen": -7}, {}),
    ],
)
def test_option_values_equivalent_to_others(sdk, options, same_as):
    signal = np.random.default_rng(5).standard_normal(9000).astype(np.float32)
    np.testing.assert_array_equal(sdk.import_ola(signal, 44100.0, **options),
                                  sdk.import_ola(signal, 44100.0, **same_as))


@pytest.mark.parametrize(
    "rate, options, message",
    [
        (199.0, {}, r"cannot derive timestep from rate 199 Hz \(0\.995 samples\)"),
        (44100.0, {"winlen": 0}, r"winlen must be at least 2, got 0"),
        (44100.0, {"winlen": 1, "timestep": 1}, r"winlen must be at least 2, got 1"),  # 0/0 window
        (150.0, {"timestep": 1}, r"winlen 1 \(derived from rate 150 Hz\) and timestep 1: winlen must be at least 2"),
        (300.0, {"winlen": 1}, r"winlen must be at least 2, got 1"),
        (44100.0, {"timestep": 0}, r"timestep must be at least 1, got 0"),
        (44100.0, {"winlen": 100, "timestep": 101}, r"timestep 101 must not exceed winlen 100"),
        (44100.0, {"winlen": 100}, r"timestep 220 \(derived from rate 44100 Hz\) must not exceed winlen 100"),
        (44100.0, {"winlen": 2**30, "timestep": 2**30},
         r"winlen 1073741824 and timestep 1073741824 need an output ring of 4294967296 slots, more than 2147483647"),
        (16000.0, {"winlen": 2**30}, r"winlen 1073741824 and timestep 80 \(derived from rate 16000 Hz\) need an "
         r"output ring of 2147483808 slots, more than 2147483647"),
        (1e11, {}, r"winlen 999999979 and timestep 499999989 \(both derived from rate 1e\+11 Hz\) need an output "
         r"ring of 2999999936 slots, more than 2147483647"),
        (math.nan, {}, r"cannot derive timestep from rate nan Hz \(nan samples\)"),
        (math.inf, {"winlen": 10}, r"cannot derive timestep from rate inf Hz \(inf samples\)"),
        (-44100.0, {}, r"cannot derive timestep from rate -44100 Hz \(-220\.5 samples\)"),
        (1e12, {}, r"cannot derive timestep from rate 1e\+12 Hz \(5e\+09 samples\)"),
    ],
)
def test_geometry_the_engine_cannot_run_is_value_error(sdk, rate, options, message):
    # The whole message: each value the caller gave is named once.
    with pytest.raises(ValueError, match=f"^import_ola: {message}$"):
        sdk.import_ola(np.ones(1000, np.float32), rate, **options)


# The normalised window's values shrink as 1/winlen: with few frames over a
# sample its window sum falls below 2^-22, where the sample could only come out
# scaled by its window weight. Such a geometry is refused; 2^22 still restores.
@pytest.mark.parametrize(
    "rate, options, message",
    [
        (16000.0, {"winlen": 2**24, "timestep": 2**24}, r"winlen 16777216 and timestep 16777216 leave 16000 of"),
        (16000.0, {"winlen": 2**23, "timestep": 2**23}, r"winlen 8388608 and timestep 8388608 leave 16000 of"),
        (1e9, {}, r"winlen 10000000 and timestep 5000000 \(both derived from rate 1e\+09 Hz\) leave 16000 of"),
        (8e8, {}, r"winlen 8000000 and timestep 4000000 \(both derived from rate 8e\+08 Hz\) leave \d+ of"),
        # Frames of hundreds of millions of samples, refused before the engine
        # would take gigabytes and seconds to set them up and run them.
        (3e10, {}, r"winlen 300000010 and timestep 150000005 \(both derived from rate 3e\+10 Hz\) leave 16000 of"),
        (2e10, {}, r"winlen 200000000 and timestep 100000000 \(both derived from rate 2e\+10 Hz\) leave 16000 of"),
        (2e10, {"winlen": 2 * 10**8},
         r"winlen 200000000 and timestep 100000000 \(derived from rate 2e\+10 Hz\) leave 16000 of"),
        (2e10, {"timestep": 10**8},
         r"winlen 200000000 \(derived from rate 2e\+10 Hz\) and timestep 100000000 leave 16000 of"),
        (16000.0, {"winlen": 2**22, "timestep": 2**22}, None),
        (4.4e8, {}, None),
    ],
)
def test_window_sums_below_the_floor_are_refused(sdk, rate, options, message):
    x = np.random.default_rng(3).normal(0.0, 0.1, 16000).astype(np.float32)
    if message is None:
        np.testing.assert_allclose(sdk.import_ola(x, rate, **options), x, rtol=0, atol=1e-6)
        return
    with pytest.raises(ValueError, match=f"^import_ola: {message} the 16000 samples with a window sum below 2\\^-22"):
        sdk.import_ola(x, rate, **options)


# Frames as long as their hop: from 670,891 samples on the frame's end values
# fall below the floor. The count is the samples that reach them. Frames of
# 670,892 samples are centred like odd ones, on element 335,445: their first
# floored value (element 670,813) is output sample 335,368, so one sample less
# still runs.
@pytest.mark.parametrize("winlen, n, message", [
    (670890, 10**6, None),
    (670891, 10**6, r"winlen 670891 and timestep 670891 leave 92 of the 1000000 samples with a window sum below "
                    r"2\^-22, where they cannot be restored; use a shorter timestep"),
    (670892, 335368, None),
    (670892, 335369, r"winlen 670892 and timestep 670892 leave 1 of the 335369 samples with a window sum below "
                     r"2\^-22, where they cannot be restored; use a shorter timestep"),
])
def test_window_sum_floor_boundary(sdk, winlen, n, message):
    x = np.random.default_rng(11).normal(0.0, 0.1, n).astype(np.float32)
    if message is None:
        np.testing.assert_allclose(sdk.import_ola(x, 16000.0, winlen=winlen, timestep=winlen), x, rtol=0, atol=1e-6)
        return
    with pytest.raises(ValueError, match=f"^import_ola: {message}$"):
        sdk.import_ola(x, 16000.0, winlen=winlen, timestep=winlen)


def test_element_type_error_comes_before_option_errors(sdk):
    with pytest.raises(RuntimeError, match="Only float32 or float64"):
        sdk.import_ola(np.zeros(8, np.int32), 44100.0, winlen="abc")
