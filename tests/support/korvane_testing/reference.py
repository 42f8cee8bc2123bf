"""Plain Python models of bencode and of the korvane module's documented behaviour, shared by the
pytest suite and the Python-level fuzzer (fuzz/module_oracle.py): a reference decoder, the
canonical encoding of value trees, what korvane_torrent's functions give for a decoded tree, and a
reference of bencode's rules for any object."""

import collections
import operator
import re

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1


def shape(value):
    """`value` with every object's exact type and every dict's order visible to ==."""
    if type(value) is dict:
        return ("dict", [(shape(key), shape(item)) for key, item in value.items()])
    if type(value) is list:
        return ("list", [shape(item) for item in value])
    return (type(value).__name__, value)


# --- decoding ------------------------------------------------------------------------------------


class Rejected(Exception):
    """The reference decoder's error: the message bdecode must give, and the byte it must print."""

    def __init__(self, message, prefix=None):
        super().__init__(message)
        self.message = message
        self.prefix = prefix


INTEGER = re.compile(rb"[+-]?[0-9]+")


def reference_decode(data, decode_utf):
    """A plain recursive decoder for small inputs, written straight from the format's rules."""
    tree, _ = reference_value(data, 0)
    return reference_object(tree, decode_utf)


def reference_value(data, pos):
    """Parses the value at `pos` into a raw tree (strings stay bytes); returns it and the end."""
    if pos == len(data):
        raise Rejected("Empty input")
    first = data[pos : pos + 1]
    if first.isdigit():
        colon = data.find(b":", pos)
        if colon < 0:
            raise Rejected("Missing ':'")
        if not data[pos:colon].isdigit():
            raise Rejected("Invalid digit in length")
        length = int(data[pos:colon])
        start = colon + 1
        if length > len(data) - start:
            raise Rejected("Not enough bytes for string")
        return data[start : start + length], start + length
    if first == b"i":
        end = data.find(b"e", pos + 1)
        if end < 0:
            raise Rejected("Missing 'e' for integer")
        body = data[pos + 1 : end]
        if not body:
            raise Rejected("Empty integer")
        if len(body) >= 2 and body.startswith(b"-0"):
            raise Rejected("Negative leading zeros are not allowed")
        if len(body) >= 2 and body.startswith(b"0"):
            raise Rejected("Leading zeros are not allowed")
        try:
            body.decode("utf-8")
        except UnicodeDecodeError:
            raise Rejected("Invalid UTF-8") from None
        if not INTEGER.fullmatch(body) or not INT64_MIN <= int(body) <= INT64_MAX:
            raise Rejected("Invalid integer")
        return int(body), end + 1
    if first == b"l":
        items = []
        pos += 1
        while True:
            if pos == len(data):
                raise Rejected("Missing 'e' to terminate list")
            if data[pos : pos + 1] == b"e":
                return items, pos + 1
            item, pos = reference_value(data, pos)
            items.append(item)
    if first == b"d":
        entries = {}
        pos += 1
        while True:
            if pos == len(data):
                raise Rejected("Missing 'e' to terminate dictionary")
            if data[pos : pos + 1] == b"e":
                return dict(sorted(entries.items())), pos + 1
            key, pos = reference_value(data, pos)
            if type(key) is not bytes:
                raise Rejected("Dictionary key must be a string")
            entries[key], pos = reference_value(data, pos)
    raise Rejected("Unknown type prefix", prefix=data[pos])


def reference_text(raw):
    """`raw` as str when it is UTF-8, else `raw` itself: a string value as bdecode gives it."""
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw


def reference_object(tree, decode_utf):
    if type(tree) is bytes:
        return reference_text(tree)
    if type(tree) is list:
        return [reference_object(item, decode_utf) for item in tree]
    if type(tree) is dict:
        return {
            (reference_text(key) if decode_utf else key): reference_object(item, decode_utf)
            for key, item in tree.items()
        }
    return tree


# --- canonical encoding of value trees -----------------------------------------------------------

_END = object()


def raw_key(key):
    return key.encode("utf-8") if isinstance(key, str) else bytes(key)


def canonical(value):
    """The canonical bencode of a tree of int, str, bytes, list/tuple and dict (str or bytes keys;
    of keys with the same bytes, the one later in the dict wins). Iterative: the corpus has deep
    files."""
    out = []
    stack = [value]
    while stack:
        item = stack.pop()
        if item is _END:
            out.append(b"e")
        elif isinstance(item, int):
            out.append(b"i%de" % item)
        elif isinstance(item, (str, bytes, bytearray)):
            data = raw_key(item)
            out.append(b"%d:%s" % (len(data), data))
        elif isinstance(item, (list, tuple)):
            out.append(b"l")
            stack.append(_END)
            stack.extend(reversed(item))
        elif isinstance(item, dict):
            merged = {}
            for key, entry in item.items():
                merged[raw_key(key)] = entry
            out.append(b"d")
            stack.append(_END)
            for key in sorted(merged, reverse=True):
                stack.append(merged[key])
                stack.append(key)
        else:
            raise TypeError(type(item).__name__)
    return b"".join(out)


def same_tree(a, b):
    """Equal types, values and dict key order throughout, without recursion."""
    stack = [(a, b)]
    while stack:
        x, y = stack.pop()
        if type(x) is not type(y):
            return False
        if isinstance(x, list):
            if len(x) != len(y):
                return False
            stack.extend(zip(x, y, strict=True))
        elif isinstance(x, dict):
            if list(x) != list(y):
                return False
            stack.extend((x[k], y[k]) for k in x)
        elif x != y:
            return False
    return True


# --- korvane_torrent's results, from a decoded tree or the reference decoder ----------------------


def values_as_bytes(value):
    """A decoded tree with every string value as bytes, keys as they are: decode_prefix's value
    with strings="bytes"."""
    if isinstance(value, str):
        return value.encode()
    if isinstance(value, list):
        return [values_as_bytes(item) for item in value]
    if isinstance(value, dict):
        return {key: values_as_bytes(item) for key, item in value.items()}
    return value


def paths_and_values(tree, limit):
    """(path, value) for the first `limit` values of a decoded tree, breadth first: the paths that
    span takes, with the value found there."""
    found, queue = [], collections.deque([((), tree)])
    while queue and len(found) < limit:
        path, value = queue.popleft()
        found.append((path, value))
        if isinstance(value, dict):
            queue.extend(((*path, key), item) for key, item in value.items())
        elif isinstance(value, list):
            queue.extend(((*path, i), item) for i, item in enumerate(value))
    return found


def info_value_bytes(data):
    """The bytes of the top-level dictionary's `info` value as they stand in `data`, which is what
    clients hash (the last `info` key wins, as in bdecode); None without one."""
    assert data[:1] == b"d"
    pos, found = 1, None
    while data[pos : pos + 1] != b"e":
        key, pos = reference_value(data, pos)
        start = pos
        _, pos = reference_value(data, pos)
        if key == b"info":
            found = data[start:pos]
    return found


# --- bencode's rules for any object -------------------------------------------------------------

DEPTH_LIMIT = 100_000
TOO_DEEP = "bencode: containers nested deeper than 100000 levels"
CYCLE = "bencode: a container contains itself"
KEY_TYPE = "Dictionary keys must be str or bytes"
KEY_UTF8 = "Dictionary key bytes are not valid UTF-8"


class Refused(Exception):
    """The reference encoder's error: the exception bencode must raise. `also` holds a message
    that is as right as `message`, where the documented rules do not order two faults."""

    def __init__(self, kind, message, also=None):
        super().__init__(message)
        self.kind = kind
        self.message = message
        self.also = also


_NO = object()


def reference_bencode(obj, decode_utf=False):
    """What bencode(obj, decode_utf) returns, or raises as `Refused`: each object tried against the
    kinds in the documented order, dicts walked entry by entry (key, then value), the first fault
    in walking order deciding. Only for objects whose __index__, __iter__ and __getitem__ change
    nothing: it calls them as bencode does. Recursive: deep input needs a high recursion limit."""
    out = []
    _encode(obj, decode_utf, out, set(), 0)
    return b"".join(out)


def _encode(obj, decode_utf, out, path, depth):
    if isinstance(obj, (list, tuple)):
        items = list.__iter__(obj) if isinstance(obj, list) else tuple.__iter__(obj)
        _enter(obj, path, depth)
        out.append(b"l")
        for item in items:
            _encode(item, decode_utf, out, path, depth + 1)
        out.append(b"e")
        path.remove(id(obj))
        return
    number = _as_integer(obj)
    if number is not _NO:
        out.append(b"i%de" % number)
        return
    data = _as_text(obj)
    if data is _NO:
        data = _as_byte_sequence(obj)
    if data is not _NO:
        out.append(b"%d:%s" % (len(data), data))
        return
    if isinstance(obj, dict):
        _enter(obj, path, depth)
        merged = {}
        for key, value in dict.items(obj):
            raw = _key_bytes(key, decode_utf)
            encoded = []
            _encode(value, decode_utf, encoded, path, depth + 1)
            merged[raw] = b"".join(encoded)
        out.append(b"d")
        for raw in sorted(merged):
            out.append(b"%d:%s%s" % (len(raw), raw, merged[raw]))
        out.append(b"e")
        path.remove(id(obj))
        return
    raise Refused(TypeError, f"Unsupported type: {type(obj).__name__}")


def _enter(container, path, depth):
    # Which of the two faults a container met again beyond the depth limit reports is not
    # documented: either is right.
    too_deep = depth >= DEPTH_LIMIT
    if id(container) in path:
        raise Refused(RecursionError, CYCLE, also=TOO_DEEP if too_deep else None)
    if too_deep:
        raise Refused(RecursionError, TOO_DEEP)
    path.add(id(container))


def _as_integer(obj):
    if isinstance(obj, int):
        number = int.__index__(obj)  # the stored value, whatever a subclass overrides
    elif hasattr(type(obj), "__index__"):
        try:
            number = operator.index(obj)
        except Exception:
            return _NO
    else:
        return _NO
    return number if INT64_MIN <= number <= INT64_MAX else _NO


def _as_text(obj):
    if not isinstance(obj, str):
        return _NO
    try:
        return str.encode(obj, "utf-8")
    except UnicodeEncodeError:  # lone surrogates
        return _NO


def _as_byte_sequence(obj):
    if isinstance(obj, (bytes, bytearray)):
        return bytes(memoryview(obj))
    if isinstance(obj, (str, dict)) or not hasattr(type(obj), "__getitem__"):
        return _NO
    data = bytearray()
    try:
        for item in obj:
            number = operator.index(item)
            if not 0 <= number <= 255:
                return _NO
            data.append(number)
    except Exception:
        return _NO
    return bytes(data)


def _key_bytes(key, decode_utf):
    if isinstance(key, str):
        raw = _as_text(key)
    elif not decode_utf:
        raw = bytes(memoryview(key)) if isinstance(key, bytes) else _NO
    else:
        raw = _as_byte_sequence(key)
    if raw is _NO:
        raise Refused(TypeError, KEY_TYPE)
    if decode_utf:
        try:
            raw.decode("utf-8")
        except UnicodeDecodeError:
            raise Refused(ValueError, KEY_UTF8) from None
    return raw
