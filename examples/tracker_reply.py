"""Build and parse a tracker's announce reply with korvane: peers in compact form.

    python examples/tracker_reply.py [REPLY]

A tracker answers an announce with a bencoded dictionary: how long to wait before the next
announce (`interval`), how many peers have the whole torrent (`complete`) and how many do not yet
(`incomplete`), and the peers. In compact form (BEP 23) `peers` is one byte string of 6 bytes per
IPv4 peer, its address and then its port, both in network byte order, and `peers6` (BEP 7) one of
18 bytes per IPv6 peer. Trackers that don't compact send a list of dictionaries instead.

Without an argument, builds a reply for a few sample peers and parses it back; with one, parses
the reply in the file REPLY.
"""

# Annotations stay text, so that the names imported for type checkers only need not exist at
# run time (CPython 3.13 would evaluate them).
from __future__ import annotations

import dataclasses
import ipaddress
import pathlib
import sys
from typing import TYPE_CHECKING

import korvane

if TYPE_CHECKING:
    # What bdecode(...) returns without decode_utf: dictionary keys are bytes. The name exists in
    # korvane's type stub only, not in the module, hence the guarded import.
    from korvane import _Decoded as Value

type Address = ipaddress.IPv4Address | ipaddress.IPv6Address
type Peer = tuple[Address, int]


@dataclasses.dataclass
class Reply:
    interval: int
    complete: int
    incomplete: int
    peers: list[Peer]


# --- building ------------------------------------------------------------------------------------


def compact(peers: list[Peer], version: int) -> bytes:
    """The peers of one IP version, each as its packed address and its port in two bytes."""
    return b"".join(
        address.packed + port.to_bytes(2, "big") for address, port in peers if address.version == version
    )


def build_reply(reply: Reply) -> bytes:
    # bencode writes the keys sorted, so the dict's order does not matter.
    return korvane.bencode({
        "interval": reply.interval,
        "complete": reply.complete,
        "incomplete": reply.incomplete,
        "peers": compact(reply.peers, 4),
        "peers6": compact(reply.peers, 6),
    })


# --- parsing -------------------------------------------------------------------------------------


class ReplyError(ValueError):
    """The tracker's reply is bencode, but not an announce reply."""


def binary(value: Value | None, what: str) -> bytes:
    """A binary field. bdecode returns a byte string as str when its bytes happen to be valid
    UTF-8, which compact peers are when every byte is below 0x80 (the peer 104.116.116.112 on port
    14906 is b"http::", for one); encoding the str as UTF-8 gives back exactly the bytes received."""
    if isinstance(value, str):
        return value.encode()
    if not isinstance(value, bytes):
        raise ReplyError(f"{what} is not a byte string")
    return value


def integer(reply: dict[bytes, Value], key: bytes) -> int:
    value = reply.get(key, 0)
    if not isinstance(value, int):
        raise ReplyError(f"{key.decode()} is not an integer")
    return value


def parse_compact(data: bytes, size: int, what: str) -> list[Peer]:
    if len(data) % (size + 2):
        raise ReplyError(f"{what} is {len(data)} bytes, not a multiple of {size + 2}")
    peers: list[Peer] = []
    for at in range(0, len(data), size + 2):
        address = ipaddress.ip_address(data[at : at + size])
        peers.append((address, int.from_bytes(data[at + size : at + size + 2], "big")))
    return peers


def parse_dictionaries(items: list[Value]) -> list[Peer]:
    """The peers of a reply that is not compact: a dictionary per peer, its `ip` as text."""
    peers: list[Peer] = []
    for item in items:
        if not isinstance(item, dict):
            raise ReplyError("a peer is not a dictionary")
        ip, port = item.get(b"ip"), item.get(b"port")
        if not isinstance(ip, str) or not isinstance(port, int) or not 0 <= port <= 0xFFFF:
            raise ReplyError("a peer has no ip or port")
        peers.append((ipaddress.ip_address(ip), port))
    return peers


def parse_reply(data: bytes) -> Reply:
    """Reads a tracker's reply; raises ValueError (ReplyError included) if it is malformed, and
    ReplyError with the tracker's own words if it is a refusal."""
    # Without decode_utf the keys stay bytes: the reply's keys are all ASCII, and b"peers" reads
    # as well as "peers" would.
    reply = korvane.bdecode(data)
    if not isinstance(reply, dict):
        raise ReplyError("the reply is not a dictionary")
    if b"failure reason" in reply:
        reason = reply[b"failure reason"]
        raise ReplyError(f"the tracker refused: {reason if isinstance(reason, str) else repr(reason)}")
    peers = reply.get(b"peers", b"")
    if isinstance(peers, list):
        found = parse_dictionaries(peers)
    else:
        found = parse_compact(binary(peers, "peers"), 4, "peers")
    found += parse_compact(binary(reply.get(b"peers6", b""), "peers6"), 16, "peers6")
    return Reply(
        interval=integer(reply, b"interval"),
        complete=integer(reply, b"complete"),
        incomplete=integer(reply, b"incomplete"),
        peers=found,
    )


# --- the example ---------------------------------------------------------------------------------

SAMPLE = Reply(
    interval=1800,
    complete=12,
    incomplete=3,
    peers=[
        (ipaddress.IPv4Address("192.0.2.17"), 6881),
        (ipaddress.IPv4Address("198.51.100.200"), 51413),
        (ipaddress.IPv4Address("104.116.116.112"), 14906),
        (ipaddress.IPv6Address("2001:db8::1"), 6881),
        (ipaddress.IPv6Address("2001:db8:85a3::8a2e:370:7334"), 51413),
    ],
)


def show_reply(reply: Reply) -> None:
    print(f"  interval {reply.interval} s, {reply.complete} complete, {reply.incomplete} incomplete")
    for address, port in reply.peers:
        print(f"  peer  {address}:{port}" if address.version == 4 else f"  peer  [{address}]:{port}")


def main() -> None:
    if len(sys.argv) > 2:
        sys.exit(__doc__)
    if len(sys.argv) == 2:
        path = pathlib.Path(sys.argv[1])
        try:
            reply = parse_reply(path.read_bytes())
        except ValueError as error:
            sys.exit(f"{path}: {error}")
        print(f"{path.name}: {len(reply.peers)} peers")
        show_reply(reply)
        return
    data = build_reply(SAMPLE)
    print(f"Built a reply of {len(data)} bytes with {len(SAMPLE.peers)} peers:")
    print(f"  {data!r}")
    parsed = parse_reply(data)
    print("Parsed back:")
    show_reply(parsed)
    print(f"  same as built: {parsed == SAMPLE}")


if __name__ == "__main__":
    main()
