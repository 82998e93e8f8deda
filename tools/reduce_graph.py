"""A pickled value's object graph as the pickler sees it: plain containers as they are,
every other object as the reduce tuple its __reduce_ex__ gives (so the states of native
objects, a numpy array's shape, dtype and bytes, a decision tree's node array, are
values like any other), and an XGBoost model's raw bytes as the structure they encode.

Values are changed by overrides, {(id(holder), key): value}, applied when the graph is
rebuilt for pickling; a holder shared by several owners changes for all of them, as if
the object itself had held the value. The rebuilt graph pickles with the standard
pickler to the real globals of every reduce tuple.

A Raw value stands for opcodes written where it is held (deep nests written without
recursion, a container changed by a later opcode through the memo); a graph that holds
one is pickled by the pure-Python pickler, which can write them."""
import collections
import copyreg
import io
import pickle
import types

import numpy as np

import ubj_codec

PROTOCOL = pickle.DEFAULT_PROTOCOL
ATOMS = (type(None), bool, int, float, str, bytes)
LIBRARIES = ("ruvo_core", "numpy", "pandas", "sklearn", "xgboost")
FIELDS = ("fn", "args", "state", "listitems", "dictitems")
OWN_MODULES = ("reduce_graph", "ubj_codec", "object_mutations", "edge_mutations", "use_mutations", "fuzz_objects",
               "fuzz_pickles", "fuzz_children")


class Unrepresentable(Exception):
    """A changed graph that no pickle can hold (a tuple holding itself, say)."""


class Reduce:
    """Pickles as fn(*args), BUILD with state, then listitems appended and dictitems set."""

    __slots__ = FIELDS + ("label", "library", "origin")

    def __init__(self, fn, args, state=None, listitems=None, dictitems=None, label="", library="", origin=None):
        self.fn, self.args, self.state, self.listitems, self.dictitems = fn, args, state, listitems, dictitems
        self.label, self.library, self.origin = label, library, origin

    @property
    def __class__(self):
        # The pickler writes NEWOBJ only for an object of the class NEWOBJ creates.
        if getattr(self.fn, "__name__", None) in ("__newobj__", "__newobj_ex__") and type(self.args) is tuple \
                and self.args:
            return self.args[0]
        return Reduce

    def __repr__(self):
        return f"<{self.label}>"

    def __reduce__(self):
        return (self.fn, self.args, self.state, None if self.listitems is None else iter(self.listitems),
                None if self.dictitems is None else iter(self.dictitems))


class Raw:
    """Opcodes written where the value stands. Parts, in order: bytes, written as they
    are; ("save", value), pickled (and memoized) like any value; ("get", value), the memo
    opcode of a value already pickled; ("repeat", unit, n), n copies of a unit of bytes and
    "get" parts. The parts must leave one value on the stack, and the bytes must not use
    the memo (the pickler numbers its entries)."""

    __slots__ = ("parts", "label")

    def __init__(self, parts, label="raw"):
        self.parts, self.label = parts, label

    def __repr__(self):
        return f"<{self.label}>"


class Model:
    """An XGBoost model's raw bytes (a bytearray) as the structure they encode."""

    __slots__ = ("model",)

    def __init__(self, model):
        self.model = model


def library_of(cls):
    """The library a class comes from, or "python" for the standard library."""
    top = (getattr(cls, "__module__", None) or "").split(".")[0]
    return top if top in LIBRARIES else "python"


def owner_of(value):
    """(library, label) of a value of the graph."""
    if type(value) is Reduce:
        return value.library, value.label
    return "python", type(value).__name__


def is_global(obj):
    return type(obj) is not Reduce and (isinstance(obj, type) or type(obj) is types.FunctionType)


class Slot:
    """A place that holds a value: holder[key] (key ("i", None) for any item of a list),
    with its path from the root, the (library, label) of the nearest reduced object that
    owns it, and its realm (None, or the Model it lies in)."""

    __slots__ = ("holder", "key", "path", "owner", "realm")

    def __init__(self, holder, key, path, owner, realm):
        self.holder, self.key, self.path, self.owner, self.realm = holder, key, path, owner, realm


def child(holder, key):
    kind, which = key
    if kind == "f":
        return getattr(holder, which)
    if kind == "m":
        return holder.model
    return holder[which]


class Graph:
    """The graph of one object: its template, and an index of where values sit."""

    def __init__(self, root):
        self.keep = []  # every converted object stays alive, so that ids stay unique
        self.memo = {}
        self.root = self.convert(root, self.memo, self.keep)
        # The object each reduced template stands for, for changes that need its class or length.
        self.original = {id(self.memo[id(obj)]): obj for obj in self.keep
                         if type(self.memo.get(id(obj))) is Reduce}
        self._index()
        # Unchanged, the graph must pickle as its object does.
        if self.dumps({}) != pickle.dumps(root, PROTOCOL):
            raise Unrepresentable(f"{self.root.label} does not pickle as its reduce tuples")

    # ------------------------------------------------------------ conversion

    @staticmethod
    def convert(obj, memo, keep):
        """The template of `obj`: objects in `keep` stay alive while `memo` is in use."""
        convert = Graph.convert
        t = type(obj)
        if t in ATOMS or t is Reduce or t is Model:
            return obj
        if id(obj) in memo:
            return memo[id(obj)]
        keep.append(obj)
        if is_global(obj):
            return obj
        if t is list or t is ubj_codec.Typed:
            out = memo[id(obj)] = [] if t is list else ubj_codec.Typed([], obj.marker)
            out.extend(convert(x, memo, keep) for x in obj)
            return out
        if t is dict:
            out = memo[id(obj)] = {}
            for k, v in obj.items():
                out[convert(k, memo, keep)] = convert(v, memo, keep)
            return out
        if t is tuple or t is frozenset:
            return memo.setdefault(id(obj), t(convert(x, memo, keep) for x in obj))
        if t is set:
            out = memo[id(obj)] = set()
            out.update(convert(x, memo, keep) for x in obj)
            return out
        if t is bytearray and ubj_codec.looks_like_model(obj):
            try:
                decoded = ubj_codec.decode(obj)
            except (ValueError, UnicodeDecodeError):
                decoded = None
            if decoded is not None and ubj_codec.encode(decoded) == bytes(obj):
                out = memo[id(obj)] = Model(None)
                out.model = convert(decoded, memo, keep)
                return out
        reducer = copyreg.dispatch_table.get(t)
        rv = reducer(obj) if reducer else obj.__reduce_ex__(PROTOCOL)
        if isinstance(rv, str):
            return obj
        rv = tuple(rv) + (None,) * (5 - len(rv))
        if len(rv) > 5 and rv[5] is not None:
            raise Unrepresentable(f"{t.__name__} is pickled with a state setter")
        out = memo[id(obj)] = Reduce(rv[0], None, label=t.__name__, library=library_of(t),
                                     origin=obj if t is np.ndarray else None)
        for name, value in zip(FIELDS[1:], rv[1:5]):
            if value is not None and name in ("listitems", "dictitems"):
                value = list(value)
                keep.append(value)
            setattr(out, name, convert(value, memo, keep))
        return out

    def template(self, obj):
        """The template of a new object; objects of the graph in it keep their templates."""
        return self.convert(obj, collections.ChainMap({}, self.memo), [])

    # ------------------------------------------------------------ index

    def _index(self):
        """slots: where values sit; arrays: the numpy arrays; nodes and atoms: values to
        put elsewhere (per realm: the graph, or one XGBoost model); globals, strings."""
        self.slots, self.arrays, self.globals, self.strings = [], [], [], []
        self.nodes, self.atoms = {None: []}, {None: []}
        root = self.root
        info = {id(root): ((None, owner_of(root)[1]), owner_of(root), None)}
        queue, seen_globals, seen_strings = collections.deque([root]), set(), set()
        while queue:
            node = queue.popleft()
            path, owner, realm = info[id(node)]
            t = type(node)
            if t is Reduce:
                owner = owner_of(node)
                if node.origin is not None:
                    self.arrays.append(Slot(node, None, path, info[id(node)][1], realm))
            if t is dict:
                for key in node:
                    self._note(key, path, owner, realm, info, queue, seen_globals, seen_strings)
            for key, step in _children(node):
                inner = realm
                if t is Model:
                    inner = node
                    self.nodes.setdefault(inner, [])
                    self.atoms.setdefault(inner, [])
                self.slots.append(Slot(node, key, (path, step), owner, inner))
                if key == ("i", None):
                    for i, item in enumerate(node):
                        self._note(item, (path, ("i", i)), owner, inner, info, queue, seen_globals, seen_strings)
                else:
                    self._note(child(node, key), (path, step), owner, inner, info, queue, seen_globals, seen_strings)

    def _note(self, value, path, owner, realm, info, queue, seen_globals, seen_strings):
        t = type(value)
        if t in ATOMS:
            self.atoms[realm].append(value)
            if t is str and value not in seen_strings and len(value) < 80:
                seen_strings.add(value)
                self.strings.append(value)
            return
        if is_global(value):
            if id(value) not in seen_globals:
                seen_globals.add(id(value))
                self.globals.append(value)
            return
        if id(value) in info:
            return
        label = value.label if t is Reduce else ""
        info[id(value)] = ((path, f"<{label}>") if label else path, owner, realm)
        self.nodes[realm].append(value)
        queue.append(value)

    # ------------------------------------------------------------ pickling

    def dumps(self, overrides):
        rebuild = _Rebuild(overrides)
        try:
            root = rebuild.node(self.root)
            if rebuild.raw:
                out = io.BytesIO()
                _RawPickler(out, PROTOCOL).dump(root)
                blob = out.getvalue()
            else:
                blob = pickle.dumps(root, PROTOCOL)
        except (pickle.PicklingError, TypeError, ValueError, AttributeError, IndexError, RecursionError,
                OverflowError) as error:
            raise Unrepresentable(f"{type(error).__name__}: {error}") from None
        # A global of these modules would make the row name the fuzzer's own code.
        own = [name for name in OWN_MODULES if name.encode() in blob]
        assert not own, f"the row names the fuzzer's modules {own}"
        return blob


def _children(node):
    """(key, path step) of every place in `node` that holds a value. A list gives one
    key with index None: any of its items."""
    t = type(node)
    if t is Reduce:
        return [(("f", name), "." + name) for name in FIELDS
                if name == "state" or getattr(node, name) is not None]
    if t is Model:
        return [(("m", None), ".model")]
    if t is dict:
        return [(("v", k), ("v", k)) for k in node]
    if t is tuple:
        return [(("i", i), ("i", i)) for i in range(len(node))]
    if (t is list or t is ubj_codec.Typed) and node:
        return [(("i", None), "[*]")]
    return []


def render(path):
    """The text of a path: (parent path, step) pairs from the root's (None, label); a
    step is text, or ("v", key) or ("i", index) of an item."""
    steps = []
    while path is not None:
        path, step = path
        steps.append(step if type(step) is str else f"[{_short(step[1])}]")
    return "".join(reversed(steps))


def _short(value, width=40):
    text = f"<{value.label}>" if type(value) is Reduce else repr(value)
    return text if len(text) <= width else text[:width - 3] + "..."


class _Rebuild:
    def __init__(self, overrides):
        self.overrides, self.memo, self.active, self.raw = overrides, {}, set(), False

    def value(self, holder, key, default):
        return self.node(self.overrides.get((id(holder), key), default))

    def node(self, obj):
        t = type(obj)
        if t in ATOMS or is_global(obj):
            return obj
        key = id(obj)
        if key in self.memo:
            return self.memo[key]
        if t is Reduce:
            out = self.memo[key] = Reduce(None, None, label=obj.label, library=obj.library)
            for name in FIELDS:
                setattr(out, name, self.value(obj, ("f", name), getattr(obj, name)))
            return out
        if t is Raw:
            self.raw = True
            return Raw([self._part(p) for p in obj.parts], obj.label)
        if t is Model:
            model = self.value(obj, ("m", None), obj.model)
            try:
                raw = ubj_codec.encode(model)
            except (TypeError, RecursionError) as error:
                raise Unrepresentable(str(error)) from None
            out = self.memo[key] = Reduce(bytearray, (raw,), label="bytearray")
            return out
        if t is list or t is ubj_codec.Typed:
            out = self.memo[key] = [] if t is list else ubj_codec.Typed([], obj.marker)
            out.extend(self.value(obj, ("i", i), x) for i, x in enumerate(obj))
            return out
        if t is dict:
            out = self.memo[key] = {}
            for k, v in obj.items():
                out[self.node(k)] = self.value(obj, ("v", k), v)
            return out
        if t is set:
            out = self.memo[key] = set()
            out.update(self.node(x) for x in obj)
            return out
        if t is tuple or t is frozenset:
            if key in self.active:
                raise Unrepresentable("a tuple that holds itself")
            self.active.add(key)
            try:
                out = t(self.value(obj, ("i", i), x) for i, x in enumerate(obj)) if t is tuple else \
                    frozenset(self.node(x) for x in obj)
            finally:
                self.active.discard(key)
            return self.memo.setdefault(key, out)
        if isinstance(obj, np.ndarray) or not hasattr(obj, "__reduce_ex__"):
            raise Unrepresentable(f"an unconverted {t.__name__}")
        return obj

    def _part(self, part):
        if type(part) is bytes:
            return part
        if part[0] == "repeat":
            return ("repeat", [self._part(p) for p in part[1]], part[2])
        return (part[0], self.node(part[1]))


class _RawPickler(pickle._Pickler):
    """The pure-Python pickler, which also writes Raw values."""

    dispatch = dict(pickle._Pickler.dispatch)
    CHUNK = 1 << 16

    def save_raw(self, obj):
        for part in obj.parts:
            if type(part) is bytes:
                self.write(part)
            elif part[0] == "save":
                self.save(part[1])
            elif part[0] == "get":
                self.write(self._get(part[1]))
            else:
                unit = b"".join(p if type(p) is bytes else self._get(p[1]) for p in part[1])
                # Whole units per frame, as the unpickler reads no opcode across frames.
                per = max(1, self.CHUNK // max(1, len(unit)))
                left = part[2]
                while left:
                    self.framer.commit_frame()
                    self.write(unit * min(per, left))
                    left -= min(per, left)

    def _get(self, value):
        entry = self.memo.get(id(value))
        if entry is None:
            raise Unrepresentable(f"{_short(value)} is not in the memo where a later opcode needs it")
        return self.get(entry[0])

    dispatch[Raw] = save_raw
