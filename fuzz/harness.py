"""The targets of `make fuzz`: each takes the bytes libFuzzer gives, reads
calls from them, makes each call on the uuid module with korvane installed and
on a second import of the running version's uuid.py that korvane never
patches, and raises AssertionError where the two differ in result, exception
type or message, or in the warnings given, beyond the differences the README
lists (see below).

    construct   UUID(...) from every source and keyword shape, text parsing,
                __init__ again on an instance, UUID._from_int; then every
                rendering, property, hash, comparison, copy and pickle of the
                result; every text read and every value written by each of
                korvane's text routines, the portable one included
    state       instances with arbitrary slot contents, __setstate__ of
                arbitrary states, copy and pickle round trips; then every read;
                each instance of UUID, of a subclass that overrides what
                uuid.py reads, or of a C type with a layout of its own patched
                under UUID (tests/foreign_types.py), and so the other operands
    generators  uuid3/uuid5 with arbitrary namespaces and names, uuid1/uuid6
                with arbitrary node and clock_seq (only what they fix is
                compared), uuid8 with arbitrary fields and a seeded random,
                korvane's own uuid6/uuid7/uuid8, and uuid4/uuid7 with arguments

Run one by hand: `FUZZ_SECONDS=60 dev/fuzz construct` (see the README)."""

import copy
import importlib.util
import pickle
import random
import sys
import uuid
import warnings

import foreign_types
import korvane
from compare_modules import UNSET, showing
from support import OWN_REFUSALS, PROPERTIES, Blob, Number, Text

korvane.install()


def _unpatched_copy():
    """uuid.py loaded again under its own name, without the _uuid accelerator:
    a module with classes of its own, which korvane never patches."""
    spec = importlib.util.find_spec("uuid")
    module = importlib.util.module_from_spec(spec)
    saved = sys.modules.get("_uuid")
    sys.modules["_uuid"] = None
    try:
        spec.loader.exec_module(module)
    finally:
        if saved is None:
            del sys.modules["_uuid"]
        else:
            sys.modules["_uuid"] = saved
    return module


COPY = _unpatched_copy()
shown = showing(uuid, COPY)
HAS_V6_TO_V8 = hasattr(COPY, "uuid8")


class Sub(uuid.UUID):
    """A subclass that changes nothing, which korvane serves natively too."""


# The same for the copy, under the same name (messages quote it).
COPY_SUB = type("Sub", (COPY.UUID,), {"__module__": __name__, "__doc__": Sub.__doc__})


# The kinds of instance an instance is made as (tests/foreign_types.py): UUID,
# subclasses that override what uuid.py reads, and the C type of a layout of
# its own patched under each module's UUID, where it can be built; the same
# for both modules.
KINDS = list(foreign_types.instance_kinds(uuid))
assert KINDS == list(foreign_types.instance_kinds(COPY))


def kind_of(module, kind):
    return foreign_types.instance_kinds(module)[kind]


def uuid_class(module, sub):
    if not sub:
        return module.UUID
    return Sub if module is uuid else COPY_SUB


# Where korvane differs from uuid.py on purpose (the README's "Where it
# differs"), the only differences accepted:
# - integers, strings and bytes of subclasses, bool among them, are read by
#   their value: an input that made one is also compared by value (agree);
# - __setstate__ gives SafeUUID.unknown for an is_safe entry that SafeUUID()
#   refuses (lenient);
# - hash(), int() and the state of an instance with a slot never set raise
#   korvane's RuntimeError (null_slot);
# - korvane.uuid6(), uuid7() and uuid8() refuse what they cannot settle, in
#   the words of OWN_REFUSALS (accept_refusal);
# - uuid1() and uuid6() keep their own clock and clock sequence: only what
#   the arguments fix is compared.


# --- reading the input ----------------------------------------------------------------


class Opaque:
    """An argument of no type uuid.py knows, with a repr that is the same for
    both modules (messages quote it)."""

    def __repr__(self):
        return "Opaque()"

    def __eq__(self, other):
        return isinstance(other, Opaque)

    def __hash__(self):
        return 0


OPAQUE = Opaque()

EDGES = [0, 1, 2, 0xFF, 0x100, 0x3FFF, 0x4000, 2**14 - 1, 2**16 - 1, 2**16, 2**32 - 1, 2**32,
         2**48 - 1, 2**48, 2**60 - 1, 2**60, 2**62, 2**63 - 1, 2**63, 2**64 - 1, 2**64,
         2**76 - 1, 2**96, 2**120, 2**127, 2**128 - 1, 2**128, 2**129, 2**256]  # fmt: skip
HEX = "0123456789abcdefABCDEF"
# Characters that int(text, 16), str.strip and the hyphen removal treat in ways
# of their own, and some that nothing accepts.
TRICKY = "-{}:_ \t\n\x0b\x1c\x85\xa0gGxX+\u00e9\uff11\u0663\U0001d7d8\udc80\u2028\u3000\x00"
PREFIXES = ["", "", "", "urn:uuid:", "URN:UUID:", "{", "urn:", "uuid:", " ", "0x"]
SUFFIXES = ["", "", "", "}", " ", "\n", "-"]


class Input:
    """Draws values from the bytes of one input; past its end every draw is 0."""

    def __init__(self, data):
        self.data = data
        self.at = 0
        self.subclassed = False  # whether a value of an int, str or bytes subclass was made
        self.texts = []  # every text drawn, for the text routines
        # Whether an instance of another kind than UUID was made, whose pickle
        # round trip need not give what copy.copy gives.
        self.other_kinds = False

    def byte(self):
        if self.at >= len(self.data):
            return 0
        self.at += 1
        return self.data[self.at - 1]

    def below(self, n):
        return self.byte() % n

    def choice(self, options):
        return options[self.below(len(options))]

    def chunk(self, limit):
        size = self.below(limit + 1)
        piece = self.data[self.at : self.at + size]
        self.at += size
        return piece

    def integer(self):
        kind = self.below(8)
        if kind == 0:
            return self.byte()
        if kind in (1, 2):
            value = self.choice(EDGES) + self.below(5) - 2
        elif kind == 3:
            value = 1 << self.below(160)
        else:
            value = int.from_bytes(self.chunk(33), "big")
        return -value if self.byte() & 0x80 else value

    def text(self):
        text = self._text()
        self.texts.append(text)
        return text

    def _text(self):
        kind = self.below(4)
        if kind == 0:
            return self.chunk(64).decode("latin-1")
        if kind == 1:
            return self.chunk(96).decode("utf-8", "surrogateescape")
        digits = "%032x" % int.from_bytes(self.chunk(16).ljust(16, b"\0"), "big")
        upper = int.from_bytes(self.chunk(4), "big")
        digits = "".join(c.upper() if upper >> i & 1 else c for i, c in enumerate(digits))
        if self.byte() & 1:
            digits = "-".join([digits[:8], digits[8:12], digits[12:16], digits[16:20],
                               digits[20:]])
        text = self.choice(PREFIXES) + digits + self.choice(SUFFIXES)
        for _ in range(self.below(4) if kind == 3 else 0):
            at = self.below(len(text) + 1)
            char = self.choice(HEX + TRICKY)
            edit = self.below(3)
            if edit == 0:
                text = text[:at] + char + text[at + 1 :]
            elif edit == 1:
                text = text[:at] + char + text[at:]
            else:
                text = text[:at] + text[at + 1 :]
        return text

    def fields(self):
        bits = [32, 16, 16, 8, 8, 48]
        items = [self.below(2**b) if b <= 8 else self.integer() & (2**b - 1) for b in bits]
        change = self.below(6)
        if change < 3:
            at = self.below(6)
            items[at] = self.value_of_any_kind()
        elif change == 3:
            items = items[: self.below(8)] + [self.integer() for _ in range(self.below(2))]
        return tuple(items) if self.byte() & 1 else list(items)

    def value_of_any_kind(self):
        """A module-independent value of any of the kinds uuid.py meets."""
        kind = self.below(16)
        if kind <= 3:
            return self.integer()
        if kind <= 5:
            return self.text()
        if kind == 6:
            return bytes(self.chunk(20))
        if kind == 7:
            return bytes(self.chunk(16)).ljust(16, b"\0")
        if kind == 8:
            self.subclassed = True
            return self.choice([Number(self.integer()), Text(self.text()),
                                Blob(self.chunk(17)), True, False])  # fmt: skip
        if kind == 9:
            return self.choice([None, OPAQUE, 0.0, -1.5, float(2**64), float("inf"),
                                float("nan"), 4.0, 1j, "4", b"\x04"])  # fmt: skip
        if kind == 10:
            return bytearray(self.chunk(17))
        if kind == 11:
            return [self.integer() for _ in range(self.below(8))]
        if kind == 12:
            return self.fields()
        if kind == 13:
            return {"int": self.integer()}
        return self.integer() & (2**128 - 1)

    def argument(self):
        """A maker of one argument: module -> value, with a UUID or a SafeUUID
        member of that module's own classes where one is drawn."""
        kind = self.below(12)
        if kind == 0:
            value = self.integer() & (2**128 - 1)
            of = self.choice(KINDS)
            if of == "UUID":
                return lambda module: module.UUID(int=value)
            self.other_kinds = True
            return lambda module: kind_of(module, of)(value, module.SafeUUID.unknown)
        if kind == 1:
            name = self.choice(["safe", "unsafe", "unknown"])
            return lambda module: getattr(module.SafeUUID, name)
        value = self.value_of_any_kind()
        if isinstance(value, (list, bytearray, dict)):
            return lambda module: copy.copy(value)  # each module gets its own
        return lambda module: value


# --- comparing ------------------------------------------------------------------------


def outcome(call, module, typed=True):
    """("value", result) or ("raises", type name, message), and then the
    warnings the call gave, by category and message."""
    with warnings.catch_warnings(record=True) as given:
        warnings.simplefilter("always")
        try:
            result = ("value", shown(call(module), typed))
        except Exception as error:  # noqa: BLE001 - any error is part of the outcome
            result = ("raises", type(error).__name__, str(error))
    if given:
        result += tuple((w.category.__name__, str(w.message)) for w in given)
    return result


class Differs(AssertionError):
    pass


def agree(inp, what, call, reference=COPY, accept=None):
    """call(module) gives the same with uuid (korvane installed) and with the
    reference, returned; or accept(got, expected) says the difference is a
    deliberate one, and None is returned."""
    got, expected = outcome(call, uuid), outcome(call, reference)
    if got == expected:
        return got
    if inp.subclassed:
        got_value, expected_value = outcome(call, uuid, False), outcome(call, reference, False)
        if got_value == expected_value:
            return got
    if accept is not None and accept(got, expected):
        return None
    raise Differs(f"{what}:\n  korvane:  {got!r}\n  uuid.py:  {expected!r}")


# --- reading an instance -----------------------------------------------------------------

READS = {
    **{name: (lambda name: lambda u, m, other: getattr(u, name))(name) for name in PROPERTIES},
    "str": lambda u, m, other: str(u),
    "repr": lambda u, m, other: repr(u),
    "format": lambda u, m, other: f"{u}|{u!r}",
    "hash": lambda u, m, other: hash(u),
    "int": lambda u, m, other: u.__int__(),
    "int()": lambda u, m, other: int(u),
    "==": lambda u, m, other: (u == other, other == u, u != other),
    "<": lambda u, m, other: (u < other, u <= other),
    ">": lambda u, m, other: (u > other, u >= other),
    "sorted": lambda u, m, other: sorted([other, u, other]),
    "getstate": lambda u, m, other: u.__getstate__(),
    "reduce": lambda u, m, other: u.__reduce_ex__(2)[2:],
    "copy": lambda u, m, other: copy.copy(u),
    "deepcopy": lambda u, m, other: copy.deepcopy(u),
    "setattr": lambda u, m, other: setattr(u, "int", 1),
    "delattr": lambda u, m, other: delattr(u, "is_safe"),
}
STATE_READS = {"getstate", "reduce", "copy", "deepcopy"}


def null_slot(got, expected):
    return (got[:2] == ("raises", "RuntimeError") and got[2].startswith("korvane: UUID")
            and expected[1] == "AttributeError")  # fmt: skip


def read_all(inp, label, make, other):
    """Every read of the instance make(module) gives, each on a fresh instance,
    against another operand other(module)."""
    for name, read in READS.items():
        agree(inp, f"{label}, {name}", lambda m, read=read: read(make(m), m, other(m)),
              accept=null_slot)


def pickled(inp, label, make):
    """A pickle round trip with korvane against uuid.py's copy.copy (the copy's
    class cannot be pickled under uuid.UUID's name), then the bytes written
    against those the standard library writes once korvane is uninstalled."""
    protocol = inp.below(pickle.HIGHEST_PROTOCOL + 1)
    round_trip = outcome(lambda m: pickle.loads(pickle.dumps(make(m), protocol)), uuid)
    expected = outcome(lambda m: copy.copy(make(m)), COPY)
    # An instance of another kind within need not come back from pickle as
    # copy.copy gives it; the bytes written are compared all the same.
    if not inp.other_kinds and round_trip != expected and not null_slot(round_trip, expected):
        raise Differs(f"{label}, pickle protocol {protocol}:\n  korvane:  {round_trip!r}\n"
                      f"  uuid.py:  {expected!r}")
    written = outcome(lambda m: pickle.dumps(make(m), protocol), uuid)
    korvane.uninstall()
    try:
        plain = outcome(lambda m: pickle.dumps(make(m), protocol), uuid)
    finally:
        korvane.install()
    if written != plain and not null_slot(written, plain):
        raise Differs(f"{label}, pickle.dumps protocol {protocol}:\n  korvane:  {written!r}\n"
                      f"  uuid.py:  {plain!r}")


# Each text routine korvane has for this processor (the portable one among
# them), called directly: install() puts only the fastest in use.
HOOKS = korvane._testing() if hasattr(korvane, "_testing") else None
ROUTINES = HOOKS.text_routines() if HOOKS is not None else []


def routines_agree(texts, value):
    """Each routine reads each text as uuid.py does, or leaves it to uuid.py
    (None); each writes the value as uuid.py does."""
    for text in texts:
        expected = outcome(lambda m: m.UUID(str(text)).int, COPY)
        for routine in ROUTINES:
            reading = outcome(lambda m: HOOKS.parse_uuid_text(text, routine), None)
            if reading != ("value", None) and reading != expected:
                raise Differs(f"{routine} reading {text!r}:\n  korvane:  {reading!r}\n"
                              f"  uuid.py:  {expected!r}")
    if type(value) is int and 0 <= value < 2**128:
        u = COPY.UUID(int=value)
        for routine in ROUTINES:
            written = (HOOKS.write_uuid_text(value, True, routine),
                       HOOKS.write_uuid_text(value, False, routine))
            if written != (str(u), u.hex):
                raise Differs(f"{routine} writing {value:#x}: {written!r}")


# --- targets ------------------------------------------------------------------------------

SOURCES = ["hex", "bytes", "bytes_le", "fields", "int"]
KEYWORDS = SOURCES + ["version", "is_safe", "version", "is_safe", "Hex", "self"]


def source_value(inp, source):
    value = {
        "hex": inp.text,
        "bytes": lambda: bytes(inp.chunk(17)),
        "bytes_le": lambda: bytes(inp.chunk(17)),
        "fields": inp.fields,
        "int": inp.integer,
    }[source]()
    return lambda module: copy.copy(value)


def extras(inp):
    """Maybe a version= and an is_safe=, each as a maker."""
    kwargs = {}
    if inp.byte() & 1:
        version = inp.choice([None, 1, 2, 3, 4, 5, 6, 7, 8, 0, 9, -1, True, 4.0, "4", 2**64 + 4,
                              Number(4), 256])  # fmt: skip
        if isinstance(version, bool) or type(version) is Number:
            inp.subclassed = True
        kwargs["version"] = lambda module, version=version: version
    if inp.byte() & 1:
        kwargs["is_safe"] = inp.argument()
    return kwargs


def construct(data):
    inp = Input(data)
    shape = inp.below(6)
    sub = inp.below(4) == 0
    positional, keywords = [], {}
    if shape == 0:  # text, as the first positional argument
        text = inp.text()
        positional = [lambda module: text]
        keywords = extras(inp)
    elif shape in (1, 2):  # one source by keyword
        source = inp.choice(SOURCES)
        keywords = {source: source_value(inp, source), **extras(inp)}
    elif shape == 3:  # anything, in any shape
        positional = [inp.argument() for _ in range(inp.below(8))]
        keywords = {inp.choice(KEYWORDS): inp.argument() for _ in range(inp.below(4))}
    if shape == 5:
        value = inp.argument()

        def call(module):
            if not hasattr(module.UUID, "_from_int"):
                return None
            return uuid_class(module, sub)._from_int(value(module))
    else:
        again = shape == 4  # __init__ called again on an instance
        if again:
            source = inp.choice(SOURCES)
            keywords = {source: source_value(inp, source), **extras(inp)}
        start = inp.integer() & (2**128 - 1)

        def call(module):
            args = [make(module) for make in positional]
            kwargs = {name: make(module) for name, make in keywords.items()}
            cls = uuid_class(module, sub)
            if again:
                u = cls(int=start)
                u.__init__(*args, **kwargs)
                return u
            return cls(*args, **kwargs)

    got = agree(inp, "UUID(...)", call)
    value = None
    if got[0] == "value" and got[1] is not None:
        value = got[1][1]
        other = inp.argument()
        read_all(inp, "UUID(...)", call, other)
        pickled(inp, "UUID(...)", call)
    routines_agree(inp.texts, value)


def made(module, value, safety, kind="UUID"):
    """An instance of a kind whose slots hold what the makers value and
    safety give, UNSET for none."""
    return kind_of(module, kind)(*(UNSET if make is UNSET else make(module)
                                   for make in (value, safety)), UNSET)


def lenient(state):
    def accept(got, expected):
        return (expected[0] == "raises" and got[0] == "value" and isinstance(state, dict)
                and "int" in state and got[1][2] == ("SafeUUID", "unknown"))  # fmt: skip

    return accept


def state(data):
    inp = Input(data)
    shape = inp.below(3)
    if shape == 0:  # slots set directly, or left empty
        value = inp.argument() if inp.byte() & 3 else UNSET
        safety = inp.argument() if inp.byte() & 3 else UNSET
        kind = inp.choice(KINDS)

        def make(module):
            return made(module, value, safety, kind)
    else:  # __setstate__ of an arbitrary state on a new or a made instance
        entries = {}
        if inp.byte() & 7:
            entries["int"] = inp.argument()
        if inp.byte() & 1:
            entries["is_safe"] = inp.argument()
        for _ in range(inp.below(3) if inp.byte() & 1 else 0):
            entries[inp.choice(["Int", "int ", 0, "version", "hex"])] = inp.argument()
        container = inp.choice([dict, dict, dict, tuple, list, "none", "opaque"])
        fresh = shape == 1
        kind = inp.choice(["Sub", *KINDS])
        start = inp.integer() & (2**128 - 1)

        def state_of(module):
            items = {key: make(module) for key, make in entries.items()}
            if container is dict:
                return items
            if container in (tuple, list):
                return container(items.items())
            return None if container == "none" else OPAQUE

        def make(module):
            if kind in ("UUID", "Sub"):
                cls = uuid_class(module, kind == "Sub")
                u = object.__new__(cls) if fresh else cls(int=start)
            else:
                u = kind_of(module, kind)(*(UNSET, UNSET) if fresh else (
                    start, module.SafeUUID.unknown), UNSET)
            u.__setstate__(state_of(module))
            return u

        example = state_of(COPY)
        got = agree(inp, "__setstate__", make, accept=lenient(example))
        if got is None or got[0] != "value":
            return
    other = inp.argument()
    read_all(inp, f"instance of {kind}", make, other)
    if kind in ("UUID", "Sub"):  # pickle finds no other kind's class by its name
        pickled(inp, "instance", make)


def fields_call(function, names, values, style):
    """function called with its values given positionally, by keyword, or only
    those drawn; each value a maker."""

    def call(module):
        given = [make(module) for make in values]
        target = getattr(module, function)
        if style == 0:
            return target(*[None if v is UNSET else v for v in given])
        if style == 1:
            return target(**{n: (None if v is UNSET else v) for n, v in zip(names, given)})
        return target(**{n: v for n, v in zip(names, given) if v is not UNSET})

    return call


def maybe_argument(inp):
    kind = inp.below(4)
    if kind == 0:
        return lambda module: UNSET
    if kind == 1:
        return lambda module: None
    return inp.argument()


def accept_refusal(function):
    def accept(got, expected):
        return got == ("raises", "TypeError", OWN_REFUSALS[function])

    return accept


class Own:
    """A module with korvane's own generators in place of its own."""

    def __init__(self, module):
        self.module = module

    def __getattr__(self, name):
        return getattr(korvane if name in ("uuid6", "uuid7", "uuid8") else self.module, name)


def generators(data):
    inp = Input(data)
    shape = inp.below(8)
    if shape <= 2:  # uuid3 and uuid5
        function = inp.choice(["uuid3", "uuid5"])
        kind = inp.below(4)
        if kind == 0:
            space = inp.argument()
        elif kind == 1:
            value, safety, of = inp.argument(), inp.argument(), inp.choice(KINDS)
            space = lambda module: made(module, value, safety, of)  # noqa: E731
        else:
            number = inp.integer() & (2**128 - 1)
            space = lambda module: module.UUID(int=number)  # noqa: E731
        name = inp.choice([inp.text, lambda: bytes(inp.chunk(200)), inp.argument])()
        name_of = name if callable(name) else (lambda module: name)

        def call(module):
            return getattr(module, function)(space(module), name_of(module))

        agree(inp, function, call)
    elif shape <= 4:  # uuid1 and uuid6: only what the arguments fix
        function = "uuid1" if shape == 3 or not HAS_V6_TO_V8 else "uuid6"
        node, clock_seq = maybe_argument(inp), maybe_argument(inp)
        style = inp.below(3)
        call = fields_call(function, ["node", "clock_seq"], [node, clock_seq], style)

        def fixed_parts(module):
            fixed_node, fixed_seq = (make(module) not in (None, UNSET)
                                     for make in (node, clock_seq))  # fmt: skip
            u = call(module)
            return (u.version, u.variant, u.node if fixed_node else None,
                    u.clock_seq if fixed_seq else None)

        agree(inp, function, fixed_parts)
        if function == "uuid1":
            function = "uuid6"
            call = fields_call(function, ["node", "clock_seq"], [node, clock_seq], style)
        if HAS_V6_TO_V8:
            agree(inp, "korvane." + function, lambda m: fixed_parts(Own(m)) if m is uuid
                  else fixed_parts(m), accept=accept_refusal(function))
    elif shape <= 6:  # uuid8 with a seeded random
        fields = [maybe_argument(inp) for _ in range(3)]
        style = inp.below(3)
        seed = inp.integer()
        call = fields_call("uuid8", ["a", "b", "c"], fields, style)

        def seeded(module):
            random.seed(seed)
            return call(module)

        if HAS_V6_TO_V8:
            agree(inp, "uuid8", seeded)
            agree(inp, "korvane.uuid8", lambda m: seeded(Own(m)) if m is uuid else seeded(m),
                  accept=accept_refusal("uuid8"))
    else:  # the generators that take no arguments, given some
        function = inp.choice(["uuid4", "uuid7"] if HAS_V6_TO_V8 else ["uuid4"])
        args = [inp.argument() for _ in range(inp.below(3))]
        keywords = {inp.choice(["node", "a", "x"]): inp.argument() for _ in range(inp.below(2))}

        def call(module):
            u = getattr(module, function)(*[make(module) for make in args],
                                          **{n: make(module) for n, make in keywords.items()})
            return (u.version, u.variant)

        agree(inp, function, call)
        if function == "uuid7":
            agree(inp, "korvane.uuid7", lambda m: call(Own(m)) if m is uuid else call(m),
                  accept=accept_refusal("uuid7"))
