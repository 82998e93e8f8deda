"""Changes of one value in a reduce graph (reduce_graph.Graph): None, a value of the
wrong type, an out-of-range or extreme number, a string for a number, an empty
container, another object of the same graph, swapped or renamed dict keys, a dict
state in another form, a numpy array with one element changed or of another dtype or
shape, or another array of the graph. Each change returns a one-line description."""
import math

import numpy as np

import ubj_codec
from reduce_graph import ATOMS, FIELDS, Model, Reduce, Slot, Unrepresentable, child, is_global, owner_of, render

INTS = [0, 1, -1, 2, 255, 256, 65535, 65536, 2**31 - 1, 2**31, -2**31 - 1, 2**32, 2**63 - 1, 2**63, -2**63,
        -2**63 - 1, 2**64, 10**30, -10**30]
FLOATS = [math.nan, math.inf, -math.inf, -0.0, 1e308, -1e308, 5e-324, 2.0**64, -1.0]
NAMES = ["__class__", "__dict__", "__setstate__", "__reduce__", "__array_interface__", "__array__",
         "_codes", "_mgr", "_data", "nodes", "values"]


def pick(items, rng):
    """A third of the time any item; otherwise an item of a random owner of a random
    library, so that a pipeline's own objects, a logger or a dtype are changed about
    as often as the thousands of values of a forest."""
    if not items:
        raise Unrepresentable("nothing to pick")
    if rng.random() < 1 / 3:
        return rng.choice(items)
    libraries = _GROUPS.get(id(items))
    if libraries is None or libraries[0] is not items:
        groups = {}
        for item in items:
            owner = item.owner if type(item) is Slot else owner_of(item)
            groups.setdefault(owner[0], {}).setdefault(owner[1], []).append(item)
        libraries = _GROUPS[id(items)] = (items, {k: (sorted(v), v) for k, v in groups.items()})
    labels, members = libraries[1][rng.choice(sorted(libraries[1]))]
    return rng.choice(members[rng.choice(labels)])


_GROUPS = {}  # id(items) -> (items, {library: (labels, {label: members})})


def show(value, width=60):
    t = type(value)
    if t is Reduce:
        origin = value.origin
        return f"<ndarray {origin.dtype} {origin.shape}>" if origin is not None else f"<{value.label}>"
    if t is Model:
        return "<XGBoost model>"
    if is_global(value):
        return f"{getattr(value, '__module__', '?')}.{getattr(value, '__qualname__', '?')}"
    if t is int and value.bit_length() > 64:
        return f"<int of {value.bit_length()} bits>"
    if t is bytes and len(value) > 16:
        return f"<{len(value)} bytes>"
    if t in (list, tuple, dict, set, frozenset, ubj_codec.Typed) and len(value) > 4:
        return f"<{t.__name__} of {len(value)}>"
    text = repr(value)
    return text if len(text) <= width else text[:width - 3] + "..."


def change(graph, overrides, rng):
    """Changes one value of the graph, recording it in overrides; returns its description."""
    if rng.random() < 0.3 and graph.arrays:
        slot = pick(graph.arrays, rng)
        return change_array(graph, overrides, slot.holder, render(slot.path), rng)
    slot = pick(graph.slots, rng)
    holder, key, path = slot.holder, slot.key, slot.path
    if key == ("i", None):
        if not holder:
            raise Unrepresentable("empty list")
        key = ("i", rng.randrange(len(holder)))
        path = (path[0], key)
    old = overrides.get((id(holder), key), child(holder, key))
    if type(old) is Reduce and old.origin is not None and rng.random() < 0.5:
        return change_array(graph, overrides, old, render(path), rng)
    new, how = new_value(old, graph, slot.realm, rng)
    if new is old or (type(new) is type(old) and type(old) in ATOMS and new == old):
        raise Unrepresentable("no change")
    overrides[(id(holder), key)] = new
    return f"{render(path)}: {show(old)} -> {show(new)}{how}"


def new_value(old, graph, realm, rng):
    """(new value, note) for `old`."""
    r = rng.random()
    if r < 0.1:
        return None, ""
    if r < 0.25:
        return another(graph, realm, rng), " (another value of the graph)"
    if r < 0.3:
        return rng.choice([[], {}, (), "", b"", set()]), " (empty)"
    if r < 0.4:
        return wrong_type(old, rng), " (wrong type)"
    t = type(old)
    if t is bool:
        return rng.choice([not old, 2, -1, "True", 1.0]), ""
    if t is int:
        return rng.choice(INTS + [old + 1, old - 1, -old, old * 1000 + 7, str(old), float(old)]), ""
    if t is float:
        choices = FLOATS + [-old, old + 1, str(old), "nan"]
        if math.isfinite(old):
            choices += [old * 1e12, int(old)]
        return rng.choice(choices), ""
    if t is str:
        return rng.choice([old + "x", old[:-1], old * 1000, old + "\x00", "\ud800", old.upper(), old.encode(),
                           0, rng.choice(NAMES), rng.choice(graph.strings or [""])]), ""
    if t is bytes:
        half = len(old) // 2
        return rng.choice([old[:half], old[:-1], old[1:], old + old, old + b"\0", old.decode("latin1"),
                           bytearray(old)]), ""
    if t in (list, ubj_codec.Typed, tuple):
        return change_sequence(old, graph, realm, rng)
    if t is dict:
        return change_dict(old, graph, realm, rng)
    if t in (set, frozenset):
        return rng.choice([t(), t(list(old)[1:]), list(old), t(list(old) + [None])]), ""
    if t is Reduce:
        choices = [n for n in graph.nodes[realm] if type(n) is Reduce and n.label != old.label]
        if choices and rng.random() < 0.5:
            return rng.choice(choices), " (another object of the graph)"
        twin = Reduce(*(getattr(old, f) for f in FIELDS), label=old.label, library=old.library)
        field = rng.choice(["args", "state"])
        setattr(twin, field, () if field == "args" else None)
        return twin, f" (without its {field})"
    if is_global(old):
        if graph.globals and rng.random() < 0.7:
            return rng.choice(graph.globals), ""
        return getattr(old, "__name__", "x"), ""
    return None, ""


def another(graph, realm, rng):
    if graph.nodes[realm] and rng.random() < 0.5:
        return pick(graph.nodes[realm], rng)
    if graph.atoms[realm]:
        return rng.choice(graph.atoms[realm])
    return None


def wrong_type(old, rng):
    choices = [0, -1, 1.5, "1", "nan", b"\x00", [old], (old,), {"": old}, True, 2**70]
    return rng.choice([c for c in choices if type(c) is not type(old)])


def like(old, items):
    t = type(old)
    if t is ubj_codec.Typed:
        return ubj_codec.Typed(items, old.marker)
    return t(items)


def change_sequence(old, graph, realm, rng):
    items = list(old)
    n = len(items)
    choices = ["drop", "duplicate", "append", "reverse", "first", "double", "other type"] if n else \
        ["append", "other type"]
    what = rng.choice(choices)
    if what == "drop":
        i = rng.randrange(n)
        return like(old, items[:i] + items[i + 1:]), f" (item {i} dropped)"
    if what == "duplicate":
        i = rng.randrange(n)
        return like(old, items[:i + 1] + items[i:]), f" (item {i} twice)"
    if what == "append":
        return like(old, items + [another(graph, realm, rng)]), " (one more item)"
    if what == "reverse":
        return like(old, items[::-1]), " (reversed)"
    if what == "first":
        return like(old, items[:1]), " (first item only)"
    if what == "double":
        return like(old, items * 2), " (items twice)"
    return (list(items) if type(old) is tuple else tuple(items)), " (other sequence type)"


def change_dict(old, graph, realm, rng):
    keys = list(old)
    what = rng.choice(["drop", "swap", "rename", "add", "pairs", "slots", "key type"] if keys else ["add", "pairs"])
    if what == "drop":
        k = rng.choice(keys)
        return {x: v for x, v in old.items() if x is not k}, f" ({show(k)} dropped)"
    if what == "swap" and len(keys) > 1:
        a, b = rng.sample(keys, 2)
        out = dict(old)
        out[a], out[b] = old[b], old[a]
        return out, f" (values of {show(a)} and {show(b)} swapped)"
    if what == "rename":
        k = rng.choice(keys)
        name = rng.choice(NAMES + (graph.strings if realm is None else keys))
        return {(name if x is k else x): v for x, v in old.items()}, f" ({show(k)} renamed {show(name)})"
    if what == "key type" and keys:
        k = rng.choice(keys)
        new = rng.choice([0, b"k", None, 1.5])
        return {(new if x is k else x): v for x, v in old.items()}, f" (key {show(k)} made {show(new)})"
    if what == "pairs":
        return [(k, v) for k, v in old.items()], " (as a list of pairs)"
    if what == "slots":
        form = rng.choice([(old, None), (None, old), (old, {}), (old, old)])
        return form, " (as a (dict, slots) tuple)"
    name = rng.choice(NAMES + graph.strings) if realm is None else rng.choice(keys or ["x"])
    out = dict(old)
    out[name] = another(graph, realm, rng)
    return out, f" ({show(name)} added)"


# ---------------------------------------------------------------- numpy arrays

ELEMENT_INTS = [-1, -2, 0, 1, 2**31 - 1, -2**31, 2**63 - 1, -2**63, 2**32]
DTYPES = [np.int8, np.uint8, np.int32, np.int64, np.uint64, np.float32, np.float64, np.bool_, object,
          np.complex128, "U4", "S4", "M8[ns]", "m8[s]", ">i8", np.float16, np.intp]


def change_array(graph, overrides, node, path, rng):
    """Replaces the array `node` everywhere it is held: one element changed, another
    dtype or shape, its bytes read as another dtype, or another array of the graph."""
    a = node.origin
    what = rng.choice(["element", "element", "element", "dtype", "view", "shape", "other"])
    if what == "other":
        others = [s.holder for s in graph.arrays if s.holder is not node]
        if not others:
            raise Unrepresentable("no other array")
        other = rng.choice(others)
        overrides[(id(node), ("f", "args"))] = other.args
        overrides[(id(node), ("f", "state"))] = other.state
        return f"{path}: {show(node)} -> the state of another array {show(other)}"
    try:
        b, how = _array_variant(a, what, graph, rng)
    except (ValueError, TypeError, OverflowError, IndexError) as error:
        raise Unrepresentable(str(error)) from None
    new = graph.convert(b, {}, [])
    overrides[(id(node), ("f", "args"))] = new.args
    overrides[(id(node), ("f", "state"))] = new.state
    return f"{path}: {show(node)} -> <ndarray {b.dtype} {b.shape}> ({how})"


def _array_variant(a, what, graph, rng):
    if what == "element" and a.size:
        b = a.copy(order="K")
        where = np.unravel_index(rng.randrange(b.size), b.shape)
        target, field = b, ""
        if b.dtype.names:
            name = rng.choice(b.dtype.names)
            target, field = b[name], f"field {name!r} of "
        value = _element(target, where, graph, rng)
        return b, f"{field}element {tuple(int(i) for i in where)} set to {show(value)}"
    if what == "dtype":
        target = rng.choice(DTYPES)
        return a.astype(target), f"as {np.dtype(target)}"
    if what == "view" and a.dtype != object and not a.dtype.hasobject:
        raw = a.tobytes()
        fitting = [d for d in DTYPES if d is not object and np.dtype(d).itemsize
                   and len(raw) % np.dtype(d).itemsize == 0]
        target = np.dtype(rng.choice(fitting))
        return np.frombuffer(raw, dtype=target).copy(), f"its bytes read as {target}"
    shapes = {
        "flat": lambda: a.reshape(-1), "row": lambda: a.reshape(1, -1), "column": lambda: a.reshape(-1, 1),
        "transposed": lambda: a.T, "one less": lambda: a[:-1], "first dropped": lambda: a[1:],
        "empty": lambda: a[:0], "twice": lambda: np.concatenate([a.reshape(-1)] * 2),
        "one more axis": lambda: a[None], "every other": lambda: a[::2], "scalar": lambda: a.reshape(-1)[:1].reshape(()),
    }
    name = rng.choice(sorted(shapes))
    return np.array(shapes[name](), copy=True, order="K"), name


def _element(target, where, graph, rng):
    kind = target.dtype.kind
    if kind == "b":
        value = rng.choice([2, 255])
        target.view(np.uint8)[where] = value
        return value
    if kind in "iumM":
        value = rng.choice(ELEMENT_INTS + [target.size, target.size + 1, target.size - 1])
        bits = 8 * target.dtype.itemsize
        value %= 1 << bits
        signed = target.dtype.kind in "imM"
        if signed and value >= 1 << (bits - 1):
            value -= 1 << bits
        target.view(f"{target.dtype.byteorder if target.dtype.byteorder in '<>' else '='}"
                    f"{'i' if signed else 'u'}{target.dtype.itemsize}")[where] = value
        return value
    if kind in "fc":
        value = rng.choice(FLOATS)
        target[where] = value
        return value
    if kind in "US":
        value = rng.choice(["", "\x00", "x" * 64, "\ud7ff"] if kind == "U" else [b"", b"\xff" * 64])
        target[where] = value
        return value
    if kind == "O":
        value = rng.choice([None, another(graph, None, rng), "x", 2**70, -1, math.nan, [], ()])
        target[where] = value
        return value
    raw = bytes(rng.randrange(256) for _ in range(target.dtype.itemsize))
    target[where] = raw
    return raw
