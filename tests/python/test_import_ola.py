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
    ],
)
def test_option_values_equivalent_to_others(sdk, options, same_as):
    signal = np.random.default_rng(5).standard_normal(9000).astype(np.float32)
    np.testing.assert_array_equal(sdk.import_ola(signal, 44100.0, **options),
                                  sdk.import_ola(signal, 44100.0, **same_as))


@pytest.mark.parametrize(
    "rate, options, message",
    [
        (199.0, {}, r"timestep must be at least 1 \(got 0\) \(rate 199 Hz\)"),
        (44100.0, {"winlen": 0}, r"winlen must be at least 1 \(got 0\)"),
        (44100.0, {"winlen": 1, "timestep": 1}, r"winlen must be at least 2 \(got 1\)"),  # 0/0 window
        (150.0, {"timestep": 1}, r"winlen must be at least 2 \(got 1\) \(rate 150 Hz\)"),
        (44100.0, {"timestep": 0}, r"timestep must be at least 1 \(got 0\)"),
        (44100.0, {"winlen": 100, "timestep": 101}, r"got timestep 101, winlen 100"),
        (44100.0, {"winlen": 100}, r"got timestep 220, winlen 100"),
        (math.nan, {}, r"rate nan"),
        (math.inf, {"winlen": 10}, r"rate inf"),
        (-44100.0, {}, r"rate -44100"),
        (1e12, {}, r"rate 1e\+12"),
    ],
)
def test_geometry_the_engine_cannot_run_is_value_error(sdk, rate, options, message):
    with pytest.raises(ValueError, match=message):
        sdk.import_ola(np.ones(1000, np.float32), rate, **options)


def test_element_type_error_comes_before_option_errors(sdk):
    with pytest.raises(RuntimeError, match="Only float32 or float64"):
        sdk.import_ola(np.zeros(8, np.int32), 44100.0, winlen="abc")
