"""The call boundary's building blocks, through the test-only module _korvane_testing (built with
the development build, tests/bindings): lazy errors, fetch and take, normalization, deferred
releases, and the exceptions that C++ failures become."""

import os
import tracemalloc

import pytest

if os.environ.get("KORVANE_REQUIRE_TESTING_MODULE"):
    import _korvane_testing as testing
else:
    testing = pytest.importorskip("_korvane_testing")

LAZY_KINDS = {
    "TypeErrorText": (TypeError, "a message"),
    "ValueErrorText": (ValueError, "a static ValueError message"),
    "TypeMismatch": (TypeError, "'float' object cannot be cast as 'bool'"),
    "OverflowErrorText": (OverflowError, "a message"),
    "ImportErrorText": (ImportError, "a static ImportError message"),
    "SystemErrorText": (SystemError, "a static SystemError message"),
    "RuntimeErrorText": (RuntimeError, "a message"),
    "RecursionErrorText": (RecursionError, "a message"),
}


@pytest.mark.parametrize("kind", LAZY_KINDS)
def test_a_dropped_lazy_error_makes_no_python_object(kind):
    testing.make_and_drop(kind, "a message", 1.5, 10)  # warm up
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        start, _ = tracemalloc.get_traced_memory()
        assert testing.make_and_drop(kind, "a message", 1.5, 1000) is True
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # An exception instance and its message str would take well over 100 bytes of Python memory.
    assert peak - start < 64


@pytest.mark.parametrize(("kind", "expected"), LAZY_KINDS.items(), ids=LAZY_KINDS)
def test_a_raised_lazy_error_has_its_class_and_message(kind, expected):
    cls, message = expected
    with pytest.raises(BaseException) as raised:
        testing.raise_lazy(kind, "a message", 1.5)
    assert type(raised.value) is cls
    assert raised.value.args == (message,)


def test_type_mismatch_names_the_qualified_type():
    class Outer:
        class Inner:
            pass

    with pytest.raises(TypeError, match=r"^'test_type_mismatch_names_the_qualified_type.<locals>.Outer.Inner' object"):
        testing.raise_lazy("TypeMismatch", "", Outer.Inner())


@pytest.mark.parametrize("kind", LAZY_KINDS)
def test_normalization_makes_the_instance_and_restores_the_attachment(kind):
    instance, lazy_before, lazy_after, count_before, count_after = testing.normalize(kind, "a message", 1.5)
    cls, message = LAZY_KINDS[kind]
    assert type(instance) is cls and instance.args == (message,)
    assert (lazy_before, lazy_after) == (True, False)
    assert count_before == count_after == 1


def test_fetch_with_nothing_pending_is_a_system_error():
    with pytest.raises(SystemError) as raised:
        testing.fetch_nothing()
    assert raised.value.args == ("attempted to fetch exception but none was set",)


def test_take_with_nothing_pending_gives_nothing():
    assert testing.take_nothing() is True


def test_fetch_takes_the_pending_exception_unchanged():
    pending = KeyError("k")
    with pytest.raises(KeyError) as raised:
        testing.fetch_pending(pending)
    assert raised.value is pending


def test_a_failed_creation_raises_the_interpreters_own_exception():
    pending = MemoryError()
    with pytest.raises(MemoryError) as raised:
        testing.expect_null(pending)
    assert raised.value is pending


def test_a_reference_dropped_while_detached_is_released_on_reattaching():
    obj = object()
    before, while_detached, after = testing.deferred_release(obj)
    assert while_detached == before + 1
    assert after == before


def test_a_call_is_attached_once():
    assert testing.attach_count() == 1
    assert testing.attach_count() == 1  # back to zero in between


def test_an_internal_fault_reports_and_raises_runtime_error(capfd):
    with pytest.raises(RuntimeError) as raised:
        testing.fault("a broken invariant")
    assert raised.value.args == ("a broken invariant",)
    report = capfd.readouterr().err
    assert "panicked at tests/bindings/testing_module.cpp:" in report
    assert "\na broken invariant\n" in report


def test_a_cpp_allocation_failure_raises_memory_error():
    with pytest.raises(MemoryError):
        testing.out_of_memory()
    assert testing.attach_count() == 1
