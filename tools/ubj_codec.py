"""UBJSON as XGBoost writes a model's raw bytes: decoded into dicts, lists and typed
arrays, and encoded back in the same layout, so that an unchanged model encodes to
the bytes it was decoded from. Values the layout cannot hold (an integer past 64
bits, a typed array given a string) are still encoded, as the nearest valid UBJSON."""
import struct

NUMBERS = {b"i": ">b", b"U": ">B", b"I": ">h", b"l": ">i", b"L": ">q", b"d": ">f", b"D": ">d"}
INTEGERS = (b"i", b"U", b"I", b"l", b"L")


class Typed(list):
    """An array written with its count ([#L n), and with one type for all items
    ([$t#L n) when `marker` is that type's marker."""

    def __init__(self, items, marker=None):
        super().__init__(items)
        self.marker = marker


def looks_like_model(raw):
    return raw[:2] == b"{L"


def decode(raw):
    value, end = _value(bytes(raw), 0)
    if end != len(raw):
        raise ValueError(f"{len(raw) - end} bytes after the model")
    return value


def _count(raw, at):
    marker = raw[at:at + 1]
    if marker not in INTEGERS:
        raise ValueError(f"length marker {marker!r} at {at}")
    fmt = NUMBERS[marker]
    (n,) = struct.unpack_from(fmt, raw, at + 1)
    return n, at + 1 + struct.calcsize(fmt)


def _value(raw, at):
    marker = raw[at:at + 1]
    at += 1
    if marker in NUMBERS:
        fmt = NUMBERS[marker]
        return struct.unpack_from(fmt, raw, at)[0], at + struct.calcsize(fmt)
    if marker == b"S":
        n, at = _count(raw, at)
        return raw[at:at + n].decode(), at + n
    if marker in (b"T", b"F", b"Z"):
        return {b"T": True, b"F": False, b"Z": None}[marker], at
    if marker == b"{":
        out = {}
        while raw[at:at + 1] != b"}":
            n, at = _count(raw, at)
            key = raw[at:at + n].decode()
            out[key], at = _value(raw, at + n)
        return out, at + 1
    if marker == b"[":
        if raw[at:at + 1] == b"$":
            kind = raw[at + 1:at + 2]
            if kind not in NUMBERS or raw[at + 2:at + 3] != b"#":
                raise ValueError(f"typed array of {kind!r} at {at}")
            n, at = _count(raw, at + 3)
            size = struct.calcsize(NUMBERS[kind])
            items = struct.unpack_from(f">{n}{NUMBERS[kind][1]}", raw, at)
            return Typed(items, kind), at + n * size
        if raw[at:at + 1] == b"#":
            n, at = _count(raw, at + 1)
            items = Typed([])
            for _ in range(n):
                item, at = _value(raw, at)
                items.append(item)
            return items, at
        items = []
        while raw[at:at + 1] != b"]":
            item, at = _value(raw, at)
            items.append(item)
        return items, at + 1
    raise ValueError(f"marker {marker!r} at {at - 1}")


def encode(value):
    out = bytearray()
    _encode(value, out)
    return bytes(out)


def _length(n, out):
    out += b"L" + struct.pack(">q", n)


def _integer(n, out):
    for marker in INTEGERS:
        try:
            out += marker + struct.pack(NUMBERS[marker], n)
            return
        except struct.error:
            continue
    digits = str(n).encode()
    out += b"H"
    _length(len(digits), out)
    out += digits


def _encode(value, out):
    if value is None:
        out += b"Z"
    elif value is True or value is False:
        out += b"T" if value else b"F"
    elif isinstance(value, int):
        _integer(int(value), out)
    elif isinstance(value, float):
        out += b"D" + struct.pack(">d", value)
    elif isinstance(value, (str, bytes)):
        data = value.encode("utf-8", "surrogatepass") if isinstance(value, str) else value
        out += b"S"
        _length(len(data), out)
        out += data
    elif isinstance(value, dict):
        out += b"{"
        for key, item in value.items():
            name = (key if isinstance(key, str) else str(key)).encode("utf-8", "surrogatepass")
            _length(len(name), out)
            out += name
            _encode(item, out)
        out += b"}"
    elif isinstance(value, Typed):
        if value.marker is not None:
            try:
                packed = struct.pack(f">{len(value)}{NUMBERS[value.marker][1]}", *value)
            except (struct.error, TypeError, OverflowError):
                packed = None
            if packed is not None:
                out += b"[$" + value.marker + b"#"
                _length(len(value), out)
                out += packed
                return
        out += b"[#"
        _length(len(value), out)
        for item in value:
            _encode(item, out)
    elif isinstance(value, (list, tuple, set, frozenset)):
        out += b"["
        for item in value:
            _encode(item, out)
        out += b"]"
    else:
        raise TypeError(f"no UBJSON form for {type(value).__name__}")
