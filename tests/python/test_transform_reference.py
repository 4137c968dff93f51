"""import_transform against stored outputs of a table of transforms.

Each case must give the stored output's length and come within 60 dB SNR of
it; transform_reference.py holds the cases, the voice and the writer, and
says when the data may be regenerated.
"""
import pytest

import transform_reference as reference


@pytest.fixture(scope="module")
def stored():
    return reference.load()


@pytest.mark.parametrize("name", list(reference.CASES))
def test_output_matches_the_stored_output(sdk, stored, name):
    y = reference.run(sdk, name)
    expected = stored[name]
    assert y.size == expected.size
    snr = reference.snr_db(expected, y)
    assert snr >= reference.FLOOR_DB, f"{name}: {snr:.1f} dB"
