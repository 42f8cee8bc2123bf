"""Python code that runs in the middle of a call and changes or frees what the call is reading.

Code runs inside a call wherever the interpreter may run it: at the call's looks at pending signals
(signal handlers, and a collection the allocator scheduled, with the finalizers it calls), in user
code that a conversion calls, and in other threads while such code waits. Whatever it does to the
containers being read, the call ends with a result that the changes could give or with a
documented error, never a crash. Each case runs in a fresh interpreter, with the debug allocator,
which fills freed memory so that reading it fails at once.
"""

import pytest

CASES = {
    # A signal handler empties the list being encoded; the timer repeats until the call is well
    # under way. The result is the items written before it, then the end of the list.
    "handler-clears-list": """
        import re, signal, korvane
        L = [[] for _ in range(1_000_000)]
        signal.signal(signal.SIGALRM, lambda *a: L.clear())
        signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
        out = korvane.bencode(L)
        signal.setitimer(signal.ITIMER_REAL, 0)
        assert re.fullmatch(rb"l(le)*e", out), out[:50]
        print("ok")
    """,
    # The same with a dict: the guard against a dict that changed size ends the call.
    "handler-clears-dict": """
        import signal, korvane
        D = {str(i): [] for i in range(1_000_000)}
        signal.signal(signal.SIGALRM, lambda *a: D.clear())
        signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
        try:
            korvane.bencode(D)
        except RuntimeError as error:
            print(error)
        signal.setitimer(signal.ITIMER_REAL, 0)
    """,
    # No signal: the walk allocates tracked objects (an iterator for each deque, tried as a byte
    # sequence), which schedules a collection; a finalizer it runs empties the list.
    "finalizer-clears-list": """
        import collections, gc, korvane
        L = [collections.deque() for _ in range(20_000)]
        class Clears:
            def __del__(self):
                L.clear()
        garbage = Clears()
        garbage.cycle = garbage
        del garbage
        gc.set_threshold(1)
        out = korvane.bencode(L)
        gc.set_threshold(2000)
        assert out == b"l" + b"0:" * ((len(out) - 2) // 2) + b"e", out[:50]
        print("ok")
    """,
    # A finalizer that only waits, while another thread replaces every item of the list.
    "finalizer-waits-while-thread-replaces-items": """
        import collections, gc, re, threading, korvane
        L = [collections.deque() for _ in range(50_000)]
        waiting, replaced = threading.Event(), threading.Event()
        def replace_all():
            waiting.wait()
            for i in range(len(L)):
                L[i] = [[]]
            replaced.set()
        class Waits:
            def __del__(self):
                waiting.set()
                replaced.wait(10)
        thread = threading.Thread(target=replace_all)
        thread.start()
        garbage = Waits()
        garbage.cycle = garbage
        del garbage
        gc.set_threshold(1)
        out = korvane.bencode(L)
        gc.set_threshold(2000)
        waiting.set()
        thread.join()
        assert re.fullmatch(rb"l(0:)*(llee)*e", out), out[:50]
        print("ok")
    """,
    # A decode with a collection and a handler's own objects in the middle: the result is whole.
    "handler-collects-during-decode": """
        import gc, signal, korvane
        data = b"l" + b"d1:ali1ei2ee1:b3:xyze" * 300_000 + b"e"
        made = []
        def handler(*args):
            made.append([[] for _ in range(100)])
            gc.collect()
            if len(made) < 5:
                signal.setitimer(signal.ITIMER_REAL, 0.01)
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        out = korvane.bdecode(data)
        signal.setitimer(signal.ITIMER_REAL, 0)
        assert len(made) == 5, len(made)
        assert out == [{b"a": [1, 2], b"b": "xyz"}] * 300_000
        print("ok")
    """,
}

EXPECTED = {"handler-clears-dict": b"dictionary changed size during iteration\n"}


@pytest.mark.parametrize("case", CASES)
def test_code_run_inside_a_call_cannot_crash_it(run_python, case):
    process = run_python(CASES[case], env={"PYTHONMALLOC": "debug"})
    assert process.returncode == 0, process.stderr.decode(errors="replace")[-2000:]
    assert process.stdout == EXPECTED.get(case, b"ok\n")


# The collector: bdecode keeps it from running while it makes objects, and puts it back as the caller
# had it wherever Python code runs, so that what a signal handler does to it stands.
COLLECTOR = """
    import gc, signal, korvane
    data = b"l" + b"li1ei2ee" * 2_000_000 + b"e"
    {before}
    signal.signal(signal.SIGALRM, lambda *a: {handler})
    signal.setitimer(signal.ITIMER_REAL, 0.005)
    korvane.bdecode(data)
    signal.setitimer(signal.ITIMER_REAL, 0)
    print(gc.isenabled())
"""


@pytest.mark.parametrize(
    ("before", "handler", "after"),
    [
        ("gc.enable()", "gc.disable()", b"False\n"),
        ("gc.disable()", "gc.enable()", b"True\n"),
        ("gc.enable()", "None", b"True\n"),
        ("gc.disable()", "None", b"False\n"),
    ],
)
def test_collector_is_left_as_a_signal_handler_set_it(run_python, before, handler, after):
    process = run_python(COLLECTOR.format(before=before, handler=handler))
    assert (process.returncode, process.stdout, process.stderr) == (0, after, b"")
