"""korvane._pure, the pure-Python module the package runs where the native one
is absent or refuses the interpreter. dev/test-pure runs this file on CPython
3.9-3.11, PyPy and a free-threaded 3.13, each with the pure-Python wheel
installed and without conftest.py, whose fixtures need the native module; in
the main suite it runs beside the native module and compares the two."""

import ast
import os
import pathlib
import random
import select
import threading
import time
import uuid
import warnings

import pytest

import korvane
import reference_generators
from korvane import _pure as pure
from support import Number, outcome, run_interleaved

native = korvane if korvane.NATIVE else None
needs_native = pytest.mark.skipif(native is None, reason="the native module does not run here")
needs_pure_package = pytest.mark.skipif(native is not None, reason="the native module runs here")

INVALID = ("raises", TypeError, "invalid uuid function arguments")
UUID7_REFUSAL = ("raises", TypeError, "uuid7() takes no arguments")
GREGORIAN_TO_UNIX = 0x01B21DD213814000


millisecond_of = reference_generators.millisecond_of
counter_of = reference_generators.counter_of


def timestamp_of_v6(u):
    return (u.int >> 80) << 12 | (u.int >> 64) & 0xFFF


def now_in_100ns():
    return time.time_ns() // 100 + GREGORIAN_TO_UNIX


class OwnAnd(int):
    """An int whose `&` Python's own masking calls and korvane must not bypass."""

    def __and__(self, other):
        return ~int(self) & other


class OwnInt(int):
    """An int subclass whose __int__ lies about its value."""

    def __int__(self):
        return 0


# --- the module's face -----------------------------------------------------------------


def stub_functions():
    """name: parameter names, from the package's type stubs."""
    stubs = pathlib.Path(korvane.__file__).with_name("__init__.pyi")
    tree = ast.parse(stubs.read_text())
    return {
        node.name: [argument.arg for argument in node.args.args]
        for node in tree.body
        if isinstance(node, ast.FunctionDef)
    }


def test_public_functions_are_the_native_modules_with_their_signatures():
    import inspect

    functions = stub_functions()
    assert set(functions) <= set(pure.__all__)
    for name, parameters in functions.items():
        signature = inspect.signature(getattr(pure, name))
        assert list(signature.parameters) == parameters, name
        assert all(p.default is None for p in signature.parameters.values()), name
    assert pure.NATIVE is False
    assert isinstance(pure.NATIVE_REASON, str) and pure.NATIVE_REASON
    # What the signature shows binds the same way as the function itself.
    assert inspect.unwrap(pure.uuid8)(1, 2, 3) == pure.uuid8(1, 2, 3)


@needs_pure_package
def test_the_package_runs_the_pure_module_and_says_why():
    assert korvane.NATIVE is False and korvane.NATIVE_REASON == pure.NATIVE_REASON
    assert pure.NATIVE_REASON.startswith("this installation has no native module")
    for name in stub_functions():
        assert getattr(korvane, name) is getattr(pure, name), name


def uuid_state():
    """Every object of the uuid module and of UUID's dictionary, with the code
    of those that have any."""

    def code_of(value):
        value = getattr(value, "fget", value)
        return getattr(value, "__code__", None)

    return {
        (owner, name): (value, code_of(value))
        for owner, namespace in (("uuid", vars(uuid)), ("UUID", vars(uuid.UUID)))
        for name, value in namespace.items()
    }


def test_install_and_uninstall_change_nothing_and_say_so(monkeypatch, capsys):
    monkeypatch.delenv("KORVANE_REQUIRE_NATIVE", raising=False)
    before = uuid_state()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for step in (pure.install, pure.install, pure.uninstall, pure.install):
            assert step() is None
            assert pure.installed() is False
            assert uuid_state() == before
        pure.uninstall()
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize(
    "setting, refused", [(None, False), ("", False), ("0", False), ("1", True)]
)
def test_require_native_makes_install_raise_the_reason(monkeypatch, setting, refused):
    if setting is None:
        monkeypatch.delenv("KORVANE_REQUIRE_NATIVE", raising=False)
    else:
        monkeypatch.setenv("KORVANE_REQUIRE_NATIVE", setting)
    # The package sets the reason after loading the module; install() reads it then.
    monkeypatch.setattr(pure, "NATIVE_REASON", "korvane: no native module for PyPy")
    refusal = ("raises", ImportError, "korvane: no native module for PyPy")
    assert outcome(pure.install) == (refusal if refused else ("value", None))
    assert pure.installed() is False


# --- layouts ---------------------------------------------------------------------------


def assert_plain_uuid(u, version):
    assert type(u) is uuid.UUID
    assert u.is_safe is uuid.SafeUUID.unknown
    assert (u.version, u.variant) == (version, uuid.RFC_4122)
    assert uuid.UUID(str(u)) == u


def test_uuid7_holds_the_millisecond_and_a_counter_rising_by_one_within_it():
    before = time.time_ns() // 1_000_000
    values = [pure.uuid7() for _ in range(5000)]
    after = time.time_ns() // 1_000_000
    for u in values[:3]:
        assert_plain_uuid(u, 7)
    reference_generators.assert_uuid7_sequence(values, before, after)
    assert len({u.int & 0xFFFF_FFFF for u in values}) > 4990


AHEAD_MS = 60_000


@pytest.mark.parametrize(
    "counter, millisecond_step, next_counter",
    [(5, 0, 6), (2**42 - 1, 1, None)],
    ids=["clock behind continues the counter", "counter overflow moves to the next millisecond"],
)
def test_uuid7_state_ahead_of_the_clock(monkeypatch, counter, millisecond_step, next_counter):
    ahead = time.time_ns() // 1_000_000 + AHEAD_MS
    monkeypatch.setattr(pure, "_position", (ahead, counter))
    u = pure.uuid7()
    assert millisecond_of(u) == ahead + millisecond_step
    if next_counter is None:
        assert counter_of(u) < 2**41
    else:
        assert counter_of(u) == next_counter
    assert pure.uuid7().int > u.int


def test_random_bits_come_from_os_urandom_and_reseed_drops_what_was_read(monkeypatch):
    pure.uuid7()
    monkeypatch.setattr(os, "urandom", lambda count: b"\xab" * count)
    # Bits read before reseed_rng() are still pooled; after it, the next read
    # is a new one.
    pure.reseed_rng()
    u = pure.uuid7()
    assert u.int & 0xFFFF_FFFF == 0xABAB_ABAB
    monkeypatch.undo()
    pure.reseed_rng()
    assert pure.uuid7().int & 0xFFFF_FFFF != 0xABAB_ABAB


@pytest.mark.parametrize(
    "node, clock_seq, placed",
    [
        (0x123456789ABC, 0x1234, (0x123456789ABC, 0x92, 0x34)),
        (0, 0x12345, (0, 0xA3, 0x45)),  # the clock sequence keeps its low 14 bits
        (0xFFFFFFFFFFFF, 0x3FFF, (0xFFFFFFFFFFFF, 0xBF, 0xFF)),
        (2**100 + 7, True, (7, 0x80, 0x01)),  # the node keeps its low 48 bits
        (Number(9), Number(3), (9, 0x80, 0x03)),
        (OwnInt(9), OwnInt(3), (9, 0x80, 0x03)),  # their values, not what __int__ says
    ],
)
def test_uuid6_places_node_and_clock_seq_as_given(node, clock_seq, placed):
    before = now_in_100ns()
    u = pure.uuid6(node=node, clock_seq=clock_seq)
    after = now_in_100ns()
    assert_plain_uuid(u, 6)
    assert (u.node, u.clock_seq_hi_variant, u.clock_seq_low) == placed
    # Later than every timestamp taken before with an explicit clock sequence,
    # which may be ahead of the clock by one tick per call.
    assert before <= timestamp_of_v6(u) <= after + 10


def test_uuid6_defaults_are_getnode_and_successive_clock_sequences():
    values = [pure.uuid6() for _ in range(3000)] + [pure.uuid6(None, None) for _ in range(3000)]
    assert {u.node for u in values} == {uuid.getnode()}
    steps = {(y.clock_seq - x.clock_seq) % 2**14 for x, y in zip(values, values[1:])}
    assert steps == {1}
    assert len(set(values)) == len(values)


def test_uuid6_with_explicit_clock_seq_takes_strictly_increasing_timestamps():
    before = now_in_100ns()
    stamps = [timestamp_of_v6(pure.uuid6(1, 1)) for _ in range(20000)]
    assert stamps[0] >= before
    assert all(a < b for a, b in zip(stamps, stamps[1:]))


def _getnode_raises():
    raise ValueError("no node")


def _getnode_recursion():
    raise RecursionError("too deep")


@pytest.mark.parametrize(
    "getnode, expected",
    [
        (lambda: 2**48 + 5, ("node", 5)),
        (lambda: -1, ("node", 0xFFFF_FFFF_FFFF)),
        (lambda: True, ("node", 1)),
        (_getnode_raises, INVALID),
        (lambda: "x", INVALID),
        (lambda: 1.5, INVALID),
        (_getnode_recursion, ("raises", RecursionError, "too deep")),
        (None, ("raises", RuntimeError, "korvane: uuid.getnode is missing")),
    ],
    ids=["49 bits", "negative", "bool", "raises", "str", "float", "recursion", "missing"],
)
def test_uuid6_takes_what_getnode_gives(monkeypatch, getnode, expected):
    if getnode is None:
        monkeypatch.delattr(uuid, "getnode")
    else:
        monkeypatch.setattr(uuid, "getnode", getnode)
    result = outcome(pure.uuid6)
    assert (("node", result[1].node) if result[0] == "value" else result) == expected
    if native is not None:
        result = outcome(native.uuid6)
        assert (("node", result[1].node) if result[0] == "value" else result) == expected


EXPLICIT_FIELDS = reference_generators.UUID8_EXPLICIT_FIELDS


@pytest.mark.parametrize("fields", EXPLICIT_FIELDS.values(), ids=EXPLICIT_FIELDS)
def test_uuid8_masks_given_fields_as_pythons_and(fields):
    a, b, c = fields
    expected = reference_generators.for_module(uuid).uuid8(*fields)
    assert pure.uuid8(*fields) == pure.uuid8(c=c, a=a, b=b) == expected
    assert_plain_uuid(pure.uuid8(*fields), 8)


DEFAULTED = reference_generators.UUID8_DEFAULTED


@pytest.mark.parametrize("args, kwargs", DEFAULTED.values(), ids=DEFAULTED)
def test_uuid8_defaults_follow_random_seed_like_the_standard_library(args, kwargs):
    # Equal values and an equal next draw show the same bit counts drawn in
    # the same order, a, b, c, as uuid.py does.
    def draw(generate):
        random.seed(1234)
        return generate(*args, **kwargs), random.getrandbits(64)

    expected = draw(reference_generators.for_module(uuid).uuid8)
    assert draw(pure.uuid8) == expected
    if native is not None:
        assert draw(native.uuid8) == expected




@pytest.mark.parametrize(
    "break_random",
    reference_generators.BROKEN_RANDOM.values(),
    ids=reference_generators.BROKEN_RANDOM,
)
def test_uuid8_default_failures_propagate(monkeypatch, break_random):
    break_random(monkeypatch)
    expected = outcome(lambda: reference_generators.for_module(uuid).uuid8(1))
    assert expected[0] == "raises"
    assert outcome(lambda: pure.uuid8(1)) == expected
    assert pure.uuid8(1, 2, 3) == uuid.UUID("00000000-0001-8002-8000-000000000003")


REFUSED = {
    "uuid7(1)": (lambda m: m.uuid7(1), UUID7_REFUSAL),
    "uuid7(x=1)": (lambda m: m.uuid7(x=1), UUID7_REFUSAL),
    "uuid7(None)": (lambda m: m.uuid7(None), UUID7_REFUSAL),
    "uuid8(1.5)": (lambda m: m.uuid8(1.5), INVALID),
    "uuid8(c='x')": (lambda m: m.uuid8(c="x"), INVALID),
    "uuid8(d=1)": (lambda m: m.uuid8(d=1), INVALID),
    "uuid8(1, 2, 3, 4)": (lambda m: m.uuid8(1, 2, 3, 4), INVALID),
    "uuid8(1, a=2)": (lambda m: m.uuid8(1, a=2), INVALID),
    "uuid8(None, a=2)": (lambda m: m.uuid8(None, a=2), INVALID),
    "uuid8 own &": (lambda m: m.uuid8(OwnAnd(1), 2, 3), INVALID),
    "uuid6(1, 2, 3)": (lambda m: m.uuid6(1, 2, 3), INVALID),
    "uuid6(nodes=1)": (lambda m: m.uuid6(nodes=1), INVALID),
    "uuid6(1, node=1)": (lambda m: m.uuid6(1, node=1), INVALID),
    "uuid6(node='x')": (lambda m: m.uuid6(node="x"), INVALID),
    "uuid6(node=-1)": (lambda m: m.uuid6(node=-1), INVALID),
    "uuid6(node=2**128)": (lambda m: m.uuid6(node=2**128), INVALID),
    "uuid6(node=1.5)": (lambda m: m.uuid6(node=1.5), INVALID),
    "uuid6(clock_seq='x')": (lambda m: m.uuid6(clock_seq="x"), INVALID),
    "uuid6(clock_seq=-1)": (lambda m: m.uuid6(clock_seq=-1), INVALID),
}


@pytest.mark.parametrize("call, expected", REFUSED.values(), ids=REFUSED)
def test_calls_the_native_module_refuses_are_refused_alike(call, expected):
    assert outcome(lambda: call(pure)) == expected
    if native is not None:
        assert outcome(lambda: call(native)) == expected


def test_refused_uuid8_call_draws_no_default():
    random.seed(5)
    expected = random.getrandbits(64)
    random.seed(5)
    assert outcome(lambda: pure.uuid8(None, None, 1.5)) == INVALID
    assert random.getrandbits(64) == expected


def test_bad_clock_seq_is_refused_before_getnode_runs(monkeypatch):
    calls = []
    monkeypatch.setattr(uuid, "getnode", lambda: calls.append(1) or 1)
    assert outcome(lambda: pure.uuid6(clock_seq="x")) == INVALID
    assert calls == []


@needs_native
@pytest.mark.parametrize(
    "node, clock_seq", [(0x123456789ABC, 0x1234), (2**100 + 7, 2**20 + 5), (Number(3), True)]
)
def test_uuid6_fields_equal_the_native_modules(node, clock_seq):
    def fields(u):
        return u.version, u.variant, u.node, u.clock_seq, type(u), u.is_safe

    assert fields(pure.uuid6(node, clock_seq)) == fields(native.uuid6(node, clock_seq))
    assert fields(pure.uuid6(node))[:3] == fields(native.uuid6(node))[:3]


@needs_native
def test_uuid7_layout_equals_the_native_modules():
    def shape(u):
        return u.version, u.variant, type(u), u.is_safe, counter_of(u) < 2**42

    assert shape(pure.uuid7()) == shape(native.uuid7())
    # One clock: values of both made in one millisecond carry it alike.
    for _ in range(100):
        before = time.time_ns() // 1_000_000
        pair = pure.uuid7(), native.uuid7()
        if time.time_ns() // 1_000_000 == before:
            assert millisecond_of(pair[0]) == millisecond_of(pair[1]) == before
            break


# --- threads ---------------------------------------------------------------------------


def test_uuid7_increases_across_threads():
    """Each call is recorded with clock readings taken just before it starts
    and just after it returns. Whenever one call returned before another
    started, in whatever threads, its value must be the smaller: a check that
    the generator's order is the order of time, which no order of appending
    to a shared list could show (a thread may be switched out between making
    a value and recording it, and recording under a lock would keep the
    generator's own race from happening)."""
    threads_count, per_thread = 8, 20_000
    clock = time.perf_counter_ns
    start = threading.Barrier(threads_count)
    records = [None] * threads_count

    def generate(index):
        own = []
        record = own.append
        uuid7 = pure.uuid7
        start.wait()
        for _ in range(per_thread):
            began = clock()
            value = uuid7().int
            record((value, began, clock()))
        records[index] = own

    run_interleaved(generate, threads_count)

    assert None not in records, "a thread failed"
    for own in records:
        assert all(x[0] < y[0] for x, y in zip(own, own[1:]))
    ordered = sorted(record for own in records for record in own)
    assert len({value for value, _, _ in ordered}) == threads_count * per_thread
    # In the order of values, each call must have started no later than the
    # earliest return among all calls with larger values.
    earliest_later_end = float("inf")
    out_of_order = 0
    for value, began, ended in reversed(ordered):
        if began > earliest_later_end:
            out_of_order += 1
        earliest_later_end = min(earliest_later_end, ended)
    assert out_of_order == 0


# --- fork ------------------------------------------------------------------------------

fork_only = pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork() here")


def in_child(work, timeout=30):
    """The text work() returns, run in a forked child, or None if the child
    did not finish in time (then killed)."""
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        # Forking with threads running is what the deadlock test sets up.
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.write(write_end, work().encode())
        finally:
            os._exit(0)
    os.close(write_end)
    chunks = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([read_end], [], [], 0.1)
        if ready:
            chunk = os.read(read_end, 1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        os.close(read_end)
        return None
    os.waitpid(pid, 0)
    os.close(read_end)
    return b"".join(chunks).decode()


@fork_only
def test_forked_child_never_repeats_its_parents_values(monkeypatch):
    # A millisecond ahead of the clock, which parent and child would both go
    # on counting in if the child kept the parent's state: a fork takes longer
    # than a millisecond, after which the clock alone would part them.
    ahead = time.time_ns() // 1_000_000 + AHEAD_MS
    monkeypatch.setattr(pure, "_position", (ahead, 0))
    count = 2000
    before = [pure.uuid7().int for _ in range(10)]
    clock_seq_before = pure.uuid6().clock_seq
    child_text = in_child(
        lambda: repr(([pure.uuid7().int for _ in range(count)], pure.uuid6().clock_seq))
    )
    parent = [pure.uuid7().int for _ in range(count)]
    parent_clock_seq = pure.uuid6().clock_seq
    child, child_clock_seq = ast.literal_eval(child_text)
    for side in (parent, child):
        assert all(x < y for x, y in zip(side, side[1:]))
        assert side[0] > before[-1]
    # The child shares no millisecond and counter with the parent, which it
    # would if it went on from the parent's state, and draws other random
    # bits, which it would not if it went on from the parent's pool.
    assert not {v >> 32 for v in parent} & {v >> 32 for v in child}
    assert not {v & 0xFFFF_FFFF for v in parent[:20]} & {v & 0xFFFF_FFFF for v in child[:20]}
    # The parent's clock sequence goes on by one; the child's starts anew.
    assert parent_clock_seq == (clock_seq_before + 1) % 2**14
    assert child_clock_seq != parent_clock_seq


@fork_only
def test_call_nested_inside_a_call_in_the_same_thread_is_refused():
    # Code that runs in the middle of a call, in its thread (a signal handler,
    # a finalizer), stands here in os.urandom. A child process holds it, since
    # a lock that deadlocks would stop every later test too.
    def work():
        def urandom(count):
            for nested in (pure.uuid7, lambda: pure.uuid6(1, 1)):
                try:
                    nested()
                except RuntimeError as error:
                    refusals.append(str(error))
            return b"\x01" * count

        refusals = []
        first = pure.uuid7()
        pure.reseed_rng()
        os.urandom = urandom
        second = pure.uuid7()
        os.urandom = real_urandom
        return repr((refusals, first.int < second.int < pure.uuid7().int))

    real_urandom = os.urandom
    result = in_child(work, timeout=10)
    assert result is not None, "deadlocked"
    assert ast.literal_eval(result) == ([pure.REENTERED] * 2, True)


@fork_only
def test_forked_child_is_not_stopped_by_a_lock_held_at_the_fork():
    held, release = threading.Event(), threading.Event()

    def hold():
        with pure._lock:
            held.set()
            release.wait()

    holder = threading.Thread(target=hold)
    holder.start()
    held.wait()
    try:
        result = in_child(lambda: f"{pure.uuid7().version} {pure.uuid6(1, 1).version}", timeout=10)
    finally:
        release.set()
        holder.join()
    assert result == "7 6"
