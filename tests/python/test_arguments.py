"""Argument binding of bdecode and bencode, and the conversion of `string` and `decode_utf`."""

import korvane
import numpy
import pytest
from korvane import bdecode

# One dictionary with an ASCII key: its key comes out as str only when decode_utf is in effect.
SAMPLE = b"d1:ai1ee"


def decode_utf_in_effect(result):
    """Tells from the result of bdecode(SAMPLE, ...) whether decode_utf was taken as true."""
    (key,) = result
    assert result[key] == 1
    return {"a": True, b"a": False}[key]


@pytest.mark.parametrize(
    ("name", "args", "kwargs", "message"),
    [
        pytest.param(
            "bdecode", (), {}, "bdecode() missing 1 required positional argument: 'string'", id="bdecode-none"
        ),
        pytest.param("bencode", (), {}, "bencode() missing 1 required positional argument: 'obj'", id="bencode-none"),
        pytest.param(
            "bdecode", (), {"decode_utf": True},
            "bdecode() missing 1 required positional argument: 'string'",
            id="only-keyword-decode_utf",
        ),
        pytest.param(
            "bdecode", (b"i1e", True, 3), {},
            "bdecode() takes from 1 to 2 positional arguments but 3 were given",
            id="three-positional",
        ),
        pytest.param(
            "bdecode", (b"i1e", True, 3), {"foo": 1},
            "bdecode() takes from 1 to 2 positional arguments but 3 were given",
            id="count-checked-before-keywords",
        ),
        pytest.param(
            "bencode", (1, True, 3, 4), {},
            "bencode() takes from 1 to 2 positional arguments but 4 were given",
            id="bencode-four-positional",
        ),
        pytest.param(
            "bdecode", (b"i1e",), {"string": b"i1e"},
            "bdecode() got multiple values for argument 'string'",
            id="string-twice",
        ),
        pytest.param(
            "bencode", (1, True), {"decode_utf": False},
            "bencode() got multiple values for argument 'decode_utf'",
            id="decode_utf-twice",
        ),
        pytest.param(
            "bdecode", (b"i1e",), {"foo": 1, "string": b"x"},
            "bdecode() got an unexpected keyword argument 'foo'",
            id="first-offending-keyword-decides",
        ),
        pytest.param(
            "bdecode", (b"i1e",), {"string": b"x", "foo": 1},
            "bdecode() got multiple values for argument 'string'",
            id="first-offending-keyword-decides-reversed",
        ),
        pytest.param(
            "bdecode", (), {"decode_utf": True, "foo": 1},
            "bdecode() got an unexpected keyword argument 'foo'",
            id="unknown-keyword-before-missing-string",
        ),
        pytest.param(
            "bdecode", (b"i1e",), {"Decode_utf": True},
            "bdecode() got an unexpected keyword argument 'Decode_utf'",
            id="keywords-are-case-sensitive",
        ),
        pytest.param(
            "bdecode", (b"i1e",), {"decode_utf\0": True},
            "bdecode() got an unexpected keyword argument 'decode_utf\0'",
            id="keyword-with-trailing-nul",
        ),
        pytest.param(
            "bencode", (1,), {"decode": True},
            "bencode() got an unexpected keyword argument 'decode'",
            id="bencode-unknown-keyword",
        ),
        pytest.param(
            "bdecode", (b"i1e",), {"a\udc80b": 1},
            "bdecode() got an unexpected keyword argument 'a\ufffd\ufffd\ufffdb'",
            id="lone-surrogate-in-keyword",
        ),
    ],
)
def test_binding_errors(name, args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        getattr(korvane, name)(*args, **kwargs)
    assert type(excinfo.value) is TypeError
    assert excinfo.value.args == (message,)


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        pytest.param((SAMPLE, True), {}, id="positional"),
        pytest.param((SAMPLE,), {"decode_utf": True}, id="keyword-decode_utf"),
        pytest.param((), {"string": SAMPLE, "decode_utf": True}, id="keywords-in-order"),
        pytest.param((), {"decode_utf": True, "string": SAMPLE}, id="keywords-reversed"),
    ],
)
def test_binding_by_position_and_keyword(args, kwargs):
    assert decode_utf_in_effect(bdecode(*args, **kwargs)) is True


@pytest.mark.parametrize(
    ("kwargs", "expected"),
    [
        pytest.param({}, False, id="absent"),
        pytest.param({"decode_utf": None}, False, id="None"),
        pytest.param({"decode_utf": False}, False, id="False"),
        pytest.param({"decode_utf": True}, True, id="True"),
        pytest.param({"decode_utf": numpy.True_}, True, id="numpy.True_"),
        pytest.param({"decode_utf": numpy.False_}, False, id="numpy.False_"),
    ],
)
def test_decode_utf_accepted_values(kwargs, expected):
    assert decode_utf_in_effect(bdecode(SAMPLE, **kwargs)) is expected


@pytest.mark.parametrize(
    ("value", "qualname"),
    [
        pytest.param(0, "int", id="0"),
        pytest.param(1, "int", id="1"),
        pytest.param(1.0, "float", id="1.0"),
        pytest.param("yes", "str", id="str"),
        pytest.param(b"", "bytes", id="bytes"),
        pytest.param([], "list", id="list"),
        pytest.param(numpy.int64(1), "int64", id="numpy.int64"),
        pytest.param(numpy.array(True), "ndarray", id="numpy-0d-array"),
    ],
)
@pytest.mark.parametrize("name", ["bdecode", "bencode"])
def test_decode_utf_refused_values(name, value, qualname):
    first = SAMPLE if name == "bdecode" else 1
    with pytest.raises(TypeError) as excinfo:
        getattr(korvane, name)(first, decode_utf=value)
    assert type(excinfo.value) is TypeError
    assert excinfo.value.args == (f"argument 'decode_utf': '{qualname}' object cannot be cast as 'bool'",)
    assert excinfo.value.__cause__ is None
    assert excinfo.value.__suppress_context__ is True


def fake_numpy_bool(name="bool_", module="numpy", **methods):
    """A class that numpy's boolean scalar type is told apart by: its module and its name."""
    return type(name, (), {"__module__": module, "__qualname__": name, **methods})


def returning(value):
    return lambda self: value


def raising(error):
    def __bool__(self):
        raise error

    return __bool__


@pytest.mark.parametrize("name", ["bool_", "bool"])
@pytest.mark.parametrize("truth", [True, False])
def test_numpy_bool_lookalike_uses_its_truth(name, truth):
    flag = fake_numpy_bool(name, __bool__=returning(truth))()
    assert decode_utf_in_effect(bdecode(SAMPLE, decode_utf=flag)) is truth


@pytest.mark.parametrize("name", ["bool_", "bool"])
def test_numpy_bool_lookalike_without_bool(name):
    with pytest.raises(TypeError) as excinfo:
        bdecode(SAMPLE, decode_utf=fake_numpy_bool(name)())
    assert type(excinfo.value) is TypeError
    assert excinfo.value.args == (
        f"argument 'decode_utf': object of type '<class 'numpy.{name}'>' does not define a '__bool__' conversion",
    )
    assert excinfo.value.__cause__ is None
    assert excinfo.value.__suppress_context__ is True


@pytest.mark.parametrize(
    "module",
    [pytest.param("mymod", id="other-module"), pytest.param("numpy.core", id="numpy-submodule")],
)
def test_bool_named_class_outside_numpy_is_refused(module):
    flag = fake_numpy_bool("bool_", module, __bool__=returning(True))()
    with pytest.raises(TypeError) as excinfo:
        bdecode(SAMPLE, decode_utf=flag)
    assert excinfo.value.args == ("argument 'decode_utf': 'bool_' object cannot be cast as 'bool'",)


class SubTypeError(TypeError):
    pass


@pytest.mark.parametrize(
    "error",
    [
        pytest.param(ValueError("no truth"), id="ValueError"),
        pytest.param(SubTypeError("sub"), id="TypeError-subclass"),
    ],
)
def test_numpy_bool_lookalike_error_passes_through(error):
    flag = fake_numpy_bool(__bool__=raising(error))()
    with pytest.raises(BaseException) as excinfo:
        bdecode(SAMPLE, decode_utf=flag)
    assert excinfo.value is error
    assert excinfo.value.args == error.args


def test_numpy_bool_lookalike_type_error_is_prefixed():
    flag = fake_numpy_bool(__bool__=raising(TypeError("bad")))()
    with pytest.raises(TypeError) as excinfo:
        bdecode(SAMPLE, decode_utf=flag)
    assert type(excinfo.value) is TypeError
    assert excinfo.value.args == ("argument 'decode_utf': bad",)
    assert excinfo.value.__cause__ is None
    assert excinfo.value.__suppress_context__ is True


def test_numpy_bool_lookalike_type_error_keeps_its_cause():
    cause = KeyError("k")

    def __bool__(self):
        raise TypeError("bad") from cause

    with pytest.raises(TypeError) as excinfo:
        bdecode(SAMPLE, decode_utf=fake_numpy_bool(__bool__=__bool__)())
    assert excinfo.value.args == ("argument 'decode_utf': bad",)
    assert excinfo.value.__cause__ is cause
    assert excinfo.value.__suppress_context__ is True


def test_numpy_bool_lookalike_returning_non_bool():
    flag = fake_numpy_bool(__bool__=returning(1))()
    # The interpreter's own TypeError, whose words differ between versions, with the prefix.
    with pytest.raises(TypeError) as own:
        bool(flag)
    with pytest.raises(TypeError) as excinfo:
        bdecode(SAMPLE, decode_utf=flag)
    assert excinfo.value.args == (f"argument 'decode_utf': {own.value}",)
    assert "should return bool, returned int" in str(own.value) or "must return a bool, not int" in str(own.value)


class Outer:
    class Inner:
        pass


@pytest.mark.parametrize(
    ("value", "qualname"),
    [
        pytest.param("i1e", "str", id="str"),
        pytest.param(bytearray(b"i1e"), "bytearray", id="bytearray"),
        pytest.param(memoryview(b"i1e"), "memoryview", id="memoryview"),
        pytest.param(1, "int", id="int"),
        pytest.param(None, "NoneType", id="None"),
        pytest.param(Outer.Inner(), "Outer.Inner", id="nested-class"),
    ],
)
def test_string_of_wrong_type(value, qualname):
    with pytest.raises(TypeError) as excinfo:
        bdecode(value)
    assert type(excinfo.value) is TypeError
    assert excinfo.value.args == (f"argument 'string': '{qualname}' object cannot be cast as 'bytes'",)
    assert excinfo.value.__cause__ is None
    assert excinfo.value.__suppress_context__ is True


def test_both_arguments_wrong_reports_string():
    with pytest.raises(TypeError) as excinfo:
        bdecode("i1e", decode_utf=3)
    assert excinfo.value.args == ("argument 'string': 'str' object cannot be cast as 'bytes'",)


class DisguisedBytes(bytes):
    """A bytes subclass whose Python-level view disagrees with the bytes it stores."""

    def __getitem__(self, index):
        raise AssertionError("__getitem__ called")

    def __iter__(self):
        raise AssertionError("__iter__ called")

    def __len__(self):
        return 0

    def __bytes__(self):
        return b"i2e"


def test_bytes_subclass_decodes_its_stored_bytes():
    assert bdecode(DisguisedBytes(b"i7e")) == 7
    assert bdecode(DisguisedBytes(SAMPLE), decode_utf=True) == {"a": 1}
