"""How the time-series dict of import_transform becomes float32 series.

A pitch-shift series ("psfs") changes the output, so equal outputs show equal
series values.
"""
import numpy as np
import pytest

RATE = 44100.0
SIGNAL = np.random.default_rng(0).standard_normal(8820).astype(np.float32)
TIMES = np.array([0.0, 0.05, 0.1, 0.2], np.float32)
FACTORS = np.array([1.0, 1.25, 1.5, 0.75], np.float32)  # exact in float16 too


def transform(sdk, series):
    return sdk.import_transform(SIGNAL, RATE, series)[0]


@pytest.fixture(scope="module")
def reference(sdk):
    return transform(sdk, {"psfs_ts": TIMES, "psfs_vs": FACTORS})


@pytest.mark.parametrize(
    "times, values",
    [
        (TIMES.astype(np.float64), FACTORS.astype(np.float64)),
        (TIMES.tolist(), tuple(FACTORS.tolist())),
        (np.repeat(TIMES, 2)[::2], FACTORS[::-1][::-1]),  # strided views
        (TIMES.reshape(2, 2), np.asfortranarray(FACTORS.reshape(2, 2).T).T),  # 2-D, read row-major
        (memoryview(TIMES), FACTORS.astype(np.float16)),
    ],
    ids=["float64", "list-tuple", "strided", "2d", "memoryview-float16"],
)
def test_series_values_are_converted_to_float32(sdk, reference, times, values):
    np.testing.assert_array_equal(transform(sdk, {"psfs_ts": times, "psfs_vs": values}), reference)


def test_series_change_the_output(sdk, reference):
    assert not np.array_equal(transform(sdk, {}), reference)


def test_values_without_times_are_ignored(sdk):
    np.testing.assert_array_equal(transform(sdk, {"psfs_vs": FACTORS}), transform(sdk, {}))


def test_times_without_values_raise_key_error(sdk):
    with pytest.raises(KeyError, match="psfs_vs"):
        transform(sdk, {"psfs_ts": TIMES})


@pytest.mark.parametrize("times", [None, "0.0 0.1", 3.5j])
def test_series_that_are_not_arrays_raise_type_error(sdk, times):
    with pytest.raises(TypeError, match='"psfs_ts"'):
        transform(sdk, {"psfs_ts": times, "psfs_vs": FACTORS})


def test_dict_subclass_lookups_run(sdk, reference):
    class Logged(dict):
        def __init__(self, *args):
            super().__init__(*args)
            self.asked = []

        def __contains__(self, key):
            self.asked.append(("in", key))
            return super().__contains__(key)

        def __getitem__(self, key):
            self.asked.append(("get", key))
            return super().__getitem__(key)

    series = Logged({"psfs_ts": TIMES, "psfs_vs": FACTORS})
    np.testing.assert_array_equal(transform(sdk, series), reference)
    assert ("in", "psfs_ts") in series.asked
    assert series.asked.index(("get", "psfs_ts")) < series.asked.index(("get", "psfs_vs"))

    class Failing(dict):
        def __getitem__(self, key):
            raise LookupError("no " + key)

    with pytest.raises(LookupError, match="no psfs_ts"):
        transform(sdk, Failing(psfs_ts=TIMES, psfs_vs=FACTORS))


@pytest.mark.parametrize(
    "huge",
    [np.broadcast_to(np.float32(0.0), (2**31,)), np.broadcast_to(np.float64(0.0), (2**20, 2**20))],
    ids=["float32-2^31", "float64-2^40"],
)
def test_series_of_2_to_the_31_values_are_refused_before_any_copy(sdk, huge):
    # Neither view has memory behind it; a float32 copy would need 8 GiB or 4 TiB.
    with pytest.raises(ValueError, match='"psfs_ts".*2147483647'):
        transform(sdk, {"psfs_ts": huge, "psfs_vs": FACTORS})
