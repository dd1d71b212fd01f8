"""The extension raises each kind of tarn error as its Python exception type,
with the error's text."""

import pytest

from tarn import _f143


@pytest.mark.parametrize("kind, error", [
    ("invalid input", ValueError),
    ("out of range", ValueError),
    ("unsupported version", ValueError),
    ("I/O", OSError),
    ("unavailable", NotImplementedError),
])
def test_each_kind_raises_its_exception_type_with_the_text(kind, error):
    with pytest.raises(error) as raised:
        _f143._raise_error(kind, "run/capture.json: could not open it: No such file or directory")
    assert type(raised.value) is error
    assert str(raised.value) == "run/capture.json: could not open it: No such file or directory"


def test_an_unknown_kind_is_itself_invalid_input():
    with pytest.raises(ValueError, match="unknown error kind 'fatal'"):
        _f143._raise_error("fatal", "x")
