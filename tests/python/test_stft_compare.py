"""stft_compare: where and how strongly two signals differ, frame by frame and bin by bin."""
import math

import numpy as np
import pytest

import stft_compare_reference as reference

FLOOR_DB = 20.0 * math.log10(2.0 ** -52)  # level of two equal bins, -313.0712 dB
TYPE_MESSAGE = "Only float32 or float64 types supported."


def noise(seed, n):
    return np.random.default_rng(seed).standard_normal(n).astype(np.float32)


def tone_burst(length, centre, frequency, rate, width):
    """A Hann-shaped burst of a tone, width samples long, centred on sample centre."""
    n = np.arange(length)
    envelope = np.clip(1.0 - np.abs(n - centre) / (width / 2.0), 0.0, None) ** 2
    return (envelope * np.cos(2.0 * np.pi * frequency / rate * n)).astype(np.float32)


@pytest.mark.parametrize("rate", [16000.0, 44100.0])
def test_identical_signals_sit_at_the_floor(sdk, rate):
    signal = noise(1, 20000)
    result = sdk.stft_compare(signal, signal.copy(), rate)
    for level, time, frequency, mean in (result[0:4], result[4:8]):
        assert level == pytest.approx(FLOOR_DB, rel=1e-15)
        assert (time, frequency) == (0.0, 0.0)  # first frame, bin 0 wins the tie
        assert mean == pytest.approx(FLOOR_DB, rel=1e-12)
    assert result[8] == 0


def test_only_the_common_length_is_compared(sdk):
    shorter, longer = noise(2, 5000), noise(3, 5100)
    forward = sdk.stft_compare(longer, shorter, 16000.0)
    backward = sdk.stft_compare(shorter, longer, 16000.0)
    extended = sdk.stft_compare(np.concatenate([longer, noise(4, 700)]), shorter, 16000.0)
    assert (forward[8], backward[8], extended[8]) == (100, -100, 800)
    assert forward[:8] == backward[:8] == extended[:8]
    assert all(math.isfinite(value) for value in forward[:8])


@pytest.mark.parametrize(
    "x_length, y_length, rate",
    [(319, 5000, 16000.0), (5000, 319, 16000.0), (0, 0, 16000.0), (881, 900, 44100.0), (3, 3, 150.0)],
)
def test_shorter_than_one_window_gives_the_fixed_result(sdk, x_length, y_length, rate):
    result = sdk.stft_compare(noise(5, x_length), noise(6, y_length), rate)
    assert result == [-math.inf, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0]
    assert [type(value) for value in result] == [float] * 8 + [int]


def test_one_full_window_is_compared(sdk):
    result = sdk.stft_compare(noise(7, 320), noise(8, 320), 16000.0)
    assert all(math.isfinite(value) for value in result[:8]) and result[0] > FLOOR_DB


def test_frames_run_to_one_hop_past_the_end(sdk):
    # An impulse on the last of 16000 samples at 16 kHz (window 320, hop 80,
    # 257 bins) is seen by the frames at t = 15840, 15920 and 16000, at window
    # points 318, 238 and 158; the other 198 of the 201 frames are equal.
    silence = np.zeros(16000, np.float32)
    impulse = silence.copy()
    impulse[-1] = 1.0
    result = sdk.stft_compare(silence, impulse, 16000.0)
    window = reference.comparison_window(320).astype(np.float64)
    seen = [20.0 * math.log10(window[point] + 2.0 ** -52) for point in (318, 238, 158)]
    expected_mean = (sum(seen) + 198 * FLOOR_DB) / 201
    for level, time, _, mean in (result[0:4], result[4:8]):
        assert level == pytest.approx(seen[2], abs=1e-4)
        assert time == 1.0
        assert mean == pytest.approx(expected_mean, rel=1e-6)


@pytest.mark.parametrize(
    "rate, frame, fft_bin, fft_size",
    [(16000.0, 100, 32, 512), (16000.0, 37, 101, 512), (44100.0, 200, 50, 1024), (48000.0, 61, 300, 1024)],
)
def test_peak_time_and_frequency_of_a_tone_burst(sdk, rate, frame, fft_bin, fft_size):
    _, hop, _ = reference.geometry(rate)
    frequency = fft_bin * rate / fft_size
    burst = tone_burst(int(rate), frame * hop, frequency, rate, width=int(0.02 * rate))
    result = sdk.stft_compare(burst, np.zeros_like(burst), rate)
    expected_time = float(np.float32(frame * hop) / np.float32(rate))
    expected_frequency = float(np.float32(fft_bin) * np.float32(rate) / np.float32(fft_size))
    assert result[1:3] == result[5:7] == [expected_time, expected_frequency]


def test_times_and_frequencies_fall_on_the_16khz_grid(sdk):
    for seed in range(6):
        result = sdk.stft_compare(noise(seed, 16000), noise(seed + 100, 16000), 16000.0)
        for time, frequency in (result[1:3], result[5:7]):
            assert 0.0 <= time <= 1.0 and abs(time / 0.005 - round(time / 0.005)) < 1e-4
            assert 0.0 <= frequency <= 8000.0 and frequency % 31.25 == 0.0


def test_float64_arrays_give_the_float32_result(sdk):
    x, y = noise(9, 4000), noise(10, 4100)
    expected = sdk.stft_compare(x, y, 22050.0)
    assert sdk.stft_compare(x.astype(np.float64), y, 22050.0) == expected
    assert sdk.stft_compare(x.astype(np.float64).reshape(40, 100), y.astype(np.float64), 22050.0) == expected


@pytest.mark.parametrize("dtype", [np.float16, np.int16, np.int32, np.complex64])
@pytest.mark.parametrize("position", [0, 1])
def test_other_element_types_are_refused(sdk, dtype, position):
    arrays = [noise(11, 1000), noise(12, 1000)]
    arrays[position] = arrays[position].astype(dtype)
    with pytest.raises(RuntimeError, match=TYPE_MESSAGE):
        sdk.stft_compare(arrays[0], arrays[1], 16000.0)


def test_keyword_arguments_change_nothing(sdk):
    x, y = noise(13, 3000), noise(14, 3000)
    expected = sdk.stft_compare(x, y, 16000.0)
    assert sdk.stft_compare(x, y, 16000.0, winlen=512, rate=8000.0, anything="at all", none=None) == expected


TOO_LOW = "must be finite and at least 150 Hz"
TOO_HIGH = "frame would not fit its transform"


@pytest.mark.parametrize(
    "rate, reason",
    [(149.9, TOO_LOW), (0.0, TOO_LOW), (-16000.0, TOO_LOW), (math.nan, TOO_LOW), (math.inf, TOO_LOW),
     (-math.inf, TOO_LOW), (2.7e10, TOO_HIGH), (1e30, TOO_HIGH)],
)
def test_rates_without_a_usable_frame_are_refused(sdk, rate, reason):
    with pytest.raises(ValueError, match="^stft_compare: sample rate .* Hz is out of range: .*" + reason):
        sdk.stft_compare(noise(15, 3000), noise(16, 3000), rate)


# 149.99999 reads as the float just below 150, 149.999985; six digits would
# call it 150, the minimum the message names.
@pytest.mark.parametrize("rate", [149.99999, float(np.nextafter(np.float32(150.0), np.float32(0.0)))])
def test_a_rate_just_below_the_minimum_is_named_apart_from_it(sdk, rate):
    with pytest.raises(ValueError, match=r"^stft_compare: sample rate 149\.99998 Hz is out of range: "
                                         r"it must be finite and at least 150 Hz\.$"):
        sdk.stft_compare(noise(19, 600), noise(20, 600), rate)


def test_the_minimum_rate_runs(sdk):
    # 150 Hz: a 4-point window every sample, a 4-point transform.
    result = sdk.stft_compare(noise(19, 600), noise(20, 600), 150.0)
    assert all(math.isfinite(value) for value in result[:8]) and result[0] > FLOOR_DB and result[8] == 0


@pytest.mark.parametrize("rate", [16000.0, 44100.0, 8000.0, 150.0])
def test_agrees_with_a_numpy_recomputation(sdk, rate):
    x, y = noise(17, 3000), noise(18, 2950)
    result = sdk.stft_compare(x, y, rate)
    expected = reference.stft_compare(x, y, rate)
    for field in (1, 2, 5, 6, 8):  # where the peaks are, and the length difference
        assert result[field] == expected[field], field
    for field in (0, 3, 4, 7):
        assert result[field] == pytest.approx(expected[field], rel=1e-5), field
