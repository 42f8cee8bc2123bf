"""Start-up of the korvane module: what an import hands out, once per process, to one interpreter."""

import inspect
import sys
import sysconfig
import types

import korvane
import pytest

SUBINTERPRETERS_REFUSED = (
    "PyO3 modules do not yet support subinterpreters, see https://github.com/PyO3/pyo3/issues/576"
)
CPYTHON_REFUSES_SINGLE_PHASE = "module korvane does not support loading in subinterpreters"


def test_module_is_a_top_level_extension_module():
    assert type(korvane) is types.ModuleType
    assert korvane.__name__ == "korvane"
    assert korvane.__package__ == ""
    assert korvane.__file__.endswith(".so")
    assert korvane.__doc__ == ""
    assert type(korvane.__all__) is list
    assert korvane.__all__ == ["bencode", "bdecode"]
    assert all(callable(getattr(korvane, name)) for name in korvane.__all__)


@pytest.mark.parametrize(
    ("name", "signature", "first_parameter"),
    [
        pytest.param("bdecode", "(string, decode_utf=False)", "string", id="bdecode"),
        pytest.param("bencode", "(obj, decode_utf=False)", "obj", id="bencode"),
    ],
)
def test_function_attributes(name, signature, first_parameter):
    function = getattr(korvane, name)
    assert function.__name__ == name
    assert function.__text_signature__ == signature
    assert function.__doc__ is None
    assert function.__module__ == "korvane"
    assert function.__self__ is korvane

    parameters = list(inspect.signature(function).parameters.values())
    assert str(inspect.signature(function)) == signature
    assert [p.name for p in parameters] == [first_parameter, "decode_utf"]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters)
    assert parameters[0].default is inspect.Parameter.empty
    assert parameters[1].default is False


def test_reimport_returns_the_same_module(run_python):
    process = run_python(
        """
        import sys
        import korvane
        first = korvane
        del sys.modules["korvane"]
        import korvane
        assert korvane is first, (korvane, first)
        assert sys.modules["korvane"] is first
        assert korvane.bdecode(b"i1e") == 1
        print("ok")
        """
    )
    assert (process.returncode, process.stdout, process.stderr) == (0, b"ok\n", b"")


# A 'legacy' sub-interpreter lets a single-phase module load at all, so the refusal seen there is
# the module's own. On 3.14, _interpreters.exec returns None on success and otherwise a namespace
# describing the exception that escaped (type as a namespace of names, msg, formatted, ...).
SUBINTERPRETER_SCRIPT = """
    import _interpreters
    import sys

    MESSAGE = {message!r}
    if {main_first}:
        import korvane

    interp = _interpreters.create("legacy")
    try:
        for attempt in range(2):
            failure = _interpreters.exec(interp, "import korvane")
            assert failure is not None, "the sub-interpreter imported korvane"
            assert (failure.type.__module__, failure.type.__qualname__) == ("builtins", "ImportError"), failure
            assert failure.msg == MESSAGE, failure.msg
        # The exception really is a plain ImportError inside the sub-interpreter too, and nothing
        # was left behind in its sys.modules.
        check = (
            "import sys\\n"
            "try:\\n"
            "    import korvane\\n"
            "except ImportError as error:\\n"
            "    assert type(error) is ImportError and error.args == (%r,), repr(error)\\n"
            "else:\\n"
            "    raise AssertionError('imported')\\n"
            "assert 'korvane' not in sys.modules\\n" % MESSAGE
        )
        assert _interpreters.exec(interp, check) is None
    finally:
        _interpreters.destroy(interp)

    import korvane
    assert sys.modules["korvane"] is korvane
    assert korvane.bdecode(b"d1:ai1ee", decode_utf=True) == {{"a": 1}}
    print("ok")
"""


@pytest.mark.parametrize(
    "main_first",
    [
        pytest.param(True, id="main-interpreter-imports-first"),
        # CPython runs a single-phase module's init in the main interpreter first, so the main
        # interpreter becomes the owner even here and the sub-interpreter is still refused.
        pytest.param(False, id="sub-interpreter-imports-first"),
    ],
)
def test_sub_interpreter_is_refused(run_python, main_first):
    message = SUBINTERPRETERS_REFUSED
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        # A free-threaded CPython refuses single-phase modules in 'legacy' sub-interpreters too,
        # with its own message, before the module's init can run.
        message = CPYTHON_REFUSES_SINGLE_PHASE
    process = run_python(SUBINTERPRETER_SCRIPT.format(message=message, main_first=main_first))
    assert process.returncode == 0, process.stderr.decode(errors="replace")
    assert process.stdout == b"ok\n"


@pytest.mark.skipif(sys.version_info < (3, 14), reason="concurrent.interpreters is new in CPython 3.14")
def test_isolated_sub_interpreter_is_refused_by_cpython(run_python):
    # An isolated sub-interpreter (concurrent.interpreters' default) never reaches the module's
    # own check: CPython refuses any single-phase module there with its own message.
    process = run_python(
        """
        from concurrent import interpreters
        import korvane
        interp = interpreters.create()
        try:
            interp.exec("import korvane")
        except interpreters.ExecutionFailed as failure:
            assert failure.excinfo.type.__qualname__ == "ImportError", failure.excinfo
            print(failure.excinfo.msg)
        else:
            raise AssertionError("imported")
        finally:
            interp.close()
        assert korvane.bdecode(b"i1e") == 1
        """
    )
    assert (process.returncode, process.stderr) == (0, b"")
    assert process.stdout == CPYTHON_REFUSES_SINGLE_PHASE.encode() + b"\n"
