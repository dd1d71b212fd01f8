"""The extensions raise each kind of tarn error as its Python exception type,
with the error's text; an I/O error whose text ends with the system's reason
is raised as OSError's subclass for it, with errno set."""

import errno

import pytest

from tarn import _capture, _f143


@pytest.mark.parametrize("kind, error", [
    ("invalid input", ValueError),
    ("out of range", ValueError),
    ("unsupported version", ValueError),
    ("I/O", OSError),
    ("unavailable", NotImplementedError),
])
def test_each_kind_raises_its_exception_type_with_the_text(kind, error):
    with pytest.raises(error) as raised:
        _f143._raise_error(kind, "run/capture.json: could not write reports/trace.json: File too large")
    assert type(raised.value) is error
    assert str(raised.value) == "run/capture.json: could not write reports/trace.json: File too large"


@pytest.mark.parametrize("reason, error, number", [
    ("No such file or directory", FileNotFoundError, errno.ENOENT),
    ("Permission denied", PermissionError, errno.EACCES),
    ("Operation not permitted", PermissionError, errno.EPERM),
    ("Is a directory", IsADirectoryError, errno.EISDIR),
    ("Not a directory", NotADirectoryError, errno.ENOTDIR),
    ("No space left on device", OSError, None),
])
def test_io_errors_take_the_subclass_of_their_reason(reason, error, number):
    message = f"run/capture.json: could not open it: {reason}"
    with pytest.raises(OSError) as raised:
        _f143._raise_error("I/O", message)
    assert type(raised.value) is error
    assert str(raised.value) == message and raised.value.errno == number


def test_an_unknown_kind_is_itself_invalid_input():
    with pytest.raises(ValueError, match="unknown error kind 'fatal'"):
        _f143._raise_error("fatal", "x")


def test_both_extensions_translate():
    with pytest.raises(FileNotFoundError):
        _capture.load("/nonexistent/capture.jsonl")
