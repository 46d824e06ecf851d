"""Differential tests: for generated inputs, the installed uuid module and a copy
of the running version's standard implementation that korvane never patches
agree, by value, on the result, or on the exception's type and message.

KORVANE_HYPOTHESIS_EXAMPLES sets the examples per test (default 200; the two
sweeps, whose examples make a few hundred calls each, take a tenth of it)."""

import copy
import os
import random
import subprocess
import sys
import uuid
from test.support.import_helper import import_fresh_module

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import foreign_types
import korvane
import reference_generators
from compare_modules import UNSET, showing
from support import (
    COMPARISONS,
    OWN_REFUSALS,
    PROPERTIES,
    STDLIB_HAS_V6_TO_V8,
    Blob,
    Number,
    Text,
    outcome,
    stdlib_v6_to_v8,
)

# Where korvane differs from the standard library on purpose (README). A test
# that meets one names it here and checks that korvane gives what the rule
# says, rather than skipping the input.
DELIBERATE = {
    "fields-any-iterable": "UUID(fields=...) accepts any iterable of six integers, "
    "not only sequences",
    "subclasses-by-value": "integers, strings and bytes of subclasses are read by their value, "
    "whatever methods the subclass overrides",
    "clock": "uuid1() and uuid6() read the clock and keep their own clock sequence; their "
    "node comes from uuid.getnode and the platform generator; only what the "
    "arguments fix is compared",
    "lenient-unpickling": "__setstate__ restores an is_safe entry that SafeUUID() refuses "
    "instead of raising",
    "null-slot": "hash() and int() of an instance whose int slot was never set, and its "
    "state when either slot was never set, raise korvane's RuntimeError, not AttributeError",
    "own-generators": "korvane.uuid6() and korvane.uuid8() have no standard code to hand a "
    "call on to: they raise TypeError('invalid uuid function arguments')",
}

# uuid.py loaded again, without the _uuid accelerator: a module object with
# classes of its own, which korvane never patches.
COPY = import_fresh_module("uuid", blocked=["_uuid"])
shown = showing(uuid, COPY)
# 3.14's uuid6() and uuid8() on the copy's class: what korvane's own are held to
# where the copy has neither, and checked against the copy where it has both.
REFERENCE = reference_generators.for_module(COPY)
OWN_REFERENCE = COPY if STDLIB_HAS_V6_TO_V8 else REFERENCE

EXAMPLES = int(os.environ.get("KORVANE_HYPOTHESIS_EXAMPLES", "200"))
SETTINGS = settings(
    max_examples=EXAMPLES,
    deadline=None,
    # The fixtures install korvane once per test; no example changes them.
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)
pytestmark = pytest.mark.usefixtures("installed")


class Twisted(str):
    """Loses its text when uuid.py cleans it up."""

    def replace(self, *args):
        return str(self)[::-1]

    def strip(self, *args):
        return ""


class Skewed(int):
    """Every operator uuid.py applies to an int gives another number."""

    def _skew(self, other):
        return int(self) ^ 1

    __and__ = __or__ = __rshift__ = __lshift__ = _skew

    def __lt__(self, other):
        return False

    __le__ = __gt__ = __ge__ = __lt__


class Stretched(bytes):
    def __len__(self):
        return 16


OVERRIDING = (Twisted, Skewed, Stretched)


def plain(value):
    """The value with every overriding subclass replaced by its base type."""
    if isinstance(value, OVERRIDING):
        return type(value).__mro__[1](value)
    if isinstance(value, (tuple, list)):
        return type(value)(plain(item) for item in value)
    if isinstance(value, dict):
        return {key: plain(item) for key, item in value.items()}
    return value


# --- comparing by value -----------------------------------------------------------------


def on(module, call, typed=True):
    result = outcome(lambda: call(module))
    return ("value", shown(result[1], typed)) if result[0] == "value" else result


def agree(call, rule=None, reference=None, what=""):
    """call(module) gives the same with the installed uuid and with the copy,
    or, where the rule named applies, what the copy gives for reference."""
    got, expected = on(uuid, call), on(COPY, call)
    if got != expected and rule is not None:
        reason = f"{what} {DELIBERATE[rule]}"
        assert on(uuid, call, typed=False) == on(COPY, reference, typed=False), reason
        return
    assert got == expected, what


# --- inputs -------------------------------------------------------------------------------

BOUNDARIES = [0, 1, 2**30 - 1, 2**30, 2**48 - 1, 2**48, 2**64 - 1, 2**64, 2**120,
              2**127, 2**128 - 1, 2**128, 2**150 - 1, 2**150, 2**256]  # fmt: skip
INTEGERS = st.one_of(
    st.integers(0, 2**128 - 1),
    st.integers(-(2**130), 2**130),
    st.sampled_from(BOUNDARIES + [-b for b in BOUNDARIES]),
    st.builds(lambda bits, offset: 2**bits + offset, st.integers(0, 160), st.integers(-2, 2)),
)
INT_LIKE = st.one_of(
    INTEGERS,
    st.booleans(),
    INTEGERS.map(Number),
    st.floats(allow_nan=False),
    st.sampled_from([None, "4", b"\x04"]),
)
VERSIONS = st.one_of(
    st.none(), st.integers(-3, 12), st.booleans(), st.sampled_from([256, 2**64 + 4, 4.0, "4"]),
    st.integers(0, 9).map(Number),
)
SAFETY = st.sampled_from([UNSET, "safe", "unsafe", "unknown", None, 0, -1, "text"])


def is_safe_for(module, safety):
    """A SafeUUID member of the module's own enum, or the value itself."""
    if safety in ("safe", "unsafe", "unknown"):
        return getattr(module.SafeUUID, safety)
    return safety


HEX = "0123456789abcdef"
# Characters that int(text, 16), str.strip or the hyphen removal treat in ways
# of their own, and some that nothing accepts.
TRICKY = "-{}:_ \t\ngGxX\u00e9\uff11\u0663\U0001d7d8\udc80"


@st.composite
def uuid_texts(draw, edits, wrapped=False):
    """One of the four forms of a UUID, its digits in any case, with as many
    one-character corruptions as `edits` gives, now and then wrapped."""
    digits = "%032x" % draw(st.integers(0, 2**128 - 1))
    upper = draw(st.integers(0, 2**32 - 1))
    digits = "".join(c.upper() if upper >> i & 1 else c for i, c in enumerate(digits))
    groups = digits[:8], digits[8:12], digits[12:16], digits[16:20], digits[20:]
    hyphenated = "-".join(groups)
    text = draw(st.sampled_from([digits, hyphenated, "{%s}" % hyphenated,
                                 "urn:uuid:" + hyphenated]))
    for _ in range(draw(edits)):
        # Most often where the forms differ: separators, prefix and ends.
        marks = [i for i, c in enumerate(text) if c.lower() not in HEX] + [0, len(text)]
        at = draw(st.one_of(st.sampled_from(marks), st.integers(0, len(text))))
        char = draw(st.sampled_from(HEX + TRICKY))
        kind = draw(st.sampled_from(["replace", "insert", "delete"]))
        tail = text[at + 1 :] if kind != "insert" else text[at:]
        text = text[:at] + ("" if kind == "delete" else char) + tail
    if wrapped:
        wrapper = draw(st.sampled_from([" ", "{", "}", "urn:", "uuid:", "URN:UUID:", "\n"]))
        text = wrapper + text if draw(st.booleans()) else text + wrapper
    return text


TEXTS = st.one_of(
    uuid_texts(st.just(0)),
    uuid_texts(st.integers(0, 2), wrapped=True),
    st.text(max_size=50),
    st.text(st.sampled_from(HEX + TRICKY), min_size=30, max_size=46),
    st.text(st.one_of(st.characters(), st.characters(categories=["Cs"])), max_size=40),
)
STR_TYPES = st.sampled_from([str, Text, Twisted])
BYTES = st.one_of(st.binary(max_size=20), st.binary(min_size=16, max_size=16))
BYTES_TYPES = st.sampled_from([bytes, Blob, Stretched, bytearray])
INT_TYPES = st.sampled_from([int, Number, Skewed])


# --- UUID(...) ------------------------------------------------------------------------------


def construct(source, value, version, safety, positional=False):
    def call(module):
        kwargs = {} if safety is UNSET else {"is_safe": is_safe_for(module, safety)}
        if version is not UNSET:
            kwargs["version"] = version
        if positional:
            return module.UUID(value, **kwargs)
        return module.UUID(**{source: value}, **kwargs)

    return call


@SETTINGS
@given(text=TEXTS, make=STR_TYPES, version=st.sampled_from([UNSET, UNSET, None, 4, 8, 9, 0]),
       safety=SAFETY, positional=st.booleans())
def test_text(text, make, version, safety, positional):
    agree(construct("hex", make(text), version, safety, positional), "subclasses-by-value",
          construct("hex", text, version, safety, positional))


# Each example of the two sweeps below makes some hundred calls.
SWEEP_SETTINGS = settings(SETTINGS, max_examples=max(1, EXAMPLES // 10))


@SWEEP_SETTINGS
@given(text=uuid_texts(st.just(0)))
def test_every_one_character_change_of_a_text(text):
    for at in range(len(text) + 1):
        head, tail = text[:at], text[at + 1 :]
        variants = [head + tail, head + "0" + text[at:], head + "-" + text[at:]]
        variants += [head + char + tail for char in "0-g\udc80" if at < len(text)]
        for variant in variants:
            if at % 2:
                agree(lambda module: module.UUID(variant), what=repr(variant))
            else:
                agree(lambda module: module.UUID(hex=variant), what=repr(variant))


FIELD_BITS = [32, 16, 16, 8, 8, 48]


@st.composite
def fields_values(draw):
    """Six fields in range, but for at most one that is not, or not six."""
    items = [draw(st.integers(0, 2**bits - 1)) for bits in FIELD_BITS]
    change = draw(st.sampled_from(["none", "item", "item", "item", "size"]))
    if change == "item":
        at = draw(st.integers(0, 5))
        edge = 2 ** FIELD_BITS[at]
        items[at] = draw(st.one_of(st.sampled_from([edge, edge + 1, edge - 1, -1]), INT_LIKE))
    elif change == "size":
        items = draw(st.sampled_from([[], items[:5], items + [0]]))
    return items


@SWEEP_SETTINGS
@given(items=st.tuples(*(st.integers(0, 2**bits - 1) for bits in FIELD_BITS)),
       version=st.sampled_from([UNSET, None, 1, 8]))
def test_every_field_out_of_range(items, version):
    for at, bits in enumerate(FIELD_BITS):
        edge = 2**bits
        for wrong in (edge - 1, edge, edge + 1, -1, True, Number(edge - 1), float(edge - 1)):
            fields = items[:at] + (wrong,) + items[at + 1 :]
            for container in (tuple, list):
                agree(construct("fields", container(fields), version, UNSET), what=repr(fields))


SOURCES = {
    "bytes": st.builds(lambda make, value: make(value), BYTES_TYPES, BYTES),
    "bytes_le": st.builds(lambda make, value: make(value), BYTES_TYPES, BYTES),
    "int": st.one_of(st.builds(lambda make, value: make(value), INT_TYPES, INTEGERS), INT_LIKE),
    "fields": st.tuples(fields_values(), st.sampled_from([tuple, list, iter])),
}


@pytest.mark.parametrize("source", SOURCES)
@SETTINGS
@given(data=st.data(), version=st.one_of(st.just(UNSET), VERSIONS), safety=SAFETY)
def test_bytes_int_and_fields(source, data, version, safety):
    value = data.draw(SOURCES[source])
    if source == "fields":
        items, container = value
        if container is iter:
            # A fresh iterator for each module; korvane reads any iterable of six.
            def fresh(module):
                return construct("fields", iter(items), version, safety)(module)

            agree(fresh, "fields-any-iterable", construct("fields", tuple(items), version, safety))
            return
        value = container(items)
    agree(construct(source, value, version, safety), "subclasses-by-value",
          construct(source, plain(value), version, safety))


ARGUMENT_NAMES = ["hex", "bytes", "bytes_le", "fields", "int", "version", "is_safe", "Hex"]
ANY_ARGUMENT = st.one_of(
    st.none(), st.sampled_from(["1" * 32, "{%s}" % ("1" * 32), b"1" * 16, b"1" * 15]),
    INTEGERS, st.just([1, 2, 3, 4, 5, 6]), st.sampled_from([4, 8, 0]),
)


@SETTINGS
@given(args=st.lists(ANY_ARGUMENT, max_size=7),
       kwargs=st.dictionaries(st.sampled_from(ARGUMENT_NAMES), ANY_ARGUMENT, max_size=3))
def test_any_argument_combination(args, kwargs):
    agree(lambda module: module.UUID(*args, **kwargs))


@stdlib_v6_to_v8
@SETTINGS
@given(value=st.one_of(INTEGERS, INTEGERS.map(Number), st.booleans(), INT_LIKE))
def test_from_int(value):
    agree(lambda module: module.UUID._from_int(value))


# --- instances -------------------------------------------------------------------------------

SLOT_VALUES = st.one_of(
    INTEGERS, INTEGERS.map(Number), st.booleans(), st.floats(), st.text(max_size=2),
    st.sampled_from([None, UNSET]),
)
# Whatever reads the int slot; each kept apart, so that one error hides nothing.
READS = {
    **{name: (lambda name: lambda u, m: getattr(u, name))(name) for name in PROPERTIES},
    "str": lambda u, m: str(u),
    "repr": lambda u, m: repr(u),
    "hash": lambda u, m: hash(u),
    "int": lambda u, m: u.__int__(),
    "getstate": lambda u, m: u.__getstate__(),
    "copy": lambda u, m: copy.copy(u),
    "state round trip": lambda u, m: rebuilt(m, u.__getstate__()),
    "uuid3 namespace": lambda u, m: m.uuid3(u, "name"),
    "uuid5 namespace": lambda u, m: m.uuid5(u, b"name"),
}
STATE_READS = {"getstate", "copy", "state round trip"}


# Every row on instances runs on each kind of instance of tests/foreign_types.py:
# UUID, its subclasses that override what uuid.py reads, and the C type of a
# layout of its own, which runs only in the fresh interpreter of
# test_instance_rows_on_a_type_of_its_own_layout, so that a crash fails a test.
OWN_LAYOUT = os.environ.get("KORVANE_DIFFERENTIAL_OWN_LAYOUT") == "1"
KINDS = st.sampled_from(list(foreign_types.instance_kinds(uuid, OWN_LAYOUT)))


def made(module, value, safety, kind="UUID"):
    """An instance of a kind whose slots hold value and safety, UNSET for none."""
    make = foreign_types.instance_kinds(module, OWN_LAYOUT)[kind]
    return make(value, is_safe_for(module, safety), UNSET)


def rebuilt(module, state):
    u = object.__new__(module.UUID)
    u.__setstate__(state)
    return u


@SETTINGS
@given(value=SLOT_VALUES, safety=SAFETY, kind=KINDS)
def test_every_read_of_an_instance(value, safety, kind):
    for name, read in READS.items():
        call = lambda module: read(made(module, value, safety, kind), module)  # noqa: E731
        got, expected = on(uuid, call), on(COPY, call)
        # Only where korvane reads the slots itself: a subclass that overrides
        # what uuid.py reads gets uuid.py's answer, empty slot or not.
        null_slot = kind in ("UUID", "Mine") and (
            (value is UNSET and name in {"hash", "int"} | STATE_READS)
            or (safety is UNSET and name in STATE_READS)
        )
        if got != expected and null_slot:
            assert got[:2] == ("raises", RuntimeError), DELIBERATE["null-slot"]
            assert expected[1] is AttributeError
            continue
        assert got == expected, name


OPERATORS = {
    **COMPARISONS,
    "sorted": lambda a, b: [shown(u) for u in sorted([b, a, b])],
}


@SETTINGS
@given(left=SLOT_VALUES, right=st.one_of(SLOT_VALUES, st.just("not a UUID")),
       same_value=st.booleans(), left_kind=KINDS, right_kind=KINDS)
def test_comparisons(left, right, same_value, left_kind, right_kind):
    right = left if same_value else right

    def other(module):
        return 5 if right == "not a UUID" else made(module, right, UNSET, right_kind)

    for name, compare in OPERATORS.items():
        agree(lambda module: compare(made(module, left, UNSET, left_kind), other(module)),
              what=name)


STATE_ENTRIES = st.one_of(SLOT_VALUES, st.just(UNSET))
IS_SAFE_ENTRIES = st.one_of(
    st.sampled_from([UNSET, None, 0, -1, 1, True, False, 0.0, -1.0, "safe", 2**70]),
    st.integers(-3, 3).map(Number),
)


@SETTINGS
@given(integer=STATE_ENTRIES, is_safe=IS_SAFE_ENTRIES, kind=KINDS)
def test_setstate(integer, is_safe, kind):
    state = {key: value for key, value in (("int", integer), ("is_safe", is_safe))
             if value is not UNSET}

    def restore(module):
        u = made(module, 1, "safe", kind)
        u.__setstate__(dict(state))
        return u

    got, expected = on(uuid, restore), on(COPY, restore)
    if got != expected and expected[0] == "raises" and "int" in state:
        # The is_safe entry alone made the copy raise.
        assert got[0] == "value", DELIBERATE["lenient-unpickling"]
        assert got[1][1] == shown(integer) and got[1][2][0] == "SafeUUID"
        return
    assert got == expected


@pytest.mark.skipif(OWN_LAYOUT, reason="this is the fresh interpreter it starts")
def test_instance_rows_on_a_type_of_its_own_layout(foreign_extension):
    """The rows above on instances, with the C type of its own layout among
    the kinds, in a fresh interpreter."""
    rows = "every_read_of_an_instance or comparisons or setstate or name_based"
    result = subprocess.run(
        [sys.executable, *(["-P"] if sys.flags.safe_path else []), "-m", "pytest", __file__,
         "-q", "-p", "no:cacheprovider", "--capture=sys", "-k", rows],
        capture_output=True, text=True, timeout=1200,
        env={**os.environ, **foreign_extension, "KORVANE_DIFFERENTIAL_OWN_LAYOUT": "1"},
    )  # fmt: skip
    assert result.returncode == 0, (
        f"exit {result.returncode}\n{result.stdout[-6000:]}\n{result.stderr[-3000:]}")


# --- generators ---------------------------------------------------------------------------

# Name lengths at which the 16-byte namespace and the name end right before,
# at or after the last byte that leaves room for the digest's length field,
# or fill a block exactly.
BLOCK_EDGES = st.sampled_from([38, 39, 40, 41, 47, 48, 49, 102, 103, 104, 111, 112, 167, 168])
NAMES = st.one_of(
    BLOCK_EDGES.flatmap(lambda size: st.binary(min_size=size, max_size=size)),
    BLOCK_EDGES.flatmap(lambda size: st.text(st.characters(max_codepoint=127), min_size=size,
                                             max_size=size)),
    st.text(max_size=100),
    st.text(st.one_of(st.characters(), st.characters(categories=["Cs"])), max_size=10),
    st.binary(max_size=200),
    st.binary(max_size=80).map(Blob),
    st.text(max_size=80).map(Text),
    st.binary(max_size=20).map(bytearray),
    st.sampled_from([None, 5, 1.5, memoryview(b"name")]),
)
NAMESPACES = st.one_of(
    st.integers(0, 2**128 - 1),
    st.sampled_from([-1, 2**128, UNSET, None, "6ba7b810-9dad-11d1-80b4"]),
)


@SETTINGS
@given(function=st.sampled_from(["uuid3", "uuid5"]), namespace=NAMESPACES, name=NAMES,
       kind=KINDS)
def test_name_based(function, namespace, name, kind):
    def call(module):
        if isinstance(namespace, int) and 0 <= namespace < 2**128 and kind == "UUID":
            space = module.UUID(int=namespace)
        elif isinstance(namespace, int):
            space = made(module, namespace, "unknown", kind)
        else:
            space = namespace
        return getattr(module, function)(space, name)

    agree(call)


def fields_call(function, values, style):
    """function called with values given positionally, by keyword or left out."""
    names = ["node", "clock_seq"] if len(values) == 2 else ["a", "b", "c"]
    if style == "positional":
        return lambda module: getattr(module, function)(*values)
    given_ones = {n: v for n, v in zip(names, values) if v is not UNSET or style == "keywords"}
    given_ones = {n: (None if v is UNSET else v) for n, v in given_ones.items()}
    return lambda module: getattr(module, function)(**given_ones)


UUID8_FIELDS = st.one_of(
    st.just(UNSET), st.none(), INTEGERS, INTEGERS.map(Number), INTEGERS.map(Skewed),
    st.booleans(), st.floats(allow_nan=False),
)


@SETTINGS
@given(a=UUID8_FIELDS, b=UUID8_FIELDS, c=UUID8_FIELDS, seed=st.integers(0, 2**32),
       style=st.sampled_from(["positional", "keywords", "some"]))
def test_uuid8(a, b, c, seed, style):
    values = [None if v is UNSET and style == "positional" else v for v in (a, b, c)]
    call = fields_call("uuid8", values, style)

    def seeded(module, call=call):
        random.seed(seed)
        return call(module)

    if STDLIB_HAS_V6_TO_V8:
        agree(seeded)
        assert on(REFERENCE, seeded) == on(COPY, seeded)
    # korvane's own uuid8() settles the same calls natively.
    own = outcome(lambda: seeded(korvane))
    own = ("value", shown(own[1])) if own[0] == "value" else own
    expected = on(OWN_REFERENCE, seeded)
    if own != expected:
        assert own == ("raises", TypeError, OWN_REFUSALS["uuid8"]), DELIBERATE["own-generators"]


TIME_FIELDS = st.one_of(
    st.just(UNSET), st.none(), INTEGERS, INTEGERS.map(Number), st.booleans(),
    st.floats(allow_nan=False), st.just("1"),
)


@SETTINGS
@given(function=st.sampled_from(["uuid1", "uuid6"]), node=TIME_FIELDS, clock_seq=TIME_FIELDS,
       style=st.sampled_from(["positional", "keywords", "some"]))
def test_time_based(function, node, clock_seq, style):
    values = [None if v is UNSET and style == "positional" else v for v in (node, clock_seq)]
    call = fields_call(function, values, style)
    fixed_node, fixed_seq = (v not in (None, UNSET) for v in values)

    def fixed_parts(module):
        # Values differ in their time and clock sequence (DELIBERATE["clock"]):
        # only what the arguments fix is compared.
        u = call(module)
        return (u.version, u.variant, u.node if fixed_node else None,
                u.clock_seq if fixed_seq else None)

    if function == "uuid1" or STDLIB_HAS_V6_TO_V8:
        agree(fixed_parts)
    if function == "uuid6":
        if STDLIB_HAS_V6_TO_V8:
            assert on(REFERENCE, fixed_parts) == on(COPY, fixed_parts)
        own = outcome(lambda: fixed_parts(korvane))
        if own != on(OWN_REFERENCE, fixed_parts):
            assert own == ("raises", TypeError, OWN_REFUSALS["uuid6"]), DELIBERATE[
                "own-generators"
            ]
