"""The checks of the Python-level fuzz target: bdecode on the input's bytes, bencode on objects
built from them, every outcome held to the module's documented results and exceptions; then both
again with Python code that the input arms to run where the interpreter may run it during a call
(signal handlers, the collector's callbacks and finalizers). korvane_torrent's functions on the
same bytes are held to bdecode: decode_prefix on the input, on prefixes of it and from offsets in
it, with string values as bytes too; every span to the value bdecode finds at its path; the
info-hashes to hashlib's of the info dictionary's bytes."""

import array
import collections
import contextlib
import ctypes
import functools
import gc
import hashlib
import itertools
import operator
import os
import queue
import signal
import sys
import tempfile
import threading

import korvane
import korvane_torrent
from korvane_testing import Index, RaisingIndex, TextIndex
from korvane_testing.reference import (
    CYCLE,
    DEPTH_LIMIT,
    INT64_MAX,
    INT64_MIN,
    KEY_TYPE,
    KEY_UTF8,
    TOO_DEEP,
    Refused,
    Rejected,
    canonical,
    paths_and_values,
    reference_bencode,
    reference_object,
    reference_value,
    same_tree,
    shape,
    values_as_bytes,
)

# The reference models recurse once per level: up to 100,001 levels of objects, or one per byte of
# decoder input. Python-to-Python calls take no C stack in 3.14, only this limit.
RECURSION_LIMIT = 400_000

# Whatever may come out of bencode besides bytes, as (type, message); None: any message.
DOCUMENTED_BENCODE_ERRORS = {
    (TypeError, KEY_TYPE),
    (ValueError, KEY_UTF8),
    (RecursionError, TOO_DEEP),
    (RecursionError, CYCLE),
    (RuntimeError, "dictionary changed size during iteration"),
    (RuntimeError, "dictionary keys changed during iteration"),
    (MemoryError, None),
}


class Failure(AssertionError):
    pass


def expect(condition, *what):
    if not condition:
        raise Failure(" ".join(str(part) for part in what))


# --- fd 1, where bdecode writes the byte of an unknown type prefix ---------------------------------

class DiagnosticLine:
    """Sends file descriptor 1 to a temporary file for the duration; `take()` returns and forgets
    what was written since the last call."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        self.file = tempfile.TemporaryFile()
        os.dup2(self.file.fileno(), 1)
        return self

    def take(self):
        size = os.lseek(1, 0, os.SEEK_CUR)
        if size == 0:
            return b""
        written = os.pread(1, size, 0)
        os.ftruncate(1, 0)
        os.lseek(1, 0, os.SEEK_SET)
        return written

    def __exit__(self, *exc):
        sys.stdout.flush()
        os.dup2(self.saved, 1)
        os.close(self.saved)
        self.file.close()


@contextlib.contextmanager
def recursion_limit(limit):
    previous = sys.getrecursionlimit()
    sys.setrecursionlimit(max(previous, limit))
    try:
        yield
    finally:
        sys.setrecursionlimit(previous)


# --- bdecode -------------------------------------------------------------------------------------

class MisleadingBytes(bytes):
    """bdecode reads a bytes subclass from its stored bytes, never through these."""

    def __bytes__(self):
        return b"i1e"

    def __len__(self):
        return 0

    def __getitem__(self, index):
        return b"x"[index]


def check_bdecode(data, diagnostic):
    for decode_utf in (False, True):
        try:
            tree, end = reference_value(data, 0)
            expected = ("value", shape(reference_object(tree, decode_utf)))
            expected_line = b""
        except Rejected as rejected:
            tree = None
            expected = ("error", rejected.message)
            expected_line = b"" if rejected.prefix is None else b"%d\n" % rejected.prefix
        for given in (data, MisleadingBytes(data)) if decode_utf else (data,):
            try:
                value = korvane.bdecode(given, decode_utf=decode_utf)
                actual = ("value", shape(value))
            except ValueError as error:
                expect(type(error) is ValueError and len(error.args) == 1, "bdecode raised", repr(error))
                value = None
                actual = ("error", error.args[0])
            expect(actual == expected, "bdecode", decode_utf, type(given).__name__, actual, "expected", expected)
            line = diagnostic.take()
            expect(line == expected_line, "bdecode wrote", line, "expected", expected_line)
        if tree is None:
            continue
        # What decodes encodes canonically, decodes back the same, and gives back exactly the
        # consumed bytes when those were canonical.
        encoded = korvane.bencode(value)
        expect(encoded == canonical(value), "bencode(bdecode(x)) is not canonical")
        expect(same_tree(korvane.bdecode(encoded, decode_utf), value), "bdecode(bencode(v)) differs from v")
        if data[:end] == canonical(tree):
            expect(encoded == data[:end], "canonical input did not come back byte for byte")
        check_bencode_matches_reference(value)


# --- korvane_torrent -----------------------------------------------------------------------------

SPANS_CHECKED = 64  # paths per input, breadth first


def bdecode_outcome(data, decode_utf, diagnostic):
    """bdecode's value (or None), its outcome as ("value", shape) or ("error", message), and the
    diagnostic line it wrote."""
    try:
        value = korvane.bdecode(bytes(data), decode_utf)
        outcome = ("value", shape(value))
    except ValueError as error:
        value, outcome = None, ("error", error.args[0])
    return value, outcome, diagnostic.take()


def buffer_of(data, kind):
    """`data` as bytes, a bytearray or a memoryview of a bytearray's slice."""
    if kind == 0:
        return bytes(data)
    if kind == 1:
        return bytearray(data)
    return memoryview(bytearray(b"<" + data + b">"))[1:-1]


def check_decode_prefix(data, diagnostic):
    """decode_prefix agrees with bdecode on the input, on prefixes of it, and from offsets in it
    (on what follows them), in every kind of buffer; with strings="bytes" on the same value with
    every string value as bytes."""
    cuts = sorted({0, len(data) // 3, len(data) // 2, max(len(data) - 1, 0), len(data)})
    for decode_utf in (False, True):
        for cut in cuts:
            for whole, start in ((data[:cut], 0), (data, cut)):
                value, expected, expected_line = bdecode_outcome(whole[start:], decode_utf, diagnostic)
                for strings in ("auto", "bytes"):
                    given = buffer_of(whole, (cut + decode_utf + (strings == "bytes")) % 3)
                    try:
                        got, end = korvane_torrent.decode_prefix(given, decode_utf, start=start, strings=strings)
                        actual = ("value", shape(got))
                    except ValueError as error:
                        expect(type(error) is ValueError and len(error.args) == 1, "decode_prefix raised", repr(error))
                        got, end, actual = None, None, ("error", error.args[0])
                    want = expected
                    if strings == "bytes" and value is not None:
                        want = ("value", shape(values_as_bytes(value)))
                    expect(actual == want, "decode_prefix", decode_utf, strings, start, "gave", actual,
                           "expected", want)
                    line = diagnostic.take()
                    expect(line == expected_line, "decode_prefix wrote", line, "expected", expected_line)
                    if got is not None:
                        # Where the value ends: its bytes alone decode to it.
                        alone = korvane.bdecode(bytes(whole[start:end]), decode_utf)
                        expect(shape(alone) == expected[1], "decode_prefix ended at", end, "of", len(whole))


def check_span(data, diagnostic):
    """Every span slice decodes to the value bdecode finds at that path; a step beyond a value
    raises the documented error; input bdecode refuses, span refuses alike; info_hashes gives
    hashlib's digests of the info dictionary's bytes."""
    tree, expected, expected_line = bdecode_outcome(data, False, diagnostic)
    given = buffer_of(data, len(data) % 3)
    if tree is None:
        for call in (lambda: korvane_torrent.span(given, b"info", 0), lambda: korvane_torrent.info_hashes(given)):
            try:
                call()
            except ValueError as error:
                expect(("error", error.args[0]) == expected, "span or info_hashes raised", repr(error))
            else:
                expect(False, "span or info_hashes took input that bdecode refuses:", expected)
            line = diagnostic.take()
            expect(line == expected_line, "span or info_hashes wrote", line, "expected", expected_line)
        return
    for path, value in paths_and_values(tree, SPANS_CHECKED):
        start, end = korvane_torrent.span(given, *path)
        expect(shape(korvane.bdecode(data[start:end])) == shape(value), "span", path, "gave", (start, end))
        if isinstance(value, dict):
            beyond, error = b"\xff" * 40, KeyError
        elif isinstance(value, list):
            beyond, error = len(value), IndexError
        else:
            beyond, error = 0, TypeError
        try:
            korvane_torrent.span(given, *path, beyond)
        except error:
            pass
        else:
            expect(isinstance(value, dict) and beyond in value, "span went beyond", path)
    info = tree.get(b"info") if isinstance(tree, dict) else None
    try:
        hashes = korvane_torrent.info_hashes(given)
    except ValueError as error:
        expect(not isinstance(info, dict), "info_hashes refused a torrent:", repr(error))
        return
    expect(isinstance(info, dict), "info_hashes took what is not a torrent")
    start, end = korvane_torrent.span(data, b"info")
    raw = data[start:end]
    v1 = hashlib.sha1(raw).digest() if b"pieces" in info else None
    v2 = hashlib.sha256(raw).digest() if info.get(b"meta version") == 2 else None
    expect(hashes == (v1, v2), "info_hashes gave", hashes, "expected", (v1, v2))


# --- objects for bencode ---------------------------------------------------------------------------

class ByteSeq:
    """A sequence that is neither bytes nor a list. `fail_at`: __getitem__ raises there."""

    def __init__(self, items, fail_at=None, claimed=None):
        self.items = items
        self.fail_at = fail_at
        self.claimed = claimed

    def __len__(self):
        return len(self.items) if self.claimed is None else self.claimed

    def __getitem__(self, index):
        if index == self.fail_at:
            raise ValueError("broken item")
        return self.items[index]


class IntSub(int):
    pass


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


class DictSub(dict):
    pass


Pair = collections.namedtuple("Pair", "first second")


def subclass_with_index_attribute(base):
    """A subclass of `base` whose __index__ gives the instance's `index` attribute, or raises it.
    Unlike korvane_testing.subclass_with_index, one class serves every input: each object gets
    its own result."""

    def __index__(self):
        if isinstance(self.index, BaseException):
            raise self.index
        return self.index

    return type(f"Indexed{base.__name__.title()}", (base,), {"__index__": __index__})


INDEXED = {base: subclass_with_index_attribute(base) for base in (str, bytes, bytearray, list, tuple, dict, ByteSeq)}


class Hook:
    """An integer whose __index__ first changes a container (Python code run during the walk).
    With `on_release`, freeing it changes the container once more: when the change took the hook
    out of its container, bencode's own reference is the last one, and the code runs where bencode
    lets go of it."""

    def __init__(self, value, target, action, extra, times, then_raise, on_release=False):
        self.value = value
        self.target = target
        self.action = action
        self.extra = extra
        self.left = times
        self.then_raise = then_raise
        self.on_release = on_release

    def __index__(self):
        if self.left:
            self.left -= 1
            mutate(self.target, self.action, self.extra)
        if self.then_raise:
            raise ValueError("hook refuses")
        return self.value

    def __del__(self):
        if self.on_release:
            mutate(self.target, self.action + 1, self.extra)


def mutate(target, action, extra):
    if isinstance(target, list):
        [
            lambda: target.append(extra),
            target.clear,
            lambda: target.pop() if target else None,
            lambda: target.__delitem__(slice(1, None)),
            lambda: target.insert(0, extra),
            target.reverse,
            lambda: target.__setitem__(slice(None), [extra, extra]),
            lambda: target.extend(target[:4096]),  # bounded: bulk lists are thousands long
        ][action % 8]()
    else:
        [
            lambda: target.__setitem__(("new", action), extra),
            lambda: target.pop(next(iter(target)), None) if target else None,
            target.clear,
            lambda: target.popitem() if target else None,
            lambda: target.__setitem__(next(iter(target)), extra) if target else None,
            lambda: (target.pop(next(iter(target))), target.__setitem__(("swap", action), extra)) if target else None,
            lambda: target.update({("more", action, i): extra for i in range(9)}),
            lambda: target.__setitem__(len(target), extra),
        ][action % 8]()


# --- Python code at the module's safe points -------------------------------------------------------
#
# Besides the calls it makes on the objects it walks, a call runs Python code wherever the
# interpreter may run it: at each look at pending signals (signal handlers, and the collector with
# its callbacks and the finalizers it calls), when it lets go of the last reference to an object
# (its __del__), and in other threads while any of that code blocks. The input arms such code for
# the call ("arms" below), which then does one of EFFECTS, often to the containers being encoded.

# The armed signal: ignored by default, so that one raised with no handler installed does nothing.
# (libFuzzer handles SIGUSR1, SIGUSR2 and SIGALRM itself.)
ARM_SIGNAL = signal.SIGURG

# raise(3) through ctypes: the C handler marks the signal pending and no Python code runs, so the
# Python handler runs at the interpreter's next look at pending signals: inside the walk, when
# called from there. signal.raise_signal and os.kill run the handler before they return.
RAISE_ARM_SIGNAL = functools.partial(getattr(ctypes.CDLL(None), "raise"), ARM_SIGNAL)


class SignalTrigger:
    """The integer 0, whose __index__ marks the armed signal pending and runs no Python code: its
    handler runs at the walk's next look at pending signals."""

    __index__ = staticmethod(RAISE_ARM_SIGNAL)


class PythonSignalTrigger:
    """The integer 1, whose __index__ runs the armed signal's handler there and then."""

    def __index__(self):
        signal.raise_signal(ARM_SIGNAL)
        return 1


class Interrupt(BaseException):
    """What an armed handler raises: like KeyboardInterrupt, no code may take it for an ordinary
    error of the object at hand, so the call must end with it."""


class Elsewhere:
    """A thread that runs one function at a time while the caller waits: Python code run by
    another thread while armed code blocks, at the same point of the call every time. What the
    function raises is raised in the caller."""

    def __init__(self):
        self.jobs = queue.SimpleQueue()
        self.done = queue.SimpleQueue()
        self.thread = None

    def run(self, function):
        if self.thread is None:
            self.thread = threading.Thread(target=self.serve, name="module-oracle-elsewhere", daemon=True)
            self.thread.start()
        self.jobs.put(function)
        error = self.done.get()
        if error is not None:
            raise error

    def serve(self):
        while True:
            function = self.jobs.get()
            try:
                function()
            except BaseException as error:
                self.done.put(error)
            else:
                self.done.put(None)


ELSEWHERE = Elsewhere()

# What armed code does. Only MUTATE and MUTATE_ELSEWHERE change the objects being encoded.
MUTATE, MUTATE_ELSEWHERE, COLLECT, GC_OFF, GC_ON, ALLOCATE, RAISE = range(7)
EFFECTS = [MUTATE, MUTATE, MUTATE, MUTATE_ELSEWHERE, COLLECT, GC_OFF, GC_ON, ALLOCATE, RAISE]
CHANGES = (MUTATE, MUTATE_ELSEWHERE)


class Effect:
    """One piece of armed code: `kind` (of EFFECTS), on `target` for the two that change a
    container, at most `times` times in a call."""

    def __init__(self, kind, target, action, extra, times):
        self.kind = kind
        self.target = target
        self.action = action
        self.extra = extra
        self.times = times


class Run:
    """One armed call's bookkeeping: whether armed code may act (only during the call), what it
    raised, and of that what it raised inside code whose exceptions go to the unraisable hook;
    what the interpreter reported as unraisable; the collector's state that the code left."""

    def __init__(self, gc_enabled):
        self.active = False
        self.busy = False
        self.left = {}
        self.raised = []
        self.may_be_lost = []
        self.unraisable = []
        self.gc_expected = gc_enabled

    def act(self, effects, frame):
        """Runs `effects` once more each, as far as their times allow, from `frame`. Code that
        interrupts armed code (a handler run inside a collector callback) does nothing: the effects
        stay in the order they were armed in."""
        if not self.active or self.busy:
            return
        for effect in effects:
            left = self.left.get(id(effect), effect.times)
            if not left:
                continue
            self.left[id(effect)] = left - 1
            self.busy = True
            try:
                self.perform(effect, frame)
            finally:
                self.busy = False

    def perform(self, effect, frame):
        if effect.kind == MUTATE:
            mutate(effect.target, effect.action, effect.extra)
        elif effect.kind == MUTATE_ELSEWHERE:
            ELSEWHERE.run(functools.partial(mutate, effect.target, effect.action, effect.extra))
        elif effect.kind == COLLECT:
            gc.collect(0)
        elif effect.kind == GC_OFF:
            gc.disable()
            self.gc_expected = False
        elif effect.kind == GC_ON:
            gc.enable()
            self.gc_expected = True
        elif effect.kind == ALLOCATE:
            garbage = [[] for _ in range(64)]
            garbage.append(garbage)
        else:
            error = Interrupt(len(self.raised))
            self.raised.append(error)
            while frame is not None:
                if frame.f_code in LOSING_CODE:
                    self.may_be_lost.append(error)
                    break
                frame = frame.f_back
            raise error


class Finalizer:
    """An object in a garbage cycle whose __del__ runs effects: when the collector runs."""

    def __init__(self, run, effects):
        self.run = run
        self.effects = effects
        self.cycle = self

    def __del__(self):
        self.run.act(self.effects, sys._getframe())


class Callback:
    """A gc.callbacks entry that runs effects."""

    def __init__(self, run, effects):
        self.run = run
        self.effects = effects

    def __call__(self, phase, info):
        self.run.act(self.effects, sys._getframe())


# The code whose exceptions the interpreter reports as unraisable and drops.
LOSING_CODE = {Finalizer.__del__.__code__, Callback.__call__.__code__, Hook.__del__.__code__}


class Arms:
    """The code that an input arms for its calls: effects for a handler of ARM_SIGNAL, for a
    gc.callbacks entry and for finalizers of garbage cycles; whether the signal is pending and a
    collection due when the call starts; the collector's threshold meanwhile."""

    def __init__(self):
        self.signal_effects = []
        self.gc_effects = []
        self.finalizer_effects = []
        self.signal_at_start = False
        self.gc_at_start = False
        self.gc_threshold = None

    def changes(self):
        return any(effect.kind in CHANGES for effect in self.all_effects())

    def all_effects(self):
        return self.signal_effects + self.gc_effects + self.finalizer_effects


def call_armed(function, args, arms):
    """Calls function(*args) with `arms` installed; returns the outcome, ("value", v) or ("error",
    e), and the Run. The handler, the callback, the collector's thresholds and state and the
    unraisable hook are put back as they were, however the call ended."""
    enabled = gc.isenabled()
    run = Run(enabled)
    saved_threshold = gc.get_threshold()
    saved_hook = sys.unraisablehook
    previous_handler = signal.getsignal(ARM_SIGNAL)
    handled = bool(arms.signal_effects) and previous_handler is not None

    def handler(signum, frame):
        run.act(arms.signal_effects, frame)

    callback = Callback(run, arms.gc_effects)

    # No collection between the arming and the call: finalizers of the garbage cycles made here
    # must meet the call. The call's first step turns the collector back on, with no Python code
    # between it and the call.
    gc.disable()
    try:
        if handled:
            signal.signal(ARM_SIGNAL, handler)
        if arms.gc_effects:
            gc.callbacks.append(callback)
        if arms.gc_threshold is not None or arms.gc_at_start:
            gc.set_threshold(arms.gc_threshold or 1)
        for effect in arms.finalizer_effects:
            Finalizer(run, [effect])
        sys.unraisablehook = lambda unraisable: run.unraisable.append(unraisable.exc_value)
        # The steps around the call run in C: nothing between them and the call looks at pending
        # signals or runs a due collection, so the call meets both at its first look, and the
        # armed code acts only during the call.
        steps = [gc.enable] if enabled else []
        if arms.gc_at_start:
            steps.append(list)  # a tracked object, past the threshold: a collection is due
        if handled and arms.signal_at_start:
            steps.append(RAISE_ARM_SIGNAL)
        steps += [functools.partial(function, *args), functools.partial(setattr, run, "active", False)]
        run.active = True
        try:
            try:
                outcome = ("value", collections.deque(map(operator.call, steps), maxlen=2)[0])
            except BaseException as error:  # an armed handler's exception comes out here
                run.active = False
                outcome = ("error", error.with_traceback(None))
        except Interrupt as late:
            # The handler ran as the call's own exception came out, before the line above (the call
            # had not looked at signals since one was raised): after the call, which ended with
            # that exception.
            run.active = False
            if late.__context__ is None:
                raise
            run.raised = [raised for raised in run.raised if raised is not late]
            late.with_traceback(None)
            outcome = ("error", late.__context__.with_traceback(None))
        run.gc_left = gc.isenabled()
        # The tracebacks hold the frames of the armed code, which hold the exceptions: cycles that
        # would keep this frame, and so the call's arguments, alive until a collection.
        for error in run.raised + run.unraisable:
            error.with_traceback(None)
    finally:
        run.active = False
        sys.unraisablehook = saved_hook
        if handled:
            signal.signal(ARM_SIGNAL, previous_handler)
        if any(entry is callback for entry in gc.callbacks):
            gc.callbacks.remove(callback)
        gc.set_threshold(*saved_threshold)
        (gc.enable if enabled else gc.disable)()
    error = outcome[1] if outcome[0] == "error" else None
    if isinstance(error, BaseException) and not isinstance(error, Exception) and not any(
        error is raised for raised in run.raised
    ):
        raise error  # not the armed code's: a real KeyboardInterrupt, SystemExit...
    return outcome, run


def check_armed_run(what, outcome, run):
    """What holds whatever the armed code did: an exception that it raised ended the call, unless
    it was raised inside a collector callback or a finalizer and went to the unraisable hook,
    where nothing else went; the collector is on or off as the code last left it (the call
    itself changes nothing there). Returns whether the call ended with the code's exception."""
    error = outcome[1] if outcome[0] == "error" else None
    for raised in run.raised:
        lost = any(raised is lost for lost in run.unraisable)
        expect(raised is error or lost and any(raised is allowed for allowed in run.may_be_lost),
               what, "did not end with the armed handler's", repr(raised), "but", outcome[0], repr(outcome[1])[:200],
               "(the exception went to the unraisable hook)" if lost else "")
    for lost in run.unraisable:
        expect(any(lost is raised for raised in run.raised), what, "let an exception go unraisable:", repr(lost))
    expect(run.gc_left == run.gc_expected, what, "left the collector", "on" if run.gc_left else "off",
           "where the code run during the call left it", "on" if run.gc_expected else "off")
    return error is not None and any(error is raised for raised in run.raised)


INT_EDGES = [
    0, 1, -1, 7, 127, 128, 255, 256, -128, INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1,
    INT64_MAX + 1, INT64_MIN - 1, 2**64, -(2**64), 2**64 - 1, 10**30, -(10**30),
]
# Nesting at bencode's depth limit (100,000) is left to the pytest suite: seconds per input here.
NEST_DEPTHS = [2, 3, 10, 100, 1_000]
NEST_KINDS = [list, tuple, dict]
MAX_OPS = 200
# The walk's size (shared containers counted at each place) past which an object without cycles
# is not encoded, and the same for objects with them.
NODE_BUDGET = 20_000
CYCLE_BUDGET = 300_000
# bencode looks at pending signals once every 4,096 objects visited or bytes of a generic byte
# sequence read. A bulk container takes the walk past a look: a long byte sequence (the lead) and
# then many fresh small items, among which the look falls, at a point that moves with what the walk
# visited before. (Items after that point are freed first when the container is cleared, and they
# are more than the interpreter keeps for reuse, so that one freed at the point is memory that
# AddressSanitizer watches.)
BULK_SIZES = [500, 1_000, 4_500]
BULK_LEADS = [0, 3_600, 3_800, 4_000]
BULK_KEYS = [b"%05d" % i for i in range(max(BULK_SIZES) + 1)]
BULK_TEXT_KEYS = [key.decode() for key in BULK_KEYS]
# Kinds 0 to 7: lists of empty lists, dicts, deques or byte arrays; dicts of empty lists under str
# keys and of deques under bytes keys; a list subclass of empty lists; a list of empty lists and
# integers in turn. Kind 8: a byte sequence alone.
BULK_TYPES = [list, list, list, list, dict, dict, ListSub, list]


def new_bulk(kind):
    """The empty container (or byte sequence) of a bulk of `kind`, for fill_bulk to fill."""
    return array.array("B") if kind == 8 else BULK_TYPES[kind]()


def fill_bulk(obj, kind, size, lead):
    """Fills `obj`, made by new_bulk, with a byte sequence `lead` long (none for 0) and `size`
    fresh small items, or for kind 8 with `size` bytes. The walk writes none of the items in
    passing: it hands each to its next step, while the container alone holds it. Without a Python
    loop, which the fuzzer's coverage tracing would slow down."""
    if kind == 8:
        obj.frombytes(bytes(size))
        return
    leads = [array.array("B", bytes(lead))] if lead else []
    if kind == 3:
        items = map(array.array, itertools.repeat("B", size))
    elif kind == 7:  # written items in between
        items = itertools.chain.from_iterable(zip(map(list, itertools.repeat((), size // 2)), itertools.repeat(0)))
    else:
        make = [list, dict, collections.deque, None, list, collections.deque, list][kind]
        items = map(make, itertools.repeat((), size))  # each deque read makes a tracked iterator
    items = itertools.chain(leads, items)
    if kind == 4:
        obj.update(zip(BULK_TEXT_KEYS, items, strict=False))
    elif kind == 5:
        obj.update(zip(BULK_KEYS, items, strict=False))
    else:
        obj.extend(items)


class Builder:
    """Reads the input as a program for a small stack machine that builds an object."""

    def __init__(self, data):
        self.data = data
        self.pos = 0
        self.stack = []
        self.containers = []  # lists and dicts, for links and hooks to change
        self.bulk = []  # bulk lists and dicts, for hooks and armed code to change, never linked into
        self.unfilled = []  # each bulk object, its kind, size and lead
        self.bulk_ids = {}  # every filled bulk object by id, kept alive
        self.hooked = False
        self.arms = None

    def byte(self):
        if self.pos >= len(self.data):
            return 0
        self.pos += 1
        return self.data[self.pos - 1]

    def chunk(self, size):
        piece = self.data[self.pos : self.pos + size]
        self.pos += len(piece)
        return piece

    def pop(self, count):
        count = min(count, len(self.stack))
        taken = self.stack[len(self.stack) - count :]
        del self.stack[len(self.stack) - count :]
        return taken

    def push(self, obj):
        if isinstance(obj, (list, dict)):
            self.containers.append(obj)
        self.stack.append(obj)

    def integer(self):
        selector = self.byte()
        if selector & 1:
            return INT_EDGES[(selector >> 1) % len(INT_EDGES)]
        return int.from_bytes(self.chunk(selector % 10), "little", signed=True)

    def build(self):
        ops = 0
        while self.pos < len(self.data) and ops < MAX_OPS:
            ops += 1
            op = self.byte()
            (SAFE_POINT_OPS[op % len(SAFE_POINT_OPS)] if op >= SAFE_POINT_OPS_FROM else OPS[op % len(OPS)])(self)
        # Bulk objects are filled only for armed code, which they are there for: empty, they cost
        # nothing (thousands of objects take milliseconds to make, walk and free).
        if self.arms is not None:
            for obj, kind, size, lead in self.unfilled:
                fill_bulk(obj, kind, size, lead)
                self.bulk_ids[id(obj)] = obj
        return self.stack[-1] if self.stack else self.stack

    # Scalars
    def op_integer(self):
        value = self.integer()
        self.push([value, IntSub(value), Index(value), bool(value & 1)][self.byte() % 4])

    def op_text(self):
        size = self.byte() % 12
        if self.byte() & 1:
            # UTF-16 code units: lone surrogates as often as paired ones and other text.
            units = self.chunk(2 * size)
            text = units[: len(units) // 2 * 2].decode("utf-16-le", "surrogatepass")
        else:
            text = self.chunk(size).decode("latin-1")
        self.push(StrSub(text) if self.byte() & 1 else text)

    def op_bytes(self):
        raw = self.chunk(self.byte() % 12)
        kind = self.byte() % 6
        self.push([raw, BytesSub(raw), bytearray(raw), memoryview(raw), array.array("B", raw), bytes(raw)][kind])

    def op_range(self):
        start, stop = self.byte() - 8, self.byte() + self.byte() % 4
        step = [1, 1, 2, 3, -1, -2][self.byte() % 6]
        self.push(range(start, stop, step))

    def op_odd_index(self):
        self.push([RaisingIndex(), TextIndex(), Index(2**64), Index(-1), Index(256)][self.byte() % 5])

    def op_unsupported(self):
        self.push([None, 1.5, set(), frozenset(), object(), 1j, iter(()), {}.keys()][self.byte() % 8])

    # Sequences and containers from the top of the stack
    def op_byte_seq(self):
        items = self.pop(self.byte() % 6)
        mode = self.byte() % 4
        self.push(ByteSeq(items, fail_at=len(items) - 1 if mode == 1 else None,
                          claimed=10**9 if mode == 2 else None))

    def op_list(self):
        items = self.pop(self.byte() % 6)
        self.push(ListSub(items) if self.byte() % 4 == 0 else items)

    def op_tuple(self):
        items = self.pop(self.byte() % 6)
        kind = self.byte() % 4
        if kind == 1 and len(items) == 2:
            self.push(Pair(*items))
        else:
            self.push(TupleSub(items) if kind == 2 else tuple(items))

    def op_dict(self):
        pairs = self.pop(2 * (self.byte() % 5))
        kind = self.byte() % 4
        d = {} if kind < 2 else DictSub() if kind == 2 else collections.OrderedDict()
        for key, value in zip(pairs[::2], pairs[1::2], strict=False):
            try:
                d[key] = value
            except TypeError:  # unhashable: a list, a bytearray, a dict...
                d[repr(type(key))] = value
        self.push(d)

    def op_indexed(self):
        # An object of one kind with an __index__ of another: the documented order decides.
        base = list(INDEXED)[self.byte() % len(INDEXED)]
        index = [self.integer(), ValueError("refused"), TypeError("refused"), 2**64][self.byte() % 4]
        inner = self.stack.pop() if self.stack else 0
        # Only plain values as the content: bytes(x) of an object with __index__ would be x zero
        # bytes, str(x) of shared containers nested a few dozen deep a repr of gigabytes, and
        # dict(x) of a list holding a sequence that claims a huge length a list of that length.
        plain = {str: (str,), dict: (dict,)}.get(base, (list, tuple, dict, str, bytes))
        try:
            obj = INDEXED[base]([inner]) if base is ByteSeq else INDEXED[base](
                inner if type(inner) in plain else ()
            )
        except (TypeError, ValueError):
            obj = INDEXED[base]()
        obj.index = index
        self.push(obj)

    # Sharing, cycles, depth
    def op_dup(self):
        if self.stack:
            self.push(self.stack[-1 - self.byte() % len(self.stack)])

    def op_link(self):
        # Puts the top of the stack into an earlier container: shared values, and cycles.
        if self.stack and self.containers:
            target = self.containers[self.byte() % len(self.containers)]
            if isinstance(target, list):
                target.append(self.stack[-1])
            else:
                target[["k", b"k", "\u00e9", b"\xff"][self.byte() % 4]] = self.stack[-1]

    def op_nest(self):
        depth = NEST_DEPTHS[self.byte() % len(NEST_DEPTHS)]
        kind = NEST_KINDS[self.byte() % len(NEST_KINDS)]
        obj = self.stack.pop() if self.stack else 0
        for _ in range(depth):
            obj = [obj] if kind is list else (obj,) if kind is tuple else {"k": obj}
        self.push(obj)

    def op_swap(self):
        if len(self.stack) >= 2:
            at = -2 - self.byte() % (len(self.stack) - 1)
            self.stack[-1], self.stack[at] = self.stack[at], self.stack[-1]

    def op_hook(self):
        targets = self.containers + self.bulk
        if not targets:
            return
        target = targets[self.byte() % len(targets)]
        action = self.byte()
        # Never the target itself: a cycle made during the walk would cost what walk_cost cannot see.
        extra = [0, b"x", [1, 2], None][self.byte() % 4]
        flags = self.byte()
        self.hooked = True
        self.push(Hook(self.integer() % 256, target, action, extra, 1 + flags % 3, then_raise=bool(flags & 4),
                       on_release=bool(flags & 8)))

    # Code run where the interpreter may run it
    def op_bulk(self):
        kind = self.byte() % 9
        if kind == 8:
            size, lead = 1 + int.from_bytes(self.chunk(2), "little") % (2 * 4096), 0
        else:
            form = self.byte()
            size, lead = BULK_SIZES[form % 4 % len(BULK_SIZES)], BULK_LEADS[form // 4 % len(BULK_LEADS)]
        obj = new_bulk(kind)
        if isinstance(obj, (list, dict)):
            self.bulk.append(obj)
        self.unfilled.append((obj, kind, size, lead))
        self.stack.append(obj)

    def op_arm(self):
        targets = self.containers + self.bulk
        if not targets:
            return
        channel = self.byte() % 3  # a signal handler, a gc.callbacks entry, a garbage finalizer
        target = targets[self.byte() % len(targets)]
        kind = EFFECTS[self.byte() % len(EFFECTS)]
        action = self.byte()
        extra = [0, b"x", [1, 2], None][self.byte() % 4]
        flags = self.byte()
        if self.arms is None:
            self.arms = Arms()
        arms = self.arms
        effect = Effect(kind, target, action, extra, 1 + flags % 3)
        [arms.signal_effects, arms.gc_effects, arms.finalizer_effects][channel].append(effect)
        if channel == 0:
            arms.signal_at_start |= bool(flags & 4)
        else:
            arms.gc_at_start |= bool(flags & 4)
            arms.gc_threshold = [1, 1, 10, 100][(flags >> 3) % 4]

    def op_trigger(self):
        self.push([SignalTrigger, SignalTrigger, PythonSignalTrigger][self.byte() % 3]())


OPS = [
    Builder.op_integer, Builder.op_integer, Builder.op_text, Builder.op_text, Builder.op_bytes,
    Builder.op_range, Builder.op_odd_index, Builder.op_unsupported, Builder.op_byte_seq,
    Builder.op_list, Builder.op_list, Builder.op_tuple, Builder.op_dict, Builder.op_dict,
    Builder.op_indexed, Builder.op_dup, Builder.op_link, Builder.op_nest, Builder.op_swap,
    Builder.op_hook,
]
# Operation bytes from SAFE_POINT_OPS_FROM up choose these; the bytes below keep their meaning in
# the seeds as operations are added.
SAFE_POINT_OPS_FROM = 240
SAFE_POINT_OPS = [Builder.op_bulk, Builder.op_arm, Builder.op_trigger]


def walk_cost(obj, budget, bulk=()):
    """About how many places bencode's walk visits in `obj`, shared containers counted at each
    place; None past `budget` before any cycle, or past CYCLE_BUDGET with one. bencode tells a
    cycle from deep nesting only at its depth limit: it goes round a cycle until the path is
    DEPTH_LIMIT containers long, so a cycle costs its round's places once per level it adds.
    The containers in `bulk` (ids) hold only leaves: one place each, counted without a visit."""
    count = 0
    entered = {}  # id of each container on the path: (count, depth) on entering it
    stack = [(obj, 0, False)]
    while stack:
        item, depth, leaving = stack.pop()
        if leaving:
            del entered[id(item)]
            continue
        count += 1
        if id(item) in bulk:
            count += len(item) if isinstance(item, (list, tuple, dict)) else 0
            if count > budget:
                return None
            continue
        if count > budget:
            return None
        if isinstance(item, (list, tuple, dict)):
            if id(item) in entered:
                first_count, first_depth = entered[id(item)]
                rounds = (DEPTH_LIMIT - first_depth) / (depth - first_depth)
                count = first_count + (count - first_count) * rounds
                return count if count <= CYCLE_BUDGET else None
            entered[id(item)] = (count, depth)
            stack.append((item, depth, True))
            children = list(dict.values(item) if isinstance(item, dict) else item)
            stack.extend((child, depth + 1, False) for child in reversed(children))
    return count


def snapshot(obj, bulk=()):
    """Identity and content of everything reachable from `obj`, to show that a call changed
    nothing, and those objects themselves. The items of the containers in `bulk` (ids), which
    nothing changes but a call, are listed without a look inside."""
    seen = {}
    order = []
    stack = [obj]
    while stack:
        item = stack.pop()
        if id(item) in seen:
            continue
        if id(item) in bulk and isinstance(item, (list, tuple, dict)):
            leaves = list(dict.values(item) if isinstance(item, dict) else item)
            content = list(map(id, leaves))
            seen.update(zip(content, leaves, strict=True))
        elif isinstance(item, dict):
            content = [(id(key), id(value)) for key, value in dict.items(item)]
            stack.extend(dict.values(item))
            stack.extend(dict.keys(item))
        elif isinstance(item, (list, tuple)):
            content = [id(child) for child in item]
            stack.extend(item)
        elif isinstance(item, ByteSeq):
            content = [id(child) for child in item.items]
            stack.extend(item.items)
        elif isinstance(item, bytearray):
            content = bytes(memoryview(item))
        else:
            content = None
        seen[id(item)] = item  # keeps it alive, so that no id is reused meanwhile
        order.append((id(item), type(item), content))
    return order, list(seen.values())


# Objects of these exact types may be shared with other inputs' objects (constants of this file,
# small integers, interned text), whose release by the collector changes their counts at any time.
SHARED_TYPES = (int, bool, float, complex, str, bytes, type(None), frozenset)


def check_no_references_left(objects, counts):
    """That each of `objects` has the reference count in `counts` again, but those of SHARED_TYPES.
    Not where one of them holds an exception that its __index__ raises: the exception's traceback
    keeps the frames of each raise, their callers' frames, and what those referred to."""
    after = list(map(sys.getrefcount, objects))
    if after == counts or any(isinstance(getattr(item, "index", None), BaseException) for item in objects):
        return
    changed = [
        (type(item).__name__, old, new)
        for item, old, new in zip(objects, counts, after, strict=True)
        if old != new and type(item) not in SHARED_TYPES
    ]
    expect(not changed, "bencode left references behind (type, before, after):", changed[:5])


def bencode_outcome(obj, decode_utf):
    try:
        return ("value", korvane.bencode(obj, decode_utf=decode_utf))
    except Exception as error:
        # Its traceback would keep this frame, and so `obj`, alive: counts of references must not
        # see it.
        return ("error", error.with_traceback(None))


def same_outcome(a, b):
    if a[0] != b[0]:
        return False
    if a[0] == "value":
        return a[1] == b[1]
    return type(a[1]) is type(b[1]) and (a[1].args == b[1].args or type(a[1]) is MemoryError)


def check_documented(outcome):
    kind, result = outcome
    if kind == "value":
        expect(type(result) is bytes, "bencode returned", type(result))
        decoded = korvane.bdecode(result)  # raises if bencode's output is not bencode
        expect(korvane.bencode(decoded) == result, "bencode's output is not canonical:", result[:200])
        return
    message = result.args[0] if len(result.args) == 1 else None
    documented = (type(result), message) in DOCUMENTED_BENCODE_ERRORS or (type(result), None) in (
        DOCUMENTED_BENCODE_ERRORS
    )
    if type(result) is TypeError and isinstance(message, str) and message.startswith("Unsupported type: "):
        documented = True
    expect(documented, "bencode raised an undocumented", repr(result))


def check_bencode_matches_reference(obj):
    """Returns the two outcomes, without and with decode_utf."""
    outcomes = []
    for decode_utf in (False, True):
        outcome = bencode_outcome(obj, decode_utf)
        outcomes.append(outcome)
        check_documented(outcome)
        if outcome[0] == "error" and type(outcome[1]) is MemoryError:
            continue
        try:
            expected = ("value", reference_bencode(obj, decode_utf))
        except Refused as refused:
            kind, error = outcome
            expect(kind == "error", "bencode returned", outcome, "expected", refused.kind.__name__, refused.message)
            expect(type(error) is refused.kind and error.args[0] in (refused.message, refused.also),
                   "bencode raised", repr(error), "expected", refused.kind.__name__, refused.message)
            expect(error.__cause__ is None, "the error has a cause:", repr(error.__cause__))
            continue
        expect(outcome == expected, "bencode gave", outcome, "expected", expected)
    return outcomes


def check_bencode_armed(obj, arms, expected):
    """bencode with the armed code. Code that changes the containers during the walk may leave any
    documented outcome (canonical bencode, or the RuntimeError of a dict that changed during
    iteration); code that changes nothing must leave the `expected` outcomes, of the calls
    without it. Either way an exception that the code raised must end the call."""
    for decode_utf in (False, True):
        outcome, run = call_armed(korvane.bencode, (obj, decode_utf), arms)
        if check_armed_run("bencode", outcome, run):
            continue
        if expected is None:
            check_documented(outcome)
        else:
            expect(same_outcome(outcome, expected[decode_utf]), "bencode with armed code that changes nothing gave",
                   outcome[0], repr(outcome[1])[:200], "and without it", expected[decode_utf][0],
                   repr(expected[decode_utf][1])[:200])


def check_bencode(data):
    """Returns the input's armed code, for check_bdecode_armed, or None."""
    builder = Builder(data)
    obj = builder.build()
    arms = builder.arms
    if walk_cost(obj, NODE_BUDGET, builder.bulk_ids) is None:
        return arms
    if builder.hooked or (arms is not None and arms.changes()):
        # Python code changes the containers during the walk: any documented outcome will do, and
        # what comes out must be canonical bencode.
        if arms is not None:
            check_bencode_armed(obj, arms, None)
        else:
            for decode_utf in (False, True):
                check_documented(bencode_outcome(obj, decode_utf))
        return arms
    before, objects = snapshot(obj, builder.bulk_ids)
    counts = list(map(sys.getrefcount, objects))
    if builder.bulk_ids:
        # The reference model takes milliseconds over thousands of objects: korvane's outcomes are
        # held to the documented ones only, and with armed code to themselves.
        expected = [bencode_outcome(obj, decode_utf) for decode_utf in (False, True)]
        for outcome in expected:
            check_documented(outcome)
    else:
        expected = check_bencode_matches_reference(obj)
    if arms is not None:
        check_bencode_armed(obj, arms, expected)
    del expected
    expect(snapshot(obj, builder.bulk_ids)[0] == before, "bencode changed its input")
    check_no_references_left(objects, counts)
    return arms


# bdecode's armed code runs during a long input, the input's values after a filler that takes the
# call past its first look at pending signals (one every 16,384 values and ends of containers read),
# all in one list. The look falls among empty lists, each a new container.
FILLER_VALUE = [0] * 16_000 + [[]] * 400
FILLER = b"i0e" * 16_000 + b"le" * 400
FILLER_COUNT = len(FILLER_VALUE)


def check_bdecode_armed(data, diagnostic, arms):
    """bdecode with the input's armed code, the signal pending when the call starts: the outcome
    of the call without it, or the exception that the code raised; the collector is on or off as
    the code left it (the call only pauses it). One call, with decode_utf or without as the
    input's length has it: check_bdecode has tried both."""
    try:
        tree, _ = reference_value(b"l" + data + b"e", 0)
        message = None
        expected_line = b""
    except Rejected as rejected:
        tree = None
        message = rejected.message
        expected_line = b"" if rejected.prefix is None else b"%d\n" % rejected.prefix
    decode_utf = bool(len(data) & 1)
    outcome, run = call_armed(korvane.bdecode, (b"l" + FILLER + data + b"e", decode_utf), arms)
    line = diagnostic.take()
    if check_armed_run("bdecode", outcome, run):
        return
    kind, result = outcome
    if tree is None:
        expect(kind == "error" and type(result) is ValueError and result.args == (message,),
               "bdecode with armed code gave", kind, repr(result)[:200], "expected", message)
    else:
        expect(kind == "value" and type(result) is list and result[:FILLER_COUNT] == FILLER_VALUE,
               "bdecode with armed code gave", kind, repr(result)[:200])
        expect(shape(result[FILLER_COUNT:]) == shape(reference_object(tree, decode_utf)),
               "bdecode with armed code gave other values:", repr(result[FILLER_COUNT:])[:200])
    expect(line == expected_line, "bdecode wrote", line, "expected", expected_line)


def check_input(data, diagnostic):
    """The whole check of one fuzz input; raises Failure (or what korvane let through)."""
    with recursion_limit(RECURSION_LIMIT):
        check_bdecode(data, diagnostic)
        check_decode_prefix(data, diagnostic)
        check_span(data, diagnostic)
        arms = check_bencode(data)
        # bdecode runs no Python code of the input's and pauses the collector: only a signal
        # pending from the start runs any, and only what it does to the interpreter matters.
        if arms is not None and arms.signal_at_start and any(e.kind not in CHANGES for e in arms.signal_effects):
            check_bdecode_armed(data, diagnostic, arms)
