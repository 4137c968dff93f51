"""import_estimation_f0 returns (time, F0, voicing) per analysed frame."""
import numpy as np
import pytest

RATE = 44100.0


def frames(result):
    assert result.dtype == np.float32 and result.ndim == 1 and result.size % 3 == 0
    return result.reshape(-1, 3)


def tone(rate, f0, seconds, partials=12):
    t = np.arange(int(rate * seconds)) / rate
    return sum(np.sin(2 * np.pi * h * f0 * t) / h for h in range(1, partials + 1)) * 0.2


def test_one_second_of_silence(sdk):
    rows = frames(sdk.import_estimation_f0(np.zeros(44100, np.float32), RATE))
    assert rows.shape == (197, 3)  # winlen 1764, timestep 220, 881 zeros of pre-roll
    np.testing.assert_array_equal(rows[:, 0], (np.arange(197) * 220).astype(np.float32) / np.float32(RATE))
    assert not rows[:, 1:].any()


@pytest.mark.parametrize("n", [0, 1, 500, 882])
def test_signals_too_short_for_a_frame_give_an_empty_array(sdk, n):
    result = sdk.import_estimation_f0(np.zeros(n, np.float32), RATE)
    assert result.dtype == np.float32 and result.shape == (0,)


@pytest.mark.parametrize(
    "options, first_frame_samples, timestep",
    [
        ({}, 883, 220),
        ({"first_frame_at_t0": True}, 883, 220),
        ({"first_frame_at_t0": False}, 1764, 220),  # no pre-roll: times are frame starts
        ({"first_frame_at_t0": "yes"}, 1764, 220),  # only true, True, 1 and 1.0 are true
        ({"timestep": 12.5}, 883, 12),  # the text 12.5 reads as 12
        ({"winlen": 1025, "timestep": 100}, 1025 - 512, 100),
        ({"winlen": 1024, "first_frame_at_t0": 0}, 1024, 220),
    ],
)
def test_frame_geometry_from_options(sdk, options, first_frame_samples, timestep):
    for n, count in [(first_frame_samples - 1, 0), (first_frame_samples, 1),
                     (first_frame_samples + 5 * timestep, 6)]:
        rows = frames(sdk.import_estimation_f0(np.zeros(n, np.float32), RATE, **options))
        assert rows.shape[0] == count, (options, n)
        np.testing.assert_array_equal(rows[:, 0], (np.arange(count) * timestep).astype(np.float32) / np.float32(RATE))


def test_harmonic_tone_gives_its_fundamental(sdk):
    rows = frames(sdk.import_estimation_f0(tone(RATE, 220.0, 0.5).astype(np.float32), RATE))
    inside = rows[(rows[:, 0] >= 0.02) & (rows[:, 0] <= 0.48)]
    assert len(inside) > 50
    np.testing.assert_allclose(inside[:, 1], 220.0, atol=0.1)
    assert (inside[:, 2] > 0.99).all()


@pytest.mark.parametrize("f0_min, f0_max", [(100.0, 210.0), (27.5, 150.0), (300.0, 3520.0)])
def test_f0_range_bounds_voiced_frames(sdk, f0_min, f0_max):
    signal = tone(RATE, 220.0, 0.3).astype(np.float32)
    rows = frames(sdk.import_estimation_f0(signal, RATE, f0_min=f0_min, f0_max=f0_max))
    voiced = rows[rows[:, 1] > 0]
    assert len(voiced) > 0
    assert ((voiced[:, 1] >= f0_min) & (voiced[:, 1] <= f0_max)).all()
    assert (rows[rows[:, 1] == 0][:, 2] == 0).all()


def test_float64_equals_float32_after_narrowing(sdk):
    signal = tone(16000.0, 137.0, 0.4) + np.random.default_rng(3).normal(0, 0.01, 6400)
    from64 = sdk.import_estimation_f0(signal, 16000.0)
    from32 = sdk.import_estimation_f0(signal.astype(np.float32), 16000.0)
    assert from64.size > 0
    np.testing.assert_array_equal(from64, from32)


@pytest.mark.parametrize("bad", [np.inf, -np.inf, np.nan, 1e300])
def test_non_finite_samples_give_unvoiced_frames_not_nan(sdk, bad):
    signal = tone(16000.0, 180.0, 1.25)
    signal[10000:10003] = bad  # 1e300 narrows to infinity
    rows = frames(sdk.import_estimation_f0(signal, 16000.0))
    assert np.isfinite(rows).all()
    touched = np.abs(rows[:, 0] - 10001 / 16000.0) < 0.021  # windows holding the bad samples
    assert (rows[touched, 1:] == 0).all()
    clean = rows[(rows[:, 0] > 0.05) & (rows[:, 0] < 0.55)]
    np.testing.assert_allclose(clean[:, 1], 180.0, atol=0.1)


def test_loud_signals_give_the_estimate_of_quiet_ones(sdk):
    signal = tone(16000.0, 180.0, 0.5)
    quiet = frames(sdk.import_estimation_f0(signal.astype(np.float32), 16000.0))
    for gain in [1e20, 1e30]:  # spectrum bins beyond 1.8e19 overflow when squared
        loud = frames(sdk.import_estimation_f0((signal * gain).astype(np.float32), 16000.0))
        np.testing.assert_allclose(loud, quiet, rtol=1e-4, atol=1e-4, err_msg=str(gain))


def test_unread_keywords_are_ignored(sdk):
    signal = tone(RATE, 220.0, 0.3).astype(np.float32)
    expected = sdk.import_estimation_f0(signal, RATE)
    # Keys next to the ones read, with values that change the frames and the
    # estimates when they arrive under the real keys.
    unread = {"colour": "blue", "winlen_inner": 1025, "timestep_ms": 50, "f0_min_hz": 300, "F0_max": 150, "psf": 2}
    np.testing.assert_array_equal(sdk.import_estimation_f0(signal, RATE, **unread), expected)
    for read in [{"winlen": 1025}, {"timestep": 50}, {"f0_min": 300}, {"f0_max": 150}]:
        assert not np.array_equal(sdk.import_estimation_f0(signal, RATE, **read), expected), read


@pytest.mark.parametrize(
    "options, message",
    [
        ({"winlen": 8}, r"winlen 8 must lie in \[9, 4194304\] for F0 estimation"),
        ({"winlen": 0}, r"winlen 0 must lie in \[9, 4194304\] for F0 estimation"),
        # its window table would need gigabytes
        ({"winlen": 2**22 + 1}, r"winlen 4194305 must lie in \[9, 4194304\] for F0 estimation"),
        ({"timestep": 0}, "timestep must be at least 1, got 0"),
        ({"timestep": -5}, None),  # negative means the default: accepted
        ({"timestep": 1765}, r"timestep 1765 must not exceed winlen 1764 \(derived from rate 44100 Hz\)"),
        # An empty F0 range blames the bound the caller gave, and names a default as one.
        ({"f0_min": 500.0, "f0_max": 500.0}, "f0_max 500 must be above f0_min 500"),
        ({"f0_min": 400, "f0_max": 300}, "f0_max 300 must be above f0_min 400"),
        ({"f0_min": 4000}, "f0_min 4000 must be below the default f0_max 3520"),
        ({"f0_max": 20}, r"f0_max 20 must be above the default f0_min 27\.5"),
        ({"f0_max": "nan"}, r"f0_max nan must be above the default f0_min 27\.5"),
        ({"f0_min": 0}, "f0_min must be a finite positive number, got 0"),
        ({"f0_min": "nan"}, "f0_min must be a finite positive number, got nan"),
        # A bound that is no positive number is named as such, not as a range.
        ({"f0_min": -5, "f0_max": -10}, "f0_min must be a finite positive number, got -5"),
        ({"f0_min": "nan", "f0_max": 100}, "f0_min must be a finite positive number, got nan"),
        ({"f0_min": "abc"}, "invalid stof argument"),
        ({"winlen": "abc"}, "invalid stoi argument"),
    ],
)
def test_options_the_estimator_cannot_run_raise_value_error(sdk, options, message):
    signal = np.zeros(4000, np.float32)
    if message is None:
        sdk.import_estimation_f0(signal, RATE, **options)
        return
    prefix = "" if "invalid" in message else "import_estimation_f0: "
    with pytest.raises(ValueError, match=f"^{prefix}{message}$"):
        sdk.import_estimation_f0(signal, RATE, **options)


# The shortest frame is 9 samples (a 32-point transform). A given winlen below
# it is named with the range, whatever the timestep; a negative one is derived
# from the rate.
@pytest.mark.parametrize("timestep", [4, -1])
@pytest.mark.parametrize("winlen", [0, 1, 8])
def test_given_winlen_below_nine_is_refused_alike(sdk, winlen, timestep):
    with pytest.raises(ValueError, match=rf"^import_estimation_f0: winlen {winlen} must lie in \[9, 4194304\] "
                                         "for F0 estimation$"):
        sdk.import_estimation_f0(np.zeros(4000, np.float32), RATE, winlen=winlen, timestep=timestep)


@pytest.mark.parametrize("winlen, timestep, first_frame_samples", [(9, 4, 5), (9, 9, 5), (-7, -1, 883)])
def test_shortest_winlen_runs(sdk, winlen, timestep, first_frame_samples):
    signal = tone(RATE, 220.0, 0.05).astype(np.float32)
    rows = frames(sdk.import_estimation_f0(signal, RATE, winlen=winlen, timestep=timestep))
    step = timestep if timestep > 0 else 220
    assert rows.shape[0] == (signal.size - first_frame_samples) // step + 1
    assert np.isfinite(rows).all() and (rows[:, 1] >= 0).all()


@pytest.mark.parametrize("rate, message", [
    (0.0, "sample rate must be a finite positive number, got 0"),
    (-44100.0, "sample rate must be a finite positive number, got -44100"),
    (float("nan"), "sample rate must be a finite positive number, got nan"),
    (float("inf"), "sample rate must be a finite positive number, got inf"),
    (150.0, r"winlen 6 \(derived from rate 150 Hz\) must lie in \[9, 4194304\] for F0 estimation"),
    (1e9, r"winlen 40000000 \(derived from rate 1e\+09 Hz\) must lie in \[9, 4194304\] for F0 estimation"),
])
def test_rates_the_estimator_cannot_run_raise_value_error(sdk, rate, message):
    with pytest.raises(ValueError, match=f"^import_estimation_f0: {message}$"):
        sdk.import_estimation_f0(np.zeros(4000, np.float32), rate)


def test_out_of_range_option_raises_index_error(sdk):
    with pytest.raises(IndexError, match="stoi argument out of range"):
        sdk.import_estimation_f0(np.zeros(10, np.float32), RATE, winlen=2**31)


def test_other_element_types_raise_runtime_error(sdk):
    with pytest.raises(RuntimeError, match="Only float32 or float64 types supported."):
        sdk.import_estimation_f0(np.zeros(4000, np.int16), RATE)
