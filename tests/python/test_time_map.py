"""import_transform follows the stretch curve's time map: the output's length,
and the input behind each of its hops, for curves that compress strongly
within one hop, that turn between stretching and compressing, that begin far
before 0 s, or that compress after the signal."""
import math

import numpy as np
import pytest

from time_map import hop_sources, input_seconds, stretch_seconds


def tsfs(times, amounts):
    return {"tsfs_ts": np.array(times, np.float32), "tsfs_vs": np.array(amounts, np.float32)}


def noise(n, seed=1):
    return np.random.default_rng(seed).normal(0.0, 0.1, n).astype(np.float32)


def rounded_length(times, amounts, n, rate, pbf=None):
    """round(stretch integral of the signal's duration), cut at ceil(n / pbf)."""
    length = math.floor(stretch_seconds(times, amounts, n / rate) * rate + 0.5)
    return length if pbf is None else min(length, math.ceil(n / pbf))


# Compressions whose whole span, or whose end, takes less output time than one
# hop: the frames skipped before a synthesis step stand for the input under
# the whole hop, so neither the compression nor what follows it is lost.
@pytest.mark.parametrize("rate, n, times, amounts, pbf", [
    (16000.0, 32000, [0.0, 0.5, 0.51], [-999.0, -999.0, 0.0], None),  # 23849.1
    (16000.0, 32000, [0.0, 0.5, 0.51], [-999.0, -999.0, 0.0], 1.0),
    (16000.0, 32000, [0.0, 0.5, 0.51], [-999.0, -999.0, 0.0], 0.9),
    (48000.0, 13392, [0.2509132, 0.4081207, 0.43816099], [-1279.2817, -1063.4739, -0.84090382], 1.0),  # 10.48
    (16000.0, 32000, [0.0, 0.5, 0.5001, 1.0, 1.0001], [0.0, 0.0, -999.0, -999.0, 0.0], None),  # 24006.4
    (16000.0, 32000, [0.0, 0.5, 0.5001, 1.0, 1.0001], [0.0, 0.0, -999.0, -999.0, 0.0], 1.0),
])
def test_compression_within_a_hop_gives_the_rounded_length(sdk, rate, n, times, amounts, pbf):
    options = {} if pbf is None else {"pbf": pbf}
    y, _ = sdk.import_transform(noise(n), rate, tsfs(times, amounts), **options)
    assert len(y) == rounded_length(times, amounts, n, rate, pbf)


# Noise in, and each output hop traced back to the input it matches: it must
# lie where the map puts the hop's centre, within the spacing of the frames
# synthesised there (one hop, or more inside a compression) plus the largest
# shift of the frame alignment (8 ms). Compressions by 10, 60 and 1000 over
# spans of 0.4 and 2.2 output hops, at the start and after 0.25 s, with and
# without a playback rate (which the curve overrides).
@pytest.mark.parametrize("factor", [10, 60, 1000])
@pytest.mark.parametrize("output_hops", [0.4, 2.2])
@pytest.mark.parametrize("lead", [0.0, 0.25])
@pytest.mark.parametrize("pbf", [None, 0.9])
def test_each_output_hop_shows_the_input_the_map_puts_there(sdk, factor, output_hops, lead, pbf):
    rate, hop, edge = 8000.0, 40, 1e-4
    span = output_hops * hop / rate * factor
    times, amounts = [lead, lead + span, lead + span + edge], [1 - factor, 1 - factor, 0.0]
    if lead > 0.0:
        times, amounts = [0.0, lead - edge] + times, [0.0, 0.0] + amounts
    n = int((lead + span + 0.25) * rate)
    x = noise(n, factor)
    options = {} if pbf is None else {"pbf": pbf}
    y, _ = sdk.import_transform(x, rate, tsfs(times, amounts), **options)
    assert len(y) == rounded_length(times, amounts, n, rate, pbf)

    sources = hop_sources(x, y, hop)
    alignment = math.ceil(0.008 * rate) / hop
    inside = traced = 0
    for j in range(1, len(sources)):
        centre = j * hop / rate
        expected = input_seconds(times, amounts, centre) * rate
        if expected > n - 2 * hop:
            break
        inside += 1
        if math.isnan(sources[j]):
            continue
        traced += 1
        spacing = (input_seconds(times, amounts, centre + 0.5 * hop / rate) -
                   input_seconds(times, amounts, max(centre - 0.5 * hop / rate, 0.0))) * rate / hop
        assert abs(sources[j] - expected) / hop <= max(1.0, spacing) + alignment, f"hop {j}"
    assert traced >= 0.9 * inside


# One second of noise squeezed into 3 or 7 ms, then one second of a tone: the
# output is the tone from its second hop on, at its level in every 10 ms.
@pytest.mark.parametrize("amount", [-300.0, -150.0])
def test_what_follows_a_compressed_span_is_kept(sdk, amount):
    rate = 16000.0
    tone = 0.3 * np.sin(2 * np.pi * 1000.0 * np.arange(16000) / rate)
    x = np.concatenate([noise(16000), tone]).astype(np.float32)
    times, amounts = [0.0, 1.0, 1.0001], [amount, amount, 0.0]
    y, _ = sdk.import_transform(x, rate, tsfs(times, amounts))
    assert len(y) == rounded_length(times, amounts, len(x), rate)
    rest = y[160: 160 + 160 * ((len(y) - 160) // 160)].astype(np.float64).reshape(-1, 160)
    levels = np.abs(rest @ np.exp(-2j * np.pi * 1000.0 * np.arange(160) / rate)) * 2 / 160
    np.testing.assert_allclose(levels, 0.3, rtol=0.05)
    assert np.sqrt(np.mean(rest ** 2)) == pytest.approx(0.3 / math.sqrt(2), rel=0.05)


# A curve that turns from compressing to stretching: the frames after the turn
# follow the map instead of running ahead of it, so the stretched end of the
# output shows the end of the input at the level of the rest, where frames
# that ran out of input early would leave silence.
@pytest.mark.parametrize("compression, stretch", [(-2.0, 5.0), (-59.0, 10.0)])
def test_compression_turning_to_stretch_ends_with_the_input(sdk, compression, stretch):
    x = noise(14400)
    times, amounts = [0.2, 0.201], [compression, stretch]
    y, _ = sdk.import_transform(x, 16000.0, tsfs(times, amounts))
    assert len(y) == rounded_length(times, amounts, len(x), 16000.0)
    stretched = y[len(y) // 2:].astype(np.float64)
    rms = np.sqrt(np.mean(stretched ** 2))
    for end in (800, 1440):
        assert np.sqrt(np.mean(stretched[-end:] ** 2)) > 0.8 * rms


# A stretch by 2 up to 0.2 s, then amount 0: a noise burst in silence at 0.5 s
# lands where the map puts it, not a hop later (with silence before it, no
# frame alignment can hide a frame repeated once too often).
def test_a_burst_after_a_span_of_amount_zero_stays_on_the_map(sdk):
    rate = 16000.0
    x = np.zeros(16000, np.float32)
    x[8000:8800] = noise(800, 5) * 3
    times, amounts = [0.0, 0.2, 0.2001, 1.0], [1.0, 1.0, 0.0, 0.0]
    y, _ = sdk.import_transform(x, rate, tsfs(times, amounts))
    loud = np.flatnonzero(np.abs(y) > 0.05)
    assert abs(loud[0] - stretch_seconds(times, amounts, 0.5) * rate) < 20
    assert abs(loud[-1] - stretch_seconds(times, amounts, 0.55) * rate) < 20


# Output time 0 is input time 0, also for a curve whose first breakpoint lies
# far before it: the part before 0 s is not integrated and cancelled.
@pytest.mark.parametrize("start", [-1e12, -1e14, -1e16, -1e17])
def test_identity_curve_beginning_far_before_zero_gives_the_input(sdk, start):
    x = noise(12345, 3)
    y, _ = sdk.import_transform(x, 16000.0, tsfs([start, 0.0], [0.0, 0.0]))
    plain, _ = sdk.import_transform(x, 16000.0, {})
    np.testing.assert_array_equal(y, plain)


@pytest.mark.parametrize("amount", [-1e15, -1e16, -1e30])
def test_compression_only_before_the_signal_keeps_the_length(sdk, amount):
    y, _ = sdk.import_transform(noise(12345, 3), 16000.0, tsfs([-1.0, 0.0], [amount, 0.0]))
    assert len(y) == 12345


# A first point far before 0 s still gives the curve at 0 s its share (the
# reciprocal is interpolated from the nearer end of the segment): 10 ln(1.4),
# 10 ln(11/9), ln(91/61) / 30 and ln(4/3) seconds for the first second.
@pytest.mark.parametrize("times, amounts, expected", [
    ([-1e16, 1.0], [-1e15, 3.0], 53836),
    ([-1e30, 3.0], [-1e29, 3.0], 32107),
    ([-1e16, 3.0], [-3e17, 0.0], 213),
    ([-1e30, 3.0], [-1e30, 0.0], 4603),
])
def test_length_of_a_curve_from_far_before_zero(sdk, times, amounts, expected):
    y, _ = sdk.import_transform(noise(16000, 3), 16000.0, tsfs(times, amounts))
    assert len(y) == expected


# Curves from far before 0 s that reach past it: the output keeps its level up
# to its end, and lengths follow the integral from 0 s on.
def test_curve_from_far_before_zero_keeps_the_level(sdk):
    x = noise(52920, 6)
    y, _ = sdk.import_transform(x, 44100.0, tsfs([-1e12, 0.5], [-300.0, 0.0]))
    assert len(y) == 52920
    level = np.sqrt(np.mean(x.astype(np.float64) ** 2))
    assert np.sqrt(np.mean(y[int(0.55 * 44100):].astype(np.float64) ** 2)) > 0.9 * level


# Lengths follow the integral from 0 s on, also where a breakpoint lies exactly
# at 0 s after one before it: 16000 * 4 ln(4/3) and 16000 * (ln(2) / 2 + 1/2).
@pytest.mark.parametrize("n, times, amounts, expected", [
    (16000, [-1e12, 0.5], [0.0, -300.0], 53),
    (235, [-1e20, 0.0021755716], [2.1157279, 0.12530595], 264),
    (16000, [-1.0, 0.0, 2.0], [0.0, 0.0, 1.0], 18412),
    (16000, [-0.5, 0.0, 0.5], [-1.0, -1.0, 0.0], 13545),
])
def test_curve_from_before_zero_runs_to_the_integral(sdk, n, times, amounts, expected):
    y, _ = sdk.import_transform(noise(n, 7), 16000.0, tsfs(times, amounts))
    assert len(y) == expected


# A compression that starts after the signal, where only the last frames of
# the stream reach: the frames after the signal hold zeros whichever the map
# names, so the output is that of the plain transform, bit for bit, and
# nothing is refused.
@pytest.mark.parametrize("n, rate, times, amounts", [
    (1600, 16000.0, [0.0, 0.12, 0.1201], [0.0, 0.0, -1e30]),
    (2400, 8000.0, [0.32296723, 4.5337524, 2178511360.0], [1e-30, -3.4e38, 3.4e38]),
])
def test_compression_after_the_signal_gives_the_plain_output(sdk, n, rate, times, amounts):
    x = noise(n, 8)
    y, _ = sdk.import_transform(x, rate, tsfs(times, amounts))
    plain, _ = sdk.import_transform(x, rate, {})
    np.testing.assert_array_equal(y, plain)


@pytest.mark.parametrize("n, rate, times, amounts, options, expected", [
    (16000, 16000.0, [0.0, 0.5, 0.5001], [0.0, 0.0, -5.5e6], {"timestep": 1}, 8000),
    (250, 250.0, [0.0, 0.5, 0.5001], [0.0, 0.0, -1.5e8], {}, 125),
])
def test_compression_after_the_signal_at_a_hop_of_one_sample_runs(sdk, n, rate, times, amounts, options, expected):
    x = noise(n, 2)
    y, _ = sdk.import_transform(x, rate, tsfs(times, amounts), **options)
    assert len(y) == expected
    np.testing.assert_allclose(y[: expected // 2], x[: expected // 2], atol=1e-4)
