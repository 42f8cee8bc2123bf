"""Threads: calls from several threads at once, on data that other threads change meanwhile.

With the interpreter lock, other threads run only where a call runs Python code; in a free-threaded
build they run at any moment. Either way a call ends with a result that some order of the changes
could give, or with the documented RuntimeError of a dict that changed size, never with a crash, a
torn read or a reference lost or left behind.
"""

import sysconfig

import pytest

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


@pytest.mark.skipif(not FREE_THREADED, reason="a build with the interpreter lock")
def test_import_leaves_the_interpreter_lock_off(run_python):
    process = run_python("import sys, korvane; print(sys._is_gil_enabled())")
    assert (process.returncode, process.stdout, process.stderr) == (0, b"False\n", b"")


SHARED_DATA = """
import gc, random, re, sys, threading, time
import korvane

SECONDS = {seconds}
shared_list = [[i, str(i), b"x" * (i % 7), {{"k": i}}] for i in range(2000)]
shared_dict = {{str(i): [i, bytearray(b"ab" * (i % 5))] for i in range(2000)}}
message = korvane.bencode({{"l": shared_list[:100], "d": dict(list(shared_dict.items())[:100])}})
expected = korvane.bdecode(message)
stop = threading.Event()
outcomes = {{}}
lock = threading.Lock()

def note(outcome):
    with lock:
        outcomes[outcome] = outcomes.get(outcome, 0) + 1

def change(seed):
    r = random.Random(seed)
    while not stop.is_set():
        i = r.randrange(2000)
        try:
            match r.randrange(5):
                case 0: shared_list[i] = [r.random() > 0.5, "y" * r.randrange(50)]
                case 1: shared_list.append(i); shared_list.pop()
                case 2: shared_dict[str(i)] = bytearray(r.randbytes(r.randrange(20)))
                case 3: shared_dict.pop(str(i), None); shared_dict[str(i)] = i
                case 4:
                    value = shared_dict.get(str(i))
                    if isinstance(value, list) and isinstance(value[-1], bytearray):
                        value[-1].extend(b"z")
                        del value[-1][:1]
        except (IndexError, KeyError, TypeError):
            pass

def encode():
    while not stop.is_set():
        for data in (shared_list, shared_dict):
            try:
                out = korvane.bencode(data)
            except RuntimeError as error:
                assert str(error) in ("dictionary changed size during iteration",
                                      "dictionary keys changed during iteration"), error
                note("RuntimeError")
            else:
                korvane.bdecode(out)  # whole, canonical bencode
                note("encoded")

def decode():
    while not stop.is_set():
        assert korvane.bdecode(message) == expected
        note("decoded")

def run():
    threads = [threading.Thread(target=change, args=(seed,)) for seed in range(2)]
    threads += [threading.Thread(target=encode) for _ in range(2)]
    threads += [threading.Thread(target=decode) for _ in range(2)]
    for thread in threads:
        thread.start()
    time.sleep(SECONDS)
    stop.set()
    for thread in threads:
        thread.join()

run()  # once for the code paths and caches the interpreter fills on first use
shared_list[:] = [[i, str(i), b"x" * (i % 7), {{"k": i}}] for i in range(2000)]
stop.clear()
gc.collect()
blocks = sys.getallocatedblocks()
run()
del shared_list[:], outcomes
shared_dict.clear()
gc.collect()
left = sys.getallocatedblocks() - blocks
assert left < 1000, left
print("encoded" in globals() or "ok")
"""


def test_threads_on_data_that_other_threads_change(run_python):
    process = run_python(SHARED_DATA.format(seconds=3))
    # The dictionary guards report to standard error before they raise: those lines are expected.
    errors = [
        line
        for line in process.stderr.decode(errors="replace").splitlines()
        if line
        and not line.startswith("thread '<unnamed>'")
        and line not in ("dictionary changed size during iteration", "dictionary keys changed during iteration")
        and not line.startswith("note: run with `KORVANE_BACKTRACE=1`")
    ]
    assert (process.returncode, errors) == (0, []), process.stderr.decode(errors="replace")[-3000:]
