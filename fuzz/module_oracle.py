"""The checks of the Python-level fuzz target: bdecode on the input's bytes, bencode on objects
built from them, every outcome held to the module's documented results and exceptions."""

import array
import collections
import contextlib
import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

import korvane  # noqa: E402
from reference import (  # noqa: E402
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
    reference_bencode,
    reference_object,
    reference_value,
    same_tree,
    shape,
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


# --- objects for bencode ---------------------------------------------------------------------------

class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class RaisingIndex:
    def __index__(self):
        raise ValueError("no index")


class TextIndex:
    def __index__(self):
        return "7"  # noqa: PLE0305 (an __index__ that breaks its contract, on purpose)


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


def with_index(base):
    """A subclass of `base` whose __index__ gives the instance's `index` attribute, or raises it."""

    def __index__(self):
        if isinstance(self.index, BaseException):
            raise self.index
        return self.index

    return type(f"Indexed{base.__name__.title()}", (base,), {"__index__": __index__})


INDEXED = {base: with_index(base) for base in (str, bytes, bytearray, list, tuple, dict, ByteSeq)}


class Hook:
    """An integer whose __index__ first changes a container (Python code run during the walk)."""

    def __init__(self, value, target, action, extra, times, then_raise):
        self.value = value
        self.target = target
        self.action = action
        self.extra = extra
        self.left = times
        self.then_raise = then_raise

    def __index__(self):
        if self.left:
            self.left -= 1
            mutate(self.target, self.action, self.extra)
        if self.then_raise:
            raise ValueError("hook refuses")
        return self.value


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
            lambda: target.extend(target),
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


class Builder:
    """Reads the input as a program for a small stack machine that builds an object."""

    def __init__(self, data):
        self.data = data
        self.pos = 0
        self.stack = []
        self.containers = []  # lists and dicts, for links and hooks to change
        self.hooked = False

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
            OPS[self.byte() % len(OPS)](self)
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
        if not self.containers:
            return
        target = self.containers[self.byte() % len(self.containers)]
        action = self.byte()
        # Never the target itself: a cycle made during the walk would cost what walk_cost cannot see.
        extra = [0, b"x", [1, 2], None][self.byte() % 4]
        flags = self.byte()
        self.hooked = True
        self.push(Hook(self.integer() % 256, target, action, extra, 1 + flags % 3, then_raise=bool(flags & 4)))


OPS = [
    Builder.op_integer, Builder.op_integer, Builder.op_text, Builder.op_text, Builder.op_bytes,
    Builder.op_range, Builder.op_odd_index, Builder.op_unsupported, Builder.op_byte_seq,
    Builder.op_list, Builder.op_list, Builder.op_tuple, Builder.op_dict, Builder.op_dict,
    Builder.op_indexed, Builder.op_dup, Builder.op_link, Builder.op_nest, Builder.op_swap,
    Builder.op_hook,
]


def walk_cost(obj, budget):
    """About how many places bencode's walk visits in `obj`, shared containers counted at each
    place; None past `budget` before any cycle, or past CYCLE_BUDGET with one. bencode tells a
    cycle from deep nesting only at its depth limit: it goes round a cycle until the path is
    DEPTH_LIMIT containers long, so a cycle costs its round's places once per level it adds."""
    count = 0
    entered = {}  # id of each container on the path: (count, depth) on entering it
    stack = [(obj, 0, False)]
    while stack:
        item, depth, leaving = stack.pop()
        if leaving:
            del entered[id(item)]
            continue
        count += 1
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


def snapshot(obj):
    """Identity and content of everything reachable from `obj`, to show that a call changed nothing."""
    seen = {}
    order = []
    stack = [obj]
    while stack:
        item = stack.pop()
        if id(item) in seen:
            continue
        if isinstance(item, dict):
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
    return order


def bencode_outcome(obj, decode_utf):
    try:
        return ("value", korvane.bencode(obj, decode_utf=decode_utf))
    except Exception as error:
        return ("error", error)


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
    for decode_utf in (False, True):
        outcome = bencode_outcome(obj, decode_utf)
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


def check_bencode(data):
    builder = Builder(data)
    obj = builder.build()
    if walk_cost(obj, NODE_BUDGET) is None:
        return
    if builder.hooked:
        # Python code changes the containers during the walk: any documented outcome will do, and
        # what comes out must be canonical bencode.
        for decode_utf in (False, True):
            check_documented(bencode_outcome(obj, decode_utf))
        return
    before = snapshot(obj)
    check_bencode_matches_reference(obj)
    expect(snapshot(obj) == before, "bencode changed its input")


def check_input(data, diagnostic):
    """The whole check of one fuzz input; raises Failure (or what korvane let through)."""
    with recursion_limit(RECURSION_LIMIT):
        check_bdecode(data, diagnostic)
        check_bencode(data)
