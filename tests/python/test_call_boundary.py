"""What reaches the process around a call: the diagnostic line on file descriptor 1, the fault
report on descriptor 2, and failures of the process's resources turned into exceptions."""

import json
import re

import pytest

FAULT_MESSAGE = "failed printing to stdout: No space left on device"
NOTE = "note: run with `KORVANE_BACKTRACE=1` environment variable to display a backtrace\n"


@pytest.mark.parametrize(
    ("data", "line"),
    [
        pytest.param(b"x", b"120\n", id="x"),
        pytest.param(b"+3:abc", b"43\n", id="plus"),
        pytest.param(b"-1:a", b"45\n", id="minus"),
        pytest.param(b"d1:ae", b"101\n", id="e-as-dict-value"),
    ],
)
def test_diagnostic_line_bypasses_sys_stdout(run_python, data, line):
    process = run_python(
        f"""
        import io, sys
        import korvane
        sys.stdout = io.StringIO()
        try:
            korvane.bdecode({data!r})
        except ValueError as error:
            assert type(error) is ValueError and error.args == ("Unknown type prefix",), repr(error)
        else:
            raise AssertionError("no error")
        assert sys.stdout.getvalue() == ""
        """
    )
    assert (process.returncode, process.stdout, process.stderr) == (0, line, b"")


def test_closed_stdout_drops_the_line(run_python):
    process = run_python(
        """
        import os
        import korvane
        os.close(1)
        try:
            korvane.bdecode(b"x")
        except ValueError as error:
            assert type(error) is ValueError and error.args == ("Unknown type prefix",), repr(error)
        else:
            raise AssertionError("no error")
        assert korvane.bdecode(b"i1e") == 1
        """
    )
    assert (process.returncode, process.stdout, process.stderr) == (0, b"", b"")


# Two failing calls with fd 1 on /dev/full: the first on a worker thread, the second on the main
# thread. The native thread ids go out on a saved copy of the original stdout.
FULL_STDOUT_SCRIPT = """
    import json, os, threading
    import korvane

    real_stdout = os.dup(1)
    os.dup2(os.open("/dev/full", os.O_WRONLY), 1)

    def failing_call(ids):
        ids.append(threading.get_native_id())
        try:
            korvane.bdecode(b"x")
        except RuntimeError as error:
            assert type(error) is RuntimeError and error.args == ({message!r},), repr(error)
        else:
            raise AssertionError("no error")

    ids = []
    worker = threading.Thread(target=failing_call, args=(ids,))
    worker.start()
    worker.join()
    failing_call(ids)
    assert len(ids) == 2 and ids[0] != ids[1]
    assert korvane.bdecode(b"i1e") == 1
    os.write(real_stdout, json.dumps(ids).encode())
"""


def report_header(thread_id):
    return (
        rf"\nthread '<unnamed>' \({thread_id}\) panicked at src/python_bindings/bdecode\.cpp:\d+:\d+:\n"
        + re.escape(FAULT_MESSAGE + "\n")
    )


@pytest.mark.parametrize(
    "env",
    [
        pytest.param({}, id="unset"),
        pytest.param({"KORVANE_BACKTRACE": "0"}, id="zero"),
    ],
)
def test_fault_report_without_backtrace(run_python, env):
    process = run_python(FULL_STDOUT_SCRIPT.format(message=FAULT_MESSAGE), env=env)
    assert process.returncode == 0, process.stderr.decode(errors="replace")
    first, second = json.loads(process.stdout)
    # The note comes with the first fault of the process only.
    expected = report_header(first) + re.escape(NOTE) + report_header(second)
    assert re.fullmatch(expected, process.stderr.decode()), process.stderr.decode()


def test_fault_report_with_backtrace(run_python):
    process = run_python(FULL_STDOUT_SCRIPT.format(message=FAULT_MESSAGE), env={"KORVANE_BACKTRACE": "1"})
    assert process.returncode == 0, process.stderr.decode(errors="replace")
    first, second = json.loads(process.stdout)
    reports = process.stderr.decode(errors="replace").split("stack backtrace:\n")
    assert len(reports) == 3, process.stderr
    assert re.fullmatch(report_header(first), reports[0])
    frames, header = reports[1].rsplit("\n\n", 1)
    assert frames.strip(), "no frames listed"
    assert re.fullmatch(report_header(second), "\n" + header)
    assert reports[2].strip(), "no frames listed"
    assert "note:" not in process.stderr.decode(errors="replace")


@pytest.mark.address_space_limit
def test_failed_allocation_raises_memory_error(run_python):
    process = run_python(
        """
        import re, resource
        import korvane

        # 40 MB of input whose tree needs far more than the headroom left below.
        data = b"l" * 20_000_000 + b"e" * 20_000_000
        with open("/proc/self/status") as status:
            in_use = int(re.search(r"VmSize:\\s+(\\d+) kB", status.read()).group(1)) * 1024
        limit = in_use + 300 * 1024 * 1024
        try:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        except (ValueError, OSError) as error:
            print("cannot limit:", error)
            raise SystemExit(0)
        try:
            korvane.bdecode(data)
        except MemoryError:
            pass
        else:
            raise AssertionError("decoded within the limit")
        del data
        assert korvane.bdecode(b"d1:ali1ei2eee", decode_utf=True) == {"a": [1, 2]}
        print("ok")
        """
    )
    if process.stdout.startswith(b"cannot limit:"):
        pytest.skip(process.stdout.decode().strip())
    assert (process.returncode, process.stdout, process.stderr) == (0, b"ok\n", b"")
