"""Reference and memory leaks: every entry point of korvane, on the path it
settles natively and on the path it hands to uuid.py, errors included, leaves
the interpreter's reference total and allocated block count where they were.

Only a debug interpreter counts references (`make test-debug`); elsewhere the
module is skipped."""

import copy
import errno
import gc
import itertools
import operator
import os
import pathlib
import pickle
import sys
import types
import uuid
from dataclasses import dataclass
from typing import Callable
from unittest import mock

import pytest

import korvane
from support import (
    HIGHEST_INIT_VERSION,
    PROPERTIES,
    TEXT,
    Sub,
    if_stdlib_v6_to_v8,
    odd_instance,
    run_python,
    without_time_safe,
)

if not hasattr(sys, "gettotalrefcount"):
    pytest.skip("reference counts need a debug interpreter", allow_module_level=True)

# Calls per measured round; KORVANE_LEAK_RUNS raises it for a longer hunt.
RUNS = int(os.environ.get("KORVANE_LEAK_RUNS", "100"))
ROUNDS = 3
# Calls before the first reading: the interpreter's own caches (specialised
# call sites, the type attribute cache, free lists, the node cache of uuid1)
# fill up on the first calls and then hold still.
WARM_UP = 10 * RUNS
# How far a round may stray from the empty call's round. Both counts wobble by
# a few units between rounds whatever the number of calls (a dictionary's key
# table resized, a cache slot taken over); one reference or block leaked per
# call moves them by RUNS in every round.
SLACK = 10


@dataclass(frozen=True)
class Case:
    call: Callable[[], object]
    # "native": no uuid.py code runs; "stdlib": the call reaches uuid.py;
    # "refused": handed on, but the interpreter refuses the arguments before
    # uuid.py's code starts.
    path: str
    raises: type[BaseException] | None = None
    # Runs once, installed, before the first call: (monkeypatch) -> None.
    setup: Callable[[pytest.MonkeyPatch], None] | None = None
    # Calls before the counts are read, beyond WARM_UP, and how far a round
    # may stray (SLACK unless said): for a case whose counts wobble more.
    warm_up: int = 0
    slack: int = SLACK


U = uuid.UUID(TEXT)
OTHER = uuid.UUID(int=U.int + 1)
SAFE = uuid.UUID(TEXT, is_safe=uuid.SafeUUID.safe)
BARE = uuid.UUID.__new__(uuid.UUID)  # slots never set
REUSED = uuid.UUID(int=0)  # initialised again and again
WIDE = odd_instance(2**128 + 5)  # a value korvane leaves to uuid.py
NEGATIVE = odd_instance(-1)
TEXT_SLOT = odd_instance("x")
PICKLED = pickle.dumps(U)
NAMESPACE = uuid.NAMESPACE_DNS
# Claims to be a UUID without having the slots.
CLAIMS = mock.Mock(spec=uuid.UUID, bytes=b"0" * 16, int=5)
# Has what uuid.py's methods read, but is no UUID at all.
LOOKALIKE = types.SimpleNamespace(int=U.int, is_safe=uuid.SafeUUID.unknown)
SUB = Sub(TEXT)


class OwnStr(uuid.UUID):
    def __str__(self):
        return "own"


OWN_STR = OwnStr(TEXT)


class StateDict(dict):
    pass


class OwnAnd(int):
    """An int whose `&` is its own: uuid8() hands it to uuid.py."""

    def __and__(self, other):
        return int(self) & other


# From 3.14 uuid.py makes hex, and str(), repr() and urn through it, from the
# 16 bytes, which an int beyond 128 bits cannot give; before, '%032x' writes it.
WIDE_TEXT_ERROR = OverflowError if sys.version_info >= (3, 14) else None


def bare():
    return uuid.UUID.__new__(uuid.UUID)


def getnode_gives(node):
    def setup(monkeypatch):
        without_time_safe(monkeypatch)
        monkeypatch.setattr(uuid, "getnode", lambda: node)

    return setup


def getnode_raises(monkeypatch):
    def getnode():
        raise OSError(errno.ENODEV, "no node here")

    without_time_safe(monkeypatch)
    monkeypatch.setattr(uuid, "getnode", getnode)


def mock_under_uuid4(monkeypatch):
    monkeypatch.setattr(uuid, "uuid4", mock.Mock())


def getnode_missing(monkeypatch):
    without_time_safe(monkeypatch)
    monkeypatch.delattr(uuid, "getnode")


HOOKS = korvane._testing() if hasattr(korvane, "_testing") else None


def needs_hooks(monkeypatch):
    if HOOKS is None:
        pytest.skip("korvane was built without test hooks")


def reseed_without_os_random():
    HOOKS.os_random_fault(errno.EIO)
    try:
        korvane.reseed_rng()
    finally:
        HOOKS.os_random_fault(0)


CASES = {
    # --- construction
    "UUID(text)": Case(lambda: uuid.UUID(TEXT), "native"),
    "UUID(hex=)": Case(lambda: uuid.UUID(hex=TEXT), "native"),
    "UUID(int=)": Case(lambda: uuid.UUID(int=U.int), "native"),
    "UUID(bytes=)": Case(lambda: uuid.UUID(bytes=U.bytes), "native"),
    "UUID(bytes_le=)": Case(lambda: uuid.UUID(bytes_le=U.bytes), "native"),
    "UUID(fields=list)": Case(lambda: uuid.UUID(fields=list(U.fields)), "native"),
    "UUID(fields=iterator)": Case(lambda: uuid.UUID(fields=iter(U.fields)), "native"),
    "UUID(int=, version=)": Case(lambda: uuid.UUID(int=U.int, version=4), "native"),
    "UUID(text, is_safe=)": Case(lambda: uuid.UUID(TEXT, is_safe=uuid.SafeUUID.safe), "native"),
    "Sub(text)": Case(lambda: Sub(TEXT), "native"),
    "__init__ again": Case(lambda: REUSED.__init__(TEXT), "native"),
    "UUID('bad')": Case(lambda: uuid.UUID("bad"), "stdlib", ValueError),
    "UUID(int=2**128)": Case(lambda: uuid.UUID(int=2**128), "stdlib", ValueError),
    "UUID(hex=, int=)": Case(lambda: uuid.UUID(TEXT, int=1), "stdlib", TypeError),
    "UUID(fields=wide node)": Case(lambda: uuid.UUID(fields=(0, 0, 0, 0, 0, 2**48)), "stdlib",
                                   ValueError),
    "UUID(int=, version=9)": Case(lambda: uuid.UUID(int=1, version=9), "stdlib", ValueError),
    # Accepted from 3.14, refused by uuid.py before.
    "UUID(int=, version=8)": Case(lambda: uuid.UUID(int=1, version=8),
                                  *(("native",) if HIGHEST_INIT_VERSION == 8
                                    else ("stdlib", ValueError))),
    "UUID()": Case(lambda: uuid.UUID(), "stdlib", TypeError),
    "UUID(17 arguments)": Case(lambda: uuid.UUID(*range(16), int=1), "refused", TypeError),
    # --- text
    "str": Case(lambda: str(U), "native"),
    "repr": Case(lambda: repr(U), "native"),
    "str(wide)": Case(lambda: str(WIDE), "stdlib", WIDE_TEXT_ERROR),
    "repr(wide)": Case(lambda: repr(WIDE), "stdlib", WIDE_TEXT_ERROR),
    "str(bare)": Case(lambda: str(BARE), "stdlib", AttributeError),
    "str(subclass)": Case(lambda: str(SUB), "native"),
    "repr(subclass)": Case(lambda: repr(SUB), "native"),
    "repr(subclass, own __str__)": Case(lambda: repr(OWN_STR), "stdlib"),
    "urn(subclass, own __str__)": Case(lambda: OWN_STR.urn, "stdlib"),
    # --- properties, hex and urn among them
    **{name: Case(lambda name=name: getattr(U, name), "native")
       for name in PROPERTIES},
    **{f"{name}(wide)": Case(lambda name=name: getattr(WIDE, name), "stdlib",
                             {"bytes": OverflowError, "bytes_le": OverflowError,
                              "hex": WIDE_TEXT_ERROR, "urn": WIDE_TEXT_ERROR}.get(name))
       for name in PROPERTIES},
    # --- comparison
    **{f"{op.__name__}(UUID)": Case(lambda op=op: op(U, OTHER), "native")
       for op in (operator.eq, operator.lt, operator.gt, operator.le, operator.ge)},
    "eq(str)": Case(lambda: U == TEXT, "native"),
    "lt(int)": Case(lambda: U < 5, "native", TypeError),
    "eq(claims UUID)": Case(lambda: U == CLAIMS, "stdlib"),
    "lt(negative slot)": Case(lambda: NEGATIVE < U, "stdlib"),
    # --- hash and int
    "hash": Case(lambda: hash(U), "native"),
    "int": Case(lambda: int(U), "native"),
    "hash(str slot)": Case(lambda: hash(TEXT_SLOT), "native"),
    "hash(bare)": Case(lambda: hash(BARE), "native", RuntimeError),
    "int(bare)": Case(lambda: int(BARE), "native", RuntimeError),
    "__hash__(lookalike)": Case(lambda: uuid.UUID.__hash__(LOOKALIKE), "stdlib"),
    "__int__(lookalike)": Case(lambda: uuid.UUID.__int__(LOOKALIKE), "stdlib"),
    # --- pickling and copying
    "pickle.dumps": Case(lambda: pickle.dumps(U), "native"),
    "pickle.loads": Case(lambda: pickle.loads(PICKLED), "native"),
    "copy.copy": Case(lambda: copy.copy(U), "native"),
    "__getstate__(safe)": Case(lambda: SAFE.__getstate__(), "native"),
    "__getstate__(bare)": Case(lambda: BARE.__getstate__(), "native", RuntimeError),
    "__getstate__(lookalike)": Case(lambda: uuid.UUID.__getstate__(LOOKALIKE), "stdlib"),
    "__setstate__": Case(lambda: bare().__setstate__({"int": 5, "is_safe": 0}), "native"),
    "__setstate__(lenient)": Case(lambda: bare().__setstate__({"int": 5, "is_safe": "odd"}),
                                  "native"),
    "__setstate__(dict subclass)": Case(lambda: bare().__setstate__(StateDict(int=5)), "stdlib"),
    "__setstate__(no int)": Case(lambda: bare().__setstate__({}), "stdlib", KeyError),
    # --- immutability
    "setattr": Case(lambda: setattr(U, "x", 1), "native", TypeError),
    "setattr(subclass)": Case(lambda: setattr(SUB, "x", 1), "native", TypeError),
    "setattr(subclass, int)": Case(lambda: setattr(SUB, "int", 1), "native", TypeError),
    "__setattr__(name not str)": Case(lambda: uuid.UUID.__setattr__(U, 1, 2), "native",
                                      TypeError),
    "__setattr__(keywords)": Case(lambda: uuid.UUID.__setattr__(U, name="x", value=1),
                                  "stdlib", TypeError),
    # --- _from_int
    **if_stdlib_v6_to_v8({
        "_from_int": Case(lambda: uuid.UUID._from_int(5), "native"),
        "Sub._from_int": Case(lambda: Sub._from_int(5), "native"),
        "_from_int(-1)": Case(lambda: uuid.UUID._from_int(-1), "stdlib", AssertionError),
    }),
    # --- uuid1
    "uuid1()": Case(lambda: uuid.uuid1(), "native"),
    "uuid1() cached node": Case(lambda: uuid.uuid1(), "native", setup=without_time_safe),
    "uuid1(clock_seq=)": Case(lambda: uuid.uuid1(clock_seq=5), "native"),
    "uuid1(node, clock_seq)": Case(lambda: uuid.uuid1(0x1234, 5), "native"),
    "uuid1() getnode each call": Case(lambda: uuid.uuid1(), "native",
                                      setup=getnode_gives(0x1234)),
    "uuid1(node=2**48)": Case(lambda: uuid.uuid1(node=2**48), "native", ValueError),
    "uuid1() getnode too wide": Case(lambda: uuid.uuid1(), "native", ValueError,
                                     getnode_gives(2**48)),
    "uuid1() getnode missing": Case(lambda: uuid.uuid1(), "native", RuntimeError,
                                    getnode_missing),
    "uuid1() getnode raises": Case(lambda: uuid.uuid1(), "stdlib", OSError, getnode_raises),
    "uuid1(node='x')": Case(lambda: uuid.uuid1(node="x"), "stdlib", TypeError),
    # --- uuid3 and uuid5
    **{f"{g.__name__}{name}": Case(lambda g=g, args=args: g(*args), path, raises)
       for g in (uuid.uuid3, uuid.uuid5)
       for name, args, path, raises in [
           ("(str)", (NAMESPACE, "example.org"), "native", None),
           ("(non-ASCII str)", (NAMESPACE, "bücher.example"), "native", None),
           ("(bytes)", (NAMESPACE, b"example.org"), "native", None),
           ("(bytearray)", (NAMESPACE, bytearray(b"example.org")), "stdlib", None),
           ("(mock namespace)", (CLAIMS, "example.org"), "stdlib", None),
           ("(lone surrogate)", (NAMESPACE, "a\ud800"), "stdlib", UnicodeEncodeError),
       ]},
    # --- uuid4, uuid6, uuid7, uuid8
    "uuid4()": Case(lambda: uuid.uuid4(), "native"),
    # More at once than korvane's free lists keep: some bodies and ints are
    # kept, the rest freed.
    "uuid4() batch": Case(lambda: [uuid.uuid4() for _ in range(300)], "native"),
    "uuid4(1)": Case(lambda: uuid.uuid4(1), "refused", TypeError),
    **if_stdlib_v6_to_v8({
        "uuid6()": Case(lambda: uuid.uuid6(), "native"),
        "uuid6(node, clock_seq)": Case(lambda: uuid.uuid6(1, 2), "native"),
        "uuid6(node=1.5)": Case(lambda: uuid.uuid6(node=1.5), "stdlib", TypeError),
        "uuid7()": Case(lambda: uuid.uuid7(), "native"),
        "uuid7(1)": Case(lambda: uuid.uuid7(1), "refused", TypeError),
        "uuid8()": Case(lambda: uuid.uuid8(), "native"),
        "uuid8(a, b, c)": Case(lambda: uuid.uuid8(1, 2, 3), "native"),
        "uuid8(a=2**100)": Case(lambda: uuid.uuid8(a=2**100), "native"),
        "uuid8(own &)": Case(lambda: uuid.uuid8(OwnAnd(1)), "stdlib"),
        "uuid8(a=1.5)": Case(lambda: uuid.uuid8(a=1.5), "stdlib", TypeError),
    }),
    # --- korvane's own functions
    "korvane.uuid6()": Case(lambda: korvane.uuid6(), "native"),
    "korvane.uuid6(node, clock_seq)": Case(lambda: korvane.uuid6(node=1, clock_seq=2), "native"),
    "korvane.uuid6(node='x')": Case(lambda: korvane.uuid6(node="x"), "native", TypeError),
    "korvane.uuid6(1, 2, 3)": Case(lambda: korvane.uuid6(1, 2, 3), "native", TypeError),
    "korvane.uuid7()": Case(lambda: korvane.uuid7(), "native"),
    "korvane.uuid7(1)": Case(lambda: korvane.uuid7(1), "native", TypeError),
    "korvane.uuid8()": Case(lambda: korvane.uuid8(), "native"),
    "korvane.uuid8(a, b, c)": Case(lambda: korvane.uuid8(1, 2, 3), "native"),
    "korvane.uuid8(1.5)": Case(lambda: korvane.uuid8(1.5), "native", TypeError),
    "installed()": Case(korvane.installed, "native"),
    "install() again": Case(korvane.install, "native"),
    "reseed_rng()": Case(korvane.reseed_rng, "native"),
    "reseed_rng() failing": Case(reseed_without_os_random, "native", OSError, needs_hooks),
}  # fmt: skip


# Cases each of whose calls may spend one of UUID's version tags, of which the
# interpreter grants a class about a thousand in a process: one measurement
# makes more calls than that, so each runs in a fresh interpreter, where the
# test process's class keeps its tags for the tests after it.
CHURN = {
    "uninstall(), install()": Case(lambda: (korvane.uninstall(), korvane.install()), "native"),
    # Each uninstall() frees the free lists that the batch filled. The counts
    # settle after a few thousand cycles, as in the case below.
    "uuid4() batch, uninstall(), install()": Case(
        lambda: ([uuid.uuid4() for _ in range(300)], korvane.uninstall(), korvane.install()),
        "native", warm_up=10_000),
    # Each cycle restores the rows the refused install() patched and patches
    # them again. Amid the test process's objects the counts it reads move
    # with the collector's rounds; alone they settle only after several
    # thousand cycles (a run of 60,000 on 3.13's debug build grew by nothing
    # after the first 10,000), and then still wobble by a few dozen, against
    # the RUNS in every round that one object left per cycle would add.
    "install() refusing a Mock": Case(lambda: (korvane.uninstall(), korvane.install()), "native",
                                      RuntimeError, mock_under_uuid4, warm_up=20_000,
                                      slack=RUNS // 2),
}


def settled(case):
    """The case's call with its expected error caught."""
    if case.raises is None:
        return case.call

    def call():
        try:
            case.call()
        except case.raises:
            pass

    return call


def repeat(call, times):
    for _ in itertools.repeat(None, times):
        call()


def growth_per_round(call):
    """How much the reference total and the allocated block count grow in each
    of ROUNDS rounds of RUNS calls, read with no cyclic garbage left over."""
    readings = []
    for round_number in range(ROUNDS + 1):
        if round_number:
            repeat(call, RUNS)
        gc.collect()
        readings.append((sys.gettotalrefcount(), sys.getallocatedblocks()))
    return [(refs - old_refs, blocks - old_blocks)
            for (old_refs, old_blocks), (refs, blocks) in itertools.pairwise(readings)]  # fmt: skip


def nothing():
    pass


@pytest.fixture(scope="module", autouse=True)
def frozen_heap():
    """Keeps the collections between readings short: what exists before the
    first case is moved out of the collector's sight."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


def assert_no_leak(case, probe, monkeypatch):
    """Runs case installed, as the test does, and fails if its calls grow the
    reference total or the block count."""
    if case.setup is not None:
        case.setup(monkeypatch)
    if case.raises is None:
        case.call()
    else:
        with pytest.raises(case.raises):
            case.call()
    call = settled(case)
    if case.path == "stdlib":
        probe.handed_on(call)
    else:
        probe.native(call)
    repeat(call, WARM_UP + case.warm_up)
    # The readings themselves leave objects behind; the empty call shows how many.
    baseline = growth_per_round(nothing)
    leaked = [(refs - base_refs, blocks - base_blocks)
              for (refs, blocks), (base_refs, base_blocks)
              in zip(growth_per_round(call), baseline)]  # fmt: skip
    # A leak grows the counts in every round; a cache settling late does not.
    assert not all(max(abs(refs), abs(blocks)) > case.slack for refs, blocks in leaked), (
        f"references and blocks gained per {RUNS} calls: {leaked}")


@pytest.mark.parametrize("case", CASES.values(), ids=CASES)
def test_calls_leave_no_reference_or_block_behind(installed, probe, monkeypatch, case):
    assert_no_leak(case, probe, monkeypatch)


@pytest.mark.parametrize("name", CHURN)
def test_install_cycles_leave_no_reference_or_block_behind(name):
    # Thousands of cycles spend UUID's version tags for good, and the counts
    # settle only away from the test process's objects: a fresh interpreter.
    run_python(f"""
        import gc, sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        import korvane, pytest
        import support, test_leaks
        korvane.install()
        gc.collect()
        gc.freeze()
        with support.NativeProbe() as probe, pytest.MonkeyPatch.context() as monkeypatch:
            test_leaks.assert_no_leak(test_leaks.CHURN[{name!r}], probe, monkeypatch)
    """)
