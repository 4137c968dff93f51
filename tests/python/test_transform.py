"""import_transform on small synthetic voices: identity, pitch and envelope
changes, schedules, statistics, training records and option errors."""
import json
import math
import os

import numpy as np
import pytest

from stages import long_signal
from time_map import stretch_seconds

RATES = [16000.0, 22050.0, 44100.0, 48000.0]
FORMANTS = ((700.0, 250.0, 3.0), (1800.0, 300.0, 2.0))  # (centre Hz, width Hz, gain)


def envelope_gain(f):
    return 1.0 + sum(g * math.exp(-(((f - c) / w) ** 2)) for c, w, g in FORMANTS)


def voice(rate, f0, seconds=0.6, tilt=True):
    """Harmonics of f0 up to 0.45 rate under the formant envelope, with 1/k
    amplitudes when tilt is set and a 10 ms fade-in."""
    t = np.arange(int(rate * seconds)) / rate
    x = np.zeros_like(t)
    for k in range(1, int(0.45 * rate / f0) + 1):
        f = k * f0
        x += 0.08 * envelope_gain(f) / (k if tilt else 4.0) * np.sin(2 * np.pi * f * t + k)
    fade = int(rate * 0.01)
    x[:fade] *= np.arange(fade) / fade
    return x.astype(np.float32)


def spectrum(y, rate, pad=8):
    """Magnitude spectrum of the steady middle of y (Hann, zero-padded) and the bin width."""
    mid = y[len(y) // 5: len(y) - len(y) // 5].astype(np.float64)
    n = len(mid) * pad
    magnitude = np.abs(np.fft.rfft(mid * np.hanning(len(mid)), n))
    return magnitude, rate / n


def peak_frequency(y, rate, low, high):
    """Frequency of the strongest spectral peak in [low, high] Hz, refined by a parabola."""
    magnitude, bin_hz = spectrum(y, rate)
    lo, hi = int(low / bin_hz), int(high / bin_hz)
    k = lo + int(np.argmax(magnitude[lo:hi]))
    a, b, c = np.log(magnitude[k - 1: k + 2] + 1e-30)
    return (k + 0.5 * (a - c) / (a - 2 * b + c)) * bin_hz


def reference_snr_db(reference, y):
    """Level of reference over that of y - reference, in dB."""
    reference = reference.astype(np.float64)
    error = np.sum((y.astype(np.float64) - reference) ** 2)
    return 10.0 * np.log10(np.sum(reference ** 2) / max(error, 1e-300))


def cents(f, reference):
    return 1200.0 * math.log2(f / reference)


def formant_peak(y, rate, f0, low, high):
    """Where the level of the harmonics of f0 peaks in [low, high] Hz: a parabola
    through the dB levels of the strongest harmonic and its two neighbours."""
    magnitude, bin_hz = spectrum(y, rate)
    harmonics = np.arange(1, int(0.45 * rate / f0))
    levels = np.array([20 * np.log10(magnitude[int(round(h * f0 / bin_hz))] + 1e-30) for h in harmonics])
    inside = [i for i, h in enumerate(harmonics) if low <= h * f0 <= high]
    i = max(inside, key=lambda j: levels[j])
    a, b, c = levels[i - 1: i + 2]
    return (harmonics[i] + 0.5 * (a - c) / (a - 2 * b + c)) * f0


def series(base, times, values):
    return {base + "_ts": np.array(times, np.float32), base + "_vs": np.array(values, np.float32)}


def transform(sdk, x, rate, series=None, **options):
    y, statistics = sdk.import_transform(x, rate, series or {}, **options)
    assert y.dtype == np.float32 and y.ndim == 1
    return y, json.loads(statistics)


@pytest.mark.parametrize("rate", RATES)
def test_defaults_reproduce_the_input(sdk, rate):
    x = voice(rate, 180.0)
    y, statistics = transform(sdk, x, rate)
    assert len(y) == len(x)
    steady = slice(int(0.05 * rate), len(x) - 100)
    error = np.sum((y[steady] - x[steady]).astype(np.float64) ** 2)
    snr = 10 * np.log10(np.sum(x[steady].astype(np.float64) ** 2) / max(error, 1e-30))
    assert snr >= 60.0, snr
    assert statistics["ps_nb"] == 0 and statistics["sync_nb"] > 0


@pytest.mark.parametrize("f0, options, expected", [
    (200.0, {"psf": 1.5}, 300.0),
    (200.0, {"psf": 0.75}, 150.0),
    (120.0, {"set_f0": 150}, 150.0),
    (450.0, {"psf_autotune_enable": True, "psf_autotune_snapping_scale": "chromatic",
             "psf_autotune_amount_coef": 1, "psf_autotune_retune_delay": 0}, 440.0),
    # an amount above 1 is taken as 1, a negative delay as 0
    (450.0, {"psf_autotune_enable": True, "psf_autotune_snapping_scale": "chromatic",
             "psf_autotune_amount_coef": 1.7, "psf_autotune_retune_delay": -1}, 440.0),
])
def test_pitch_lands_on_target(sdk, f0, options, expected):
    rate = 16000.0
    y, statistics = transform(sdk, voice(rate, f0, 1.0), rate, **options)
    measured = peak_frequency(y, rate, 0.8 * expected, 1.2 * expected)
    assert abs(cents(measured, expected)) < 5.0, measured
    assert statistics["ps_nb"] > 0


@pytest.mark.parametrize("esp, expected_formant", [(True, 700.0), (False, 1050.0)])
def test_envelope_follows_esp(sdk, esp, expected_formant):
    rate = 16000.0
    x = voice(rate, 150.0, 1.0, tilt=False)
    y, _ = transform(sdk, x, rate, psf=1.5, esp=esp)
    measured = formant_peak(y, rate, 225.0, 400.0, 1300.0)
    assert abs(measured / expected_formant - 1.0) < 0.1, measured


def test_esf_moves_formants_and_keeps_f0(sdk):
    rate = 16000.0
    x = voice(rate, 100.0, 1.0, tilt=False)
    y, _ = transform(sdk, x, rate, esf=1.2)
    assert abs(cents(peak_frequency(y, rate, 80.0, 120.0), 100.0)) < 5.0
    for centre, low, high in ((700.0, 400.0, 1000.0), (1800.0, 1200.0, 2100.0)):
        before = formant_peak(x, rate, 100.0, low, high)
        after = formant_peak(y, rate, 100.0, low, high)
        assert abs(after / (before / 1.2) - 1.0) < 0.05, (centre, before, after)


@pytest.mark.parametrize("amount, factor", [(0.25, 1.25), (-0.25, 0.8)])
def test_stretch_sets_length_and_keeps_f0(sdk, amount, factor):
    rate = 16000.0
    x = voice(rate, 200.0, 1.0)
    series = {"tsfs_ts": np.array([0.0], np.float32), "tsfs_vs": np.array([amount], np.float32)}
    y, _ = transform(sdk, x, rate, series)
    assert len(y) == round(len(x) * factor)
    assert abs(cents(peak_frequency(y, rate, 160.0, 240.0), 200.0)) < 5.0


@pytest.mark.parametrize("pbf, n, expected", [(2.0, 16000, 8000), (2.0, 3, 2), (0.5, 8000, 16000)])
def test_playback_rate_sets_length(sdk, pbf, n, expected):
    x = voice(16000.0, 200.0, n / 16000.0) if n > 1000 else np.full(n, 0.1, np.float32)
    y, _ = transform(sdk, x, 16000.0, pbf=pbf)
    assert len(y) == expected


# Strong compression of short and long signals: the output reaches its length
# even when the start skip of half a frame costs more input than the signal
# holds. The lengths (n / factor) stay clear of a half sample, so rounding has
# one answer.
@pytest.mark.parametrize("rate, n", [(16000.0, 4000), (16000.0, 32000), (44100.0, 11030), (44100.0, 88210)])
def test_compression_gives_the_exact_length(sdk, rate, n):
    x = np.random.default_rng(n).normal(0.0, 0.1, n).astype(np.float32)
    for pbf in (2, 3, 8, 16, 30, 50, 100, 1e4, 1e6):
        y, _ = transform(sdk, x, rate, pbf=pbf)
        assert len(y) == math.floor(n / pbf + 0.5), f"pbf {pbf}"
    for amount in (-1, -5, -20, -49):
        series = {"tsfs_ts": np.array([0.0], np.float32), "tsfs_vs": np.array([amount], np.float32)}
        y, _ = transform(sdk, x, rate, series)
        assert len(y) == math.floor(n / (1 - amount) + 0.5), f"tsfs {amount}"


# The frames behind the output's last samples lie past the end of the signal,
# after the start skip of half a frame: any frame of zeros serves them, so a
# compression that would skip billions of frames to reach them costs none of
# that input. The one output sample is the first input sample, weighted as the
# skipped frames' windows leave it.
@pytest.mark.parametrize("n, pbf", [(2000000, 3.83e6), (2000000, 3.84e6), (3000000, 3840148.75), (3000000, 4e6)])
def test_compression_to_one_sample_runs_whatever_the_frames_it_skips(sdk, n, pbf):
    x = np.random.default_rng(5).normal(0.0, 0.1, n).astype(np.float32)
    y, _ = sdk.import_transform(x, 16000.0, {}, pbf=pbf)
    assert len(y) == 1
    first, _ = sdk.import_transform(x, 16000.0, {}, pbf=3.83e6)
    assert y[0] == first[0] != 0.0


# A curve costs only the frames that the output needs: compressing amounts
# before 0 s or past the end of the signal, which the stream never reaches,
# are no reason to refuse it.
@pytest.mark.parametrize("rate, seconds, times, amounts", [
    (44100.0, 10.0, [-1.0, 0.0], [-6000.0, 0.0]),
    (16000.0, 1.0, [0.0, 50.0, 100.0], [0.0, 0.0, -1e8]),
    (16000.0, 1.0, [0.0, 0.5, 100.0], [0.0, 0.0, -1e6]),
])
def test_compression_beyond_the_signal_is_no_reason_to_refuse(sdk, rate, seconds, times, amounts):
    x = np.random.default_rng(3).normal(0.0, 0.1, int(rate * seconds)).astype(np.float32)
    y, _ = transform(sdk, x, rate, series("tsfs", times, amounts))
    assert len(y) == math.floor(stretch_seconds(times, amounts, len(x) / rate) * rate + 0.5)


# Strong compression starts the output at the start of the input and keeps a
# tone's level: each output hop shows input from the stretch of input time it
# stands for. (A result shorter than a hop fades towards the frames past the
# end of the input, so the lengths here give at least half a hop.)
@pytest.mark.parametrize("rate, seconds", [(8000.0, 1.0), (16000.0, 0.25), (16000.0, 3.0), (44100.0, 0.25)])
def test_compression_keeps_a_tone(sdk, rate, seconds):
    t = np.arange(int(rate * seconds)) / rate
    tone = (0.5 * np.sin(2 * np.pi * 150.0 * t)).astype(np.float32)
    for pbf in (1.5, 2, 3, 8, 30, 52, 100):
        y, _ = transform(sdk, tone, rate, pbf=pbf)
        assert len(y) == math.floor(len(tone) / pbf + 0.5)
        assert np.sqrt(np.mean(y.astype(np.float64) ** 2)) >= 0.5 * 0.5 / math.sqrt(2), f"pbf {pbf}"


def test_compressed_output_begins_with_the_start_of_the_input(sdk):
    # Noise in the first 7000 samples of 3 s, then silence: compressed 100
    # times, the output's first hop comes from the noise.
    x = np.zeros(48000, np.float32)
    x[:7000] = np.random.default_rng(4).normal(0.0, 0.3, 7000)
    y, _ = transform(sdk, x, 16000.0, pbf=100)
    assert len(y) == 480
    assert np.sqrt(np.mean(y[:40] ** 2)) > 0.1


# Lengths that single precision got wrong: a long input's duration at two
# rates, in the engine's target and in the length the call sizes its output to
# (the exact lengths lie within 0.01 of a half sample or further from it), and
# neighbouring amounts whose reciprocals differ by less than 1e-6 or, over an
# hour, by one rounding step (ln(1 + z) taken as log1p, not log of 1 + z).
@pytest.mark.parametrize("rate, n, series_dict, options, expected", [
    (16000.0, 201994, {}, {"pbf": 0.8}, 252492),  # 252492.496
    (44100.0, 213958, {}, {"pbf": 0.8}, 267447),  # 267447.496
    pytest.param(44100.0, 2822422, {}, {"pbf": 1.25}, 2257938, marks=long_signal),  # 2257937.6
    (16000.0, 64023, series("tsfs", [0.0], [-0.2]), {}, 53352),  # 53352.498
    pytest.param(44100.0, 705605, series("tsfs", [0.0], [10.0]), {}, 7761655, marks=long_signal),  # 7761654.77
    (16000.0, 160000, series("tsfs", [0.0, 10.0], [10.0, 10.00012]), {}, 1760010),  # 1760009.61
    (16000.0, 16005, series("tsfs", [0.0, 3600.0], [0.3, 0.30000004]), {}, 20806),  # log(1 + z) gives 20807
    pytest.param(16000.0, 1024013, series("tsfs", [0.0], [10.0]), {}, 11264143,
                 marks=long_signal),  # single-precision duration: 11264142
    pytest.param(16000.0, 16777237, {}, {"pbf": 1.5}, 11184825,
                 marks=long_signal),  # single-precision duration: 11184824
])
def test_long_and_near_equal_stretches_give_the_rounded_length(sdk, rate, n, series_dict, options, expected):
    y, _ = transform(sdk, np.zeros(n, np.float32), rate, series_dict, **options)
    assert len(y) == expected


def test_playback_rate_bounds_the_length_when_a_stretch_curve_drives_the_engine(sdk):
    # The curve drives the frames; the engine stops at the rate's length, so
    # nothing is made to be dropped.
    x = voice(16000.0, 200.0, 0.5)
    series = {"tsfs_ts": np.array([0.0], np.float32), "tsfs_vs": np.array([0.25], np.float32)}
    y, statistics = transform(sdk, x, 16000.0, series, pbf=2)
    assert len(y) == len(x) // 2
    assert statistics["ola"]["nb_output_buffer_overflows"] == 0
    longer, _ = transform(sdk, x, 16000.0, series)
    np.testing.assert_array_equal(y, longer[: len(y)])


# With a curve and a playback rate the output is the shorter of the two
# lengths, and the engine runs, sizes its output and judges the length from
# that: a curve that stretches a million times under a rate that cuts it to
# one sample returns at once, and a tiny rate under a short curve reserves
# nothing for the rate's length.
@pytest.mark.parametrize("n, rate, times, amounts, options, expected", [
    (241, 48000.0, [0.0], [1e6], {"pbf": 1e5}, 1),
    (1600, 16000.0, [0.0, 0.05], [-0.5, 2.0], {"pbf": 1e-6}, 3431),
    (2148, 16000.0, [0.0, 0.05], [-0.5, 2.0], {"pbf": 1e-6}, 5075),
    (2, 16000.0, [-2.97e28], [1.7e38], {"pbf": 1e7, "timestep": 3}, 1),
])
def test_curve_and_rate_run_to_the_shorter_length(sdk, n, rate, times, amounts, options, expected):
    x = np.random.default_rng(4).normal(0.0, 0.1, n).astype(np.float32)
    y, statistics = transform(sdk, x, rate, series("tsfs", times, amounts), **options)
    assert len(y) == expected
    assert statistics["ola"]["nb_output_buffer_overflows"] == 0


def test_present_but_empty_stretch_series_keeps_the_length(sdk):
    # The output ring gets ceil(d * rate) = 12346 slots; the engine, with no
    # curve to follow, makes as many samples as it was given.
    series = {"tsfs_ts": np.zeros(0, np.float32), "tsfs_vs": np.zeros(0, np.float32)}
    y, _ = transform(sdk, np.zeros(12345, np.float32), 16000.0, series)
    assert len(y) == 12345


def test_psfs_curve_shifts_and_sets_psf_max(sdk):
    # psf_max becomes the largest value, 2.5, so the factor is not cut to 2.
    rate = 16000.0
    series = {"psfs_ts": np.array([0.0, 5.0], np.float32), "psfs_vs": np.array([2.5, 2.5], np.float32)}
    y, statistics = transform(sdk, voice(rate, 150.0, 1.0), rate, series)
    assert abs(cents(peak_frequency(y, rate, 320.0, 430.0), 375.0)) < 5.0
    assert statistics["ps_nb"] > 0


def test_statistics_text_is_one_compact_line(sdk):
    _, text = sdk.import_transform(np.zeros(0, np.float32), 16000.0, {})
    assert text == ('{"ola":{"nb_output_buffer_overflows":0,"nb_imperfect_reconstruction":0},'
                    '"sync_nb":0,"sync_nb_failed":0,"ps_nb":0,"ps_nb_over_max":0,'
                    '"ts_nb_missed_skipped":0,"ts_nb_buffer_full":0}')


def test_identical_calls_give_identical_output(sdk):
    x = voice(16000.0, 200.0)
    a, _ = sdk.import_transform(x, 16000.0, {}, psf=1.4, phase_rand_std=0.5)
    b, _ = sdk.import_transform(x, 16000.0, {}, psf=1.4, phase_rand_std=0.5)
    np.testing.assert_array_equal(a, b)


def test_soft_clipper_limits_the_output(sdk):
    x = 6.0 * voice(16000.0, 200.0)
    y, _ = transform(sdk, x, 16000.0, clipper_knee=0.5)
    assert np.max(np.abs(y)) <= 0.9921875
    unclipped, _ = transform(sdk, x, 16000.0, clipper_knee="None")
    assert np.max(np.abs(unclipped)) > 1.0


def test_training_records_are_appended(sdk, tmp_path):
    path = tmp_path / "records.bin"
    path.write_bytes(b"HEAD")
    x = voice(16000.0, 200.0, 0.2)
    transform(sdk, x, 16000.0, train_voicing_extract_filepath=str(path))
    first = path.stat().st_size
    record = 4 * (2 * 320 + 512 + 1)  # L = 320, Ni = 512 at 16 kHz
    assert first > 4 and (first - 4) % record == 0
    transform(sdk, x, 16000.0, train_voicing_extract_filepath=str(path))
    assert path.stat().st_size == 2 * first - 4
    assert path.read_bytes()[:4] == b"HEAD"


def test_unwritable_record_path_changes_nothing(sdk, tmp_path):
    x = voice(16000.0, 200.0, 0.2)
    missing = tmp_path / "missing" / "records.bin"
    a = sdk.import_transform(x, 16000.0, {}, train_voicing_extract_filepath=str(missing))
    b = sdk.import_transform(x, 16000.0, {})
    np.testing.assert_array_equal(a[0], b[0])
    assert a[1] == b[1] and not missing.parent.exists()


def test_es_order_cst_f0_is_a_whole_text_number_else_a_boolean(sdk):
    """With a pitch shift the envelope order shows in the output: each group of
    texts gives one output bit for bit, and the groups give different outputs."""
    x = voice(16000.0, 200.0, 0.3)
    f0s = np.sort(sdk.import_estimation_f0(x, 16000.0)[1::3])
    f0s = f0s[f0s > 0]
    upper_median = repr(float(f0s[len(f0s) // 2]))
    groups = [
        [None, " 250", "250 ", "False", "yes"],  # not a whole number, not true: the default order
        ["1", "1.0"],  # whole numbers, so the order F0 is 1 Hz rather than a boolean
        ["250"],
        [True, "true", "True", upper_median],  # true: the upper median of the input's voiced F0s
    ]

    def output(value):
        options = {} if value is None else {"es_order_cst_f0": value}
        return transform(sdk, x, 16000.0, psf=1.2, **options)[0]

    outputs = []
    for group in groups:
        first = output(group[0])
        for value in group[1:]:
            assert np.array_equal(output(value), first), (value, group[0])
        outputs.append(first)
    for i in range(len(outputs)):
        for j in range(i):
            assert not np.array_equal(outputs[i], outputs[j]), (groups[i][0], groups[j][0])


@pytest.mark.parametrize("series_dict, options, words", [
    ({}, {"pbf": 0}, ["pbf", "0"]),
    ({}, {"pbf": -2}, ["pbf", "-2"]),
    ({}, {"pbf": "nan"}, ["pbf", "nan"]),
    ({}, {"psf": 0}, ["psf"]),
    ({}, {"psf": "inf"}, ["psf"]),
    ({}, {"esf": -1}, ["esf"]),
    ({}, {"set_f0": "nan"}, ["set_f0"]),
    ({}, {"ps_lowpass_slope": "nan", "psf": 0.5}, ["ps_lowpass_slope", "nan"]),
    ({}, {"ps_lowpass_slope": "-inf", "psf": 0.5}, ["ps_lowpass_slope"]),
    ({}, {"psf_autotune_snapping_A4": 0}, ["psf_autotune_snapping_A4"]),
    ({}, {"psf_autotune_amount_coef": "nan"}, ["psf_autotune_amount_coef"]),
    ({}, {"f0_min": 500, "f0_max": 400}, ["f0_min", "f0_max"]),
    ({}, {"f0_min": 0}, ["f0_min"]),
    (series("psfs", [0.0, 1.0], [1.0]), {}, ["psfs"]),
    (series("psfs", [0.0, 1.0], [1.0, 0.0]), {}, ["psfs"]),
    (series("set_f0s", [0.0, 0.0], [100.0, 120.0]), {}, ["set_f0s"]),
    (series("tsfs", [0.0, float("nan")], [0.0, 0.0]), {}, ['"tsfs_ts"[1] is nan']),
    (series("tsfs", [0.0], [float("inf")]), {}, ['"tsfs_vs"[0] is inf']),
    ({**series("tsfs", [0.0, 1.0], [0.0, 0.5]), **series("psfs", [0.0, 1.0, 2.0], [1.0, 1.1, 1.2])}, {},
     ["psfs", "tsfs"]),
])
def test_invalid_values_raise_value_error(sdk, series_dict, options, words):
    with pytest.raises(ValueError) as error:
        sdk.import_transform(np.zeros(100, np.float32), 16000.0, series_dict, **options)
    for word in words:
        assert word in str(error.value)


# An F0 range whose top is not above its bottom blames the option the caller
# gave, against the other's default when only one was given.
@pytest.mark.parametrize("options, message", [
    ({"f0_min": 4000}, '"f0_min" 4000 must be below the default "f0_max" 3520'),
    ({"f0_max": 20}, '"f0_max" 20 must be above the default "f0_min" 27.5'),
    ({"f0_min": 400, "f0_max": 300}, '"f0_max" 300 must be above "f0_min" 400'),
])
def test_f0_range_message_names_what_was_given(sdk, options, message):
    with pytest.raises(ValueError, match=f"^import_transform: {message}$"):
        sdk.import_transform(np.zeros(100, np.float32), 16000.0, {}, **options)


# The frame geometry the set-up cannot run: the whole message, which names each
# value the caller gave once (the rate only where a length came from it).
@pytest.mark.parametrize("rate, options, message", [
    (-16000.0, {}, "sample rate must be a positive finite number, got -16000"),
    # The F0 analysis segment (40 ms) needs 9 samples: from 225 Hz up, whatever the timestep.
    (150.0, {}, "sample rate 150 Hz is too low: the F0 analysis needs at least 225 Hz"),
    (150.0, {"timestep": 1}, "sample rate 150 Hz is too low: the F0 analysis needs at least 225 Hz"),
    (200.0, {}, "sample rate 200 Hz is too low: the F0 analysis needs at least 225 Hz"),
    # the float just below 225, written with the digits that tell it from 225
    (224.99998474121094, {"timestep": 1},
     r"sample rate 224\.99998 Hz is too low: the F0 analysis needs at least 225 Hz"),
    (1e9, {}, r"sample rate 1e\+09 Hz is too high: the analysis segment would exceed 4194304 samples"),
    (16000.0, {"timestep": 0}, "timestep must be at least 1, got 0"),
    (16000.0, {"winlen_inner": 100},
     r"winlen_inner 100 is below twice timestep 80 \(derived from rate 16000 Hz\): successive inner segments "
     "would leave gaps"),
    (16000.0, {"winlen_inner": 2, "timestep": 1},
     "winlen_inner 2 with timestep 1 must be at least 3: a 2-point Hann window is all zeros"),
    (16000.0, {"winlen_inner": 2**20}, r"winlen_inner 1048576 must not exceed one second of audio \(16000 samples "
     r"at 16000 Hz\)"),
    (16000.0, {"timestep": 5000}, r"the inner window of four hops \(timestep 5000\) must not exceed one second of "
     r"audio \(16000 samples at 16000 Hz\)"),
    (16000.0, {"timestep": 2**22}, r"the inner window of four hops \(timestep 4194304\) must not exceed 4194304 "
     "samples"),
    (16000.0, {"timestep": 2**31 - 1}, "timestep 2147483647 must not exceed 4194304 samples"),
    (16000.0, {"psf_max": -1}, "psf_max must be above 0, got -1"),
])
def test_geometry_the_set_up_cannot_run_is_value_error(sdk, rate, options, message):
    with pytest.raises(ValueError, match=f"^import_transform: {message}$"):
        sdk.import_transform(np.zeros(100, np.float32), rate, {}, **options)


def test_inner_window_of_three_samples_at_hop_one_reproduces_the_input(sdk):
    # The smallest inner window that is not all zeros: [0, 1, 0] at every sample.
    x = np.random.default_rng(5).normal(0.0, 0.1, 4000).astype(np.float32)
    y, statistics = sdk.import_transform(x, 16000.0, {}, timestep=1, winlen_inner=3)
    assert json.loads(statistics)["ola"]["nb_imperfect_reconstruction"] == 0
    assert np.max(np.abs(y - x)) < 1e-4


@pytest.mark.parametrize("options, error, message", [
    ({"timestep": "abc"}, ValueError, "invalid stoi argument"),
    ({"clipper_knee": "none"}, ValueError, "invalid stof argument"),
    ({"es_order_cst_f0": "1e39"}, IndexError, "stof argument out of range"),
    ({"psf": "1e50"}, IndexError, "stof argument out of range"),
])
def test_option_parsing_errors(sdk, options, error, message):
    with pytest.raises(error, match=message):
        sdk.import_transform(np.zeros(100, np.float32), 16000.0, {}, **options)


@pytest.mark.parametrize("options", [
    {"psf": 1e30, "psf_max": "inf"},
    {"set_f0": 3e38, "psf_max": "inf"},
    {"psf": 1e-30},
    {"esf": 1e30, "psf": 1.5},
    {"phase_rand_std": 1, "phase_rand_transition_low": "nan", "psf": 1.3},
])
def test_extreme_values_give_finite_output(sdk, options):
    x = voice(16000.0, 200.0, 0.3)
    y, _ = transform(sdk, x, 16000.0, **options)
    assert len(y) == len(x) and np.all(np.isfinite(y))


@pytest.mark.parametrize("bad", [float("nan"), float("inf")])
def test_a_non_finite_sample_spoils_only_the_frames_around_it(sdk, bad):
    x = voice(16000.0, 200.0, 2.0)
    x[16000] = bad
    y, _ = transform(sdk, x, 16000.0, psf=1.3)
    spoiled = np.flatnonzero(~np.isfinite(y))
    assert len(spoiled) > 0
    assert spoiled[0] > 16000 - 2000 and spoiled[-1] < 16000 + 2000


# A signal beyond full scale gives what the same signal within full scale
# gives, times its scale: the alignment's correlation, which overflowed from
# peaks of about 1e17, sees the signal within full scale.
@pytest.mark.parametrize("scale", [1e3, 1e15, 1e17, 1e19, 1e30])
def test_loud_input_gives_the_scaled_result_of_ordinary_input(sdk, scale):
    x = voice(16000.0, 200.0, 1.0)
    x /= np.abs(x).max()  # full scale
    y1, statistics1 = transform(sdk, x, 16000.0, psf=1.5)
    y, statistics = transform(sdk, x * np.float32(scale), 16000.0, psf=1.5)
    assert abs(cents(peak_frequency(y, 16000.0, 240.0, 360.0), 300.0)) < 5.0
    assert abs(statistics["sync_nb"] - statistics1["sync_nb"]) <= 3 and statistics1["sync_nb"] > 150
    assert statistics["sync_nb_failed"] <= statistics1["sync_nb_failed"] + 2
    assert reference_snr_db(y1, y / np.float32(scale)) > 60.0


# Pitching down with the envelope kept reads the envelope near its absolute
# floor above a band-limited voice's top harmonic, which made a loud voice
# (int16 full scale, say) come out several times louder than a voice within
# full scale. Scaled by a power of two, it now gives exactly the scaled output.
@pytest.mark.parametrize("scale", [2.0, 32768.0])
def test_band_limited_voice_beyond_full_scale_keeps_its_level_when_pitched_down(sdk, scale):
    x = voice(16000.0, 200.0, 1.0)  # harmonics up to 7.2 kHz, nothing above
    x /= np.abs(x).max()
    y1, _ = transform(sdk, x, 16000.0, psf=0.8)
    y, _ = transform(sdk, x * np.float32(scale), 16000.0, psf=0.8)
    assert np.array_equal(y, y1 * np.float32(scale))


def test_series_dict_must_be_a_dict(sdk):
    with pytest.raises(TypeError):
        sdk.import_transform(np.zeros(10, np.float32), 16000.0, None)


def test_unknown_keys_are_ignored_and_empty_signal_works(sdk):
    y, _ = transform(sdk, np.zeros(0, np.float32), 44100.0, winlen=512, something="else")
    assert len(y) == 0


def test_stretch_curve_starting_before_zero_counts_from_zero(sdk):
    # Amount 0 throughout: the output is the input, with no silence appended
    # for the curve's span before 0 s.
    x = voice(16000.0, 200.0, 1.0)
    y, _ = transform(sdk, x, 16000.0, series("tsfs", [-1.0, 1.0], [0.0, 0.0]))
    assert len(y) == len(x)
    assert np.sqrt(np.mean(y[-4000:] ** 2)) > 0.5 * np.sqrt(np.mean(x[-4000:] ** 2))


def test_frames_follow_a_varying_stretch_curve(sdk):
    # Amounts 0 -> 1 over 3 s: the reciprocal factor falls linearly from 1 to
    # 0.5, so input time x reaches output time -6 ln(1 - x / 6). Tone bursts
    # must land there, the last one included, and the output ends at 6 ln 2 s.
    rate = 16000.0
    x = np.zeros(int(3 * rate), np.float32)
    burst = 0.5 * np.sin(2 * np.pi * 300.0 * np.arange(800) / rate)
    starts = (0.5, 1.5, 2.5)
    for start in starts:
        x[int(start * rate): int(start * rate) + 800] = burst
    y, _ = transform(sdk, x, rate, series("tsfs", [0.0, 3.0], [0.0, 1.0]))
    assert abs(len(y) - 6 * math.log(2) * rate) < 1
    loud = np.abs(y) > 0.05
    onsets = np.flatnonzero(loud[1:] & ~loud[:-1]) + 1
    onsets = [o for i, o in enumerate(onsets) if i == 0 or o - onsets[i - 1] > 4000]
    expected = [-6.0 * math.log(1.0 - start / 6.0) for start in starts]
    assert len(onsets) == len(starts)
    for onset, when in zip(onsets, expected):
        assert abs(onset / rate - when) < 0.02
