"""Version 1 and 6 UUIDs: uuid.uuid1(), uuid.uuid6() and korvane.uuid6(), their
node resolution, clock sequences and timestamps."""

import itertools
import threading
import time
import uuid

import pytest

import korvane
from support import (
    OWN_REFUSALS,
    STDLIB_HAS_V6_TO_V8,
    CountingGetnode,
    assert_sites_warmed_while_installed_follow,
    if_stdlib_v6_to_v8,
    newest_generator,
    outcome,
    run_python,
    stdlib_outcome,
    stdlib_outcomes,
    warm,
)

UNIX_TO_GREGORIAN = 0x01B21DD213814000
NODE_OUT_OF_RANGE = "field 6 out of range (need a 48-bit value)"
GETNODE_MISSING = "korvane: uuid.getnode is missing"
INVALID_ARGUMENTS = OWN_REFUSALS["uuid6"]


def timestamp_of(u):
    """The 60-bit timestamp, read from the layout of the UUID's version."""
    value = u.int
    if u.version == 6:
        return (value >> 80) << 12 | (value >> 64) & 0xFFF
    return ((value >> 64) & 0xFFF) << 48 | ((value >> 80) & 0xFFFF) << 32 | value >> 96


def clock_seq_of(u):
    return (u.int >> 48) & 0x3FFF


def now():
    return time.time_ns() // 100 + UNIX_TO_GREGORIAN


@pytest.fixture
def node_not_cached():
    """Rebinding uuid.getnode drops the cached node, even when it is put back."""
    original = uuid.getnode
    uuid.getnode = lambda: 0
    uuid.getnode = original


# --- values --------------------------------------------------------------------

# (call, version, node or None for uuid.getnode()'s)
NATIVE_CALLS = {
    "uuid1()": (lambda: uuid.uuid1(), 1, None),
    "uuid1(None, None)": (lambda: uuid.uuid1(None, None), 1, None),
    "uuid1(clock_seq=5)": (lambda: uuid.uuid1(clock_seq=5), 1, None),
    "uuid1(0x1234)": (lambda: uuid.uuid1(0x1234), 1, 0x1234),
    "uuid1(node=True)": (lambda: uuid.uuid1(node=True), 1, 1),
    **if_stdlib_v6_to_v8({
        "uuid6()": (lambda: uuid.uuid6(), 6, None),
        "uuid6(clock_seq=5)": (lambda: uuid.uuid6(clock_seq=5), 6, None),
        "uuid6(node=0, clock_seq=None)": (lambda: uuid.uuid6(node=0, clock_seq=None), 6, 0),
        "uuid6(clock_seq=5, node=2**48-1)": (lambda: uuid.uuid6(clock_seq=5, node=2**48 - 1), 6,
                                             2**48 - 1),
    }),
    "korvane.uuid6()": (lambda: korvane.uuid6(), 6, None),
    "korvane.uuid6(7, clock_seq=9)": (lambda: korvane.uuid6(7, clock_seq=9), 6, 7),
}  # fmt: skip


@pytest.mark.parametrize("call, version, node", NATIVE_CALLS.values(), ids=NATIVE_CALLS)
def test_common_shapes_are_settled_natively_once_the_node_is_cached(
    installed, no_time_safe, node_not_cached, probe, call, version, node
):
    # The first call without a node asks uuid.getnode; from then on it is cached.
    _, started = probe.python_calls(newest_generator("uuid6"))
    assert "getnode" in started
    before = now()
    u = probe.native(call)
    after = now()
    assert type(u) is uuid.UUID and u.is_safe is uuid.SafeUUID.unknown
    assert (u.version, u.variant) == (version, uuid.RFC_4122)
    assert u.node == (uuid.getnode() if node is None else node)
    # Explicit clock sequences may run a few ticks ahead of the clock.
    assert before <= timestamp_of(u) <= after + 10**5


def test_call_sites_warmed_before_install_reach_the_native_code(no_time_safe, probe):
    sites = [
        warm(lambda: uuid.uuid1()),
        warm(lambda: uuid.uuid1(clock_seq=5)),
    ]
    if STDLIB_HAS_V6_TO_V8:
        sites += [warm(lambda: uuid.uuid6()), warm(lambda: uuid.uuid6(node=1, clock_seq=2))]
    korvane.install()
    try:
        sites[0]()  # caches the node
        for site in sites:
            probe.native(site)
    finally:
        korvane.uninstall()
    for site in sites:
        probe.handed_on(site)
    assert_sites_warmed_while_installed_follow(probe, *sites)


GENERATORS = {
    "uuid1": lambda **kw: uuid.uuid1(**kw),
    **if_stdlib_v6_to_v8({"uuid6": lambda **kw: uuid.uuid6(**kw)}),
    "korvane.uuid6": lambda **kw: korvane.uuid6(**kw),
}
# The functions that make version 6 values where the running version has them.
UUID6_GENERATORS = {name: GENERATORS[name] for name in GENERATORS if name != "uuid1"}


@pytest.mark.parametrize("generate", GENERATORS.values(), ids=GENERATORS)
@pytest.mark.parametrize(
    "node, clock_seq, fields",
    [
        (0x123456789ABC, 0x1234, (0x92, 0x34)),
        (0, 0x12345, (0xA3, 0x45)),  # the clock sequence keeps its low 14 bits
        (0xFFFFFFFFFFFF, 0x3FFF, (0xBF, 0xFF)),
    ],
)
def test_explicit_node_and_clock_seq_are_placed_as_given(
    installed, generate, node, clock_seq, fields
):
    u = generate(node=node, clock_seq=clock_seq)
    assert u.node == node
    assert (u.clock_seq_hi_variant, u.clock_seq_low) == fields


def test_version_6_values_sort_by_timestamp(installed):
    values = [generate() for generate in UUID6_GENERATORS.values() for _ in range(500)]
    stamps = [timestamp_of(u) for u in sorted(values)]
    assert stamps == sorted(stamps)
    assert len(set(values)) == len(values)


def test_clock_sequence_rises_by_one_across_both_versions(installed, no_time_safe):
    # Before 3.14 only korvane's own uuid6() makes version 6 values.
    uuid6 = newest_generator("uuid6")
    calls = [
        uuid6,
        lambda: uuid.uuid1(node=1),
        korvane.uuid6,
        uuid.uuid1,
        lambda: uuid6(node=None, clock_seq=None),
    ]
    sequences = [clock_seq_of(calls[i % len(calls)]()) for i in range(3 * 2**14 // 2)]
    steps = {(b - a) % 2**14 for a, b in zip(sequences, sequences[1:])}
    assert steps == {1}


def test_explicit_clock_seq_timestamps_strictly_increase_across_versions(installed):
    # Called from map() the calls come faster than the clock's 100-ns ticks.
    values = []
    before = now()
    for _ in range(10):
        for generate in (uuid.uuid1, newest_generator("uuid6"), korvane.uuid6):
            values.extend(map(generate, itertools.repeat(1, 2000), itertools.repeat(1, 2000)))
    stamps = [timestamp_of(u) for u in values]
    assert stamps[0] >= before
    assert all(a < b for a, b in zip(stamps, stamps[1:]))


@pytest.mark.parametrize("time_safe", ["platform generator", "korvane's"])
def test_threads_generating_uuid1_at_once_never_collide(installed, monkeypatch, time_safe):
    if time_safe == "korvane's":
        monkeypatch.setattr(uuid, "_generate_time_safe", None)
    elif uuid._generate_time_safe is None:
        pytest.skip("no platform generator")
    threads, per_thread = 8, 20000
    barrier = threading.Barrier(threads)
    results = [None] * threads

    def work(index):
        barrier.wait()
        results[index] = [uuid.uuid1() for _ in range(per_thread)]

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert len({u for batch in results for u in batch}) == threads * per_thread


def test_korvane_uuid6_works_without_install(fresh_load):
    # korvane.uuid6() loads what it needs by itself.
    u = korvane.uuid6()
    assert type(u) is uuid.UUID and (u.version, u.variant) == (6, uuid.RFC_4122), u
    assert u.node == uuid.getnode()
    assert korvane.uuid6.__doc__ == "Generate a version 6 UUID."
    assert not korvane.installed()


# --- uuid._generate_time_safe ----------------------------------------------------

RAW = bytes.fromhex("00112233445566778899aabbccddeeff")  # neither version 1 nor RFC variant
RAW_NEXT = bytes.fromhex("00112234445566778899aabbccddeeff")
PRIMER = bytes.fromhex("ff" * 16)


@pytest.mark.parametrize(
    "flag, is_safe",
    [
        (0, uuid.SafeUUID.safe),
        (False, uuid.SafeUUID.safe),
        (-1, uuid.SafeUUID.unsafe),
        (None, uuid.SafeUUID.unknown),
        (3, uuid.SafeUUID.unknown),
        (2**70, uuid.SafeUUID.unknown),
    ],
)
def test_uuid1_takes_the_platform_generators_bytes(installed, monkeypatch, probe, flag, is_safe):
    calls = []

    def generate_time_safe():
        calls.append(None)
        return RAW[:-1] + bytes([len(calls)]), flag  # a clock moves on

    monkeypatch.setattr(uuid, "_generate_time_safe", generate_time_safe)
    # With no node known yet, getnode() of 3.12 and 3.13.0 asks the platform
    # generator for one; a known node keeps the count to uuid1's own calls.
    monkeypatch.setattr(uuid, "_node", 0x0123456789AB)
    shapes = [uuid.uuid1, lambda: uuid.uuid1(None), lambda: uuid.uuid1(node=None, clock_seq=None)]
    for call in shapes:
        u = probe.native(call)
        assert type(u) is uuid.UUID and u.is_safe is is_safe
        assert u.bytes == RAW[:-1] + bytes([len(calls)])
    _, expected = stdlib_outcome(uuid.uuid1)
    assert expected.bytes == RAW[:-1] + bytes([len(calls)]) and expected.is_safe is u.is_safe
    # Given a node or a clock sequence, uuid1 does not use it.
    uuid.uuid1(clock_seq=0)
    uuid.uuid1(node=1)
    assert len(calls) == 4


@pytest.mark.parametrize(
    "given, made",
    [
        # libuuid numbers a microsecond's UUIDs 0 to 10 in 100-ns ticks, the
        # eleventh taking the next one's first: called that fast, it repeats
        # itself once.
        ([RAW, RAW, RAW_NEXT], [RAW, RAW_NEXT]),
        # A generator that gives nothing else is taken at its word.
        ([RAW, RAW, RAW, RAW], [RAW, RAW]),
        ([RAW, RAW_NEXT, RAW, RAW_NEXT], [RAW, RAW_NEXT, RAW]),
    ],
)
def test_uuid1_asks_again_for_a_repeat_of_its_threads_last_platform_value(
    installed, monkeypatch, given, made
):
    values = iter([PRIMER, *given])
    monkeypatch.setattr(uuid, "_generate_time_safe", lambda: (next(values), 0))
    monkeypatch.setattr(uuid, "_node", 0x0123456789AB)
    uuid.uuid1()  # this thread's last value, whatever tests before left
    uuid.uuid1(clock_seq=0)  # not the platform's: leaves the last value as it was
    made_here = [uuid.uuid1().bytes for _ in made]
    assert made_here == made


def test_uuid1_repeats_of_a_platform_generator_stay_in_their_thread(installed, monkeypatch):
    # Each thread of libuuid keeps a clock of its own: another thread's last
    # value is no repeat.
    monkeypatch.setattr(uuid, "_generate_time_safe", lambda: (RAW, 0))
    monkeypatch.setattr(uuid, "_node", 0x0123456789AB)
    first = uuid.uuid1()
    seen = []
    thread = threading.Thread(target=lambda: seen.append(uuid.uuid1()))
    thread.start()
    thread.join()
    assert first.bytes == seen[0].bytes == RAW


class Boom(Exception):
    pass


def _raise():
    raise Boom("no time today")


@pytest.mark.parametrize(
    "generate_time_safe",
    [
        _raise,
        lambda: None,
        lambda: (RAW,),
        lambda: (RAW, 0, 0),
        lambda: (RAW[:15], 0),
        lambda: ("x" * 16, 0),
        lambda: [RAW, -1],
        lambda: (bytearray(RAW), 0),
    ],
    ids=["raises", "None", "1-tuple", "3-tuple", "15 bytes", "str", "list", "bytearray"],
)
def test_unusual_platform_generator_results_give_the_standard_outcome(
    installed, monkeypatch, generate_time_safe
):
    monkeypatch.setattr(uuid, "_generate_time_safe", generate_time_safe)
    got, expected = outcome(uuid.uuid1), stdlib_outcome(uuid.uuid1)
    assert got == expected
    if got[0] == "value":
        assert got[1].is_safe is expected[1].is_safe


# --- node resolution ---------------------------------------------------------------

NODELESS_CALLS = {
    "uuid1()": lambda: uuid.uuid1(),
    "uuid1(clock_seq=0)": lambda: uuid.uuid1(clock_seq=0),
    **if_stdlib_v6_to_v8({"uuid6()": lambda: uuid.uuid6()}),
    "korvane.uuid6()": lambda: korvane.uuid6(),
}


def test_replaced_getnode_gives_the_node_on_every_call(
    installed, no_time_safe, monkeypatch, probe
):
    original = uuid.getnode
    fixed_node = CountingGetnode(0x0123456789AB)
    monkeypatch.setattr(uuid, "getnode", fixed_node)
    for call in NODELESS_CALLS.values():
        assert call().node == 0x0123456789AB
        assert call().node == 0x0123456789AB
    assert fixed_node.calls == 2 * len(NODELESS_CALLS)

    # Only the very original function brings node caching back.
    monkeypatch.setattr(uuid, "getnode", original)
    for call in NODELESS_CALLS.values():
        assert call().node == uuid.getnode()
    nodes, started = probe.python_calls(lambda: [call().node for call in NODELESS_CALLS.values()])
    assert nodes == [uuid.getnode()] * len(NODELESS_CALLS) and "getnode" not in started


def test_getnode_agreeing_with_uuid__node_is_asked_once(installed, no_time_safe, monkeypatch):
    stand_in = CountingGetnode(0x0A0B0C0D0E0F)
    monkeypatch.setattr(uuid, "getnode", stand_in)
    monkeypatch.setattr(uuid, "_node", 0x0A0B0C0D0E0F)
    for call in NODELESS_CALLS.values():
        assert call().node == 0x0A0B0C0D0E0F
    assert stand_in.calls == 1

    # A change of _node drops the cached node, not the trust: the stand-in,
    # which no longer agrees, is asked once more and its node cached again.
    monkeypatch.setattr(uuid, "_node", 0x0A0B0C0D0E0E)
    uuid6 = newest_generator("uuid6")
    assert uuid6().node == 0x0A0B0C0D0E0F
    assert uuid6().node == 0x0A0B0C0D0E0F
    assert stand_in.calls == 2


def test_getnode_rebound_while_it_runs_is_not_cached(installed, no_time_safe, monkeypatch):
    def later():
        return 0x222222222222

    def stand_in():
        uuid.getnode = later
        return 0x111111111111

    monkeypatch.setattr(uuid, "_node", 0x111111111111)
    monkeypatch.setattr(uuid, "getnode", stand_in)
    uuid6 = newest_generator("uuid6")
    assert uuid6().node == 0x111111111111
    assert uuid6().node == 0x222222222222


def test_node_follows_changes_of_uuid__node(installed, no_time_safe, monkeypatch):
    for node in (0x112233445566, 0x665544332211):
        monkeypatch.setattr(uuid, "_node", node)
        for call in NODELESS_CALLS.values():
            assert call().node == node


@pytest.mark.parametrize(
    "result, node",
    [(2**48 + 5, 5), (-1, 0xFFFFFFFFFFFF), (2**100 + 7, 7)],
    ids=["49 bits", "negative", "101 bits"],
)
def test_getnode_results_outside_48_bits(installed, no_time_safe, monkeypatch, result, node):
    # uuid6 keeps the low 48 bits, as uuid.py does; uuid1 passes the node
    # through the fields check, which refuses it.
    monkeypatch.setattr(uuid, "getnode", lambda: result)
    expected = stdlib_outcomes(
        {name: call for name, call in NODELESS_CALLS.items() if name.startswith("uuid1")}
    )
    for name, call in NODELESS_CALLS.items():
        if name.startswith("uuid1"):
            assert outcome(call) == expected[name] == (
                "raises", ValueError, NODE_OUT_OF_RANGE)  # fmt: skip
        else:
            assert call().node == node


def test_forked_child_takes_clock_sequences_of_its_own():
    # Parent and child with the same node, in the same clock tick, would make
    # the same UUIDs if they walked the same sequence. A child forked from the
    # test process that failed would go on running the session: a fresh
    # interpreter.
    result = run_python("""
        import os, sys, uuid, korvane
        korvane.install()
        uuid._generate_time_safe = None
        uuid.uuid1(); (uuid if sys.version_info >= (3, 14) else korvane).uuid6()
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.write(write, ",".join(str(uuid.uuid1().clock_seq) for _ in range(2)).encode())
            os._exit(0)
        os.waitpid(pid, 0)
        child = [int(x) for x in os.read(read, 1000).decode().split(",")]
        parent = [uuid.uuid1().clock_seq for _ in range(2)]
        assert not set(child) & set(parent), (child, parent)
        print("ok")
    """)
    assert result.stdout.strip() == "ok"


def _getnode_raises():
    raise Boom("no node")


@pytest.mark.parametrize(
    "getnode",
    [_getnode_raises, lambda: "x", lambda: 1.5, lambda: None],
    ids=["raises", "str", "float", "None"],
)
def test_unusable_getnode_gives_the_standard_outcome(installed, no_time_safe, monkeypatch, getnode):
    monkeypatch.setattr(uuid, "getnode", getnode)
    expected = stdlib_outcomes(
        {name: call for name, call in NODELESS_CALLS.items() if not name.startswith("korvane")}
    )
    for name, call in NODELESS_CALLS.items():
        if name.startswith("korvane"):
            assert outcome(call) == ("raises", TypeError, INVALID_ARGUMENTS)
        else:
            assert outcome(call) == expected[name], name


class CollidingKey:
    """A key of uuid's dictionary that shares the hash of "getnode" and sits
    before it, so that every lookup of uuid.getnode compares with it; the
    comparison numbered `raise_at` raises KeyboardInterrupt."""

    def __init__(self):
        self.comparisons = 0
        self.raise_at = None

    def __hash__(self):
        return hash("getnode")

    def __eq__(self, other):
        self.comparisons += 1
        if self.comparisons == self.raise_at:
            raise KeyboardInterrupt
        return False


def test_an_interrupt_while_the_node_is_looked_for_reaches_the_caller(
    installed, no_time_safe, monkeypatch
):
    # A getnode that korvane does not trust is asked, and checked to be still
    # bound, at every call: each lookup of it meets the key.
    monkeypatch.setattr(uuid, "getnode", lambda: 0x123456789ABC)
    key = CollidingKey()
    getnode = uuid.__dict__.pop("getnode")
    uuid.__dict__[key] = None
    uuid.__dict__["getnode"] = getnode
    try:
        for name, call in NODELESS_CALLS.items():
            key.comparisons, key.raise_at = 0, None
            call()
            comparisons = key.comparisons
            assert comparisons >= 2, name
            for raise_at in range(1, comparisons + 1):
                key.comparisons, key.raise_at = 0, raise_at
                with pytest.raises(KeyboardInterrupt):
                    call()
    finally:
        del uuid.__dict__[key]


def test_missing_getnode_is_reported(installed, no_time_safe, monkeypatch):
    monkeypatch.delattr(uuid, "getnode")
    for name, call in NODELESS_CALLS.items():
        assert outcome(call) == ("raises", RuntimeError, GETNODE_MISSING), name


# --- arguments ---------------------------------------------------------------------


@pytest.mark.parametrize("node", [2**48, 2**100, 2**128 - 1], ids=hex)
def test_wide_nodes_are_refused_by_uuid1_and_truncated_by_uuid6(installed, node):
    # uuid1 checks its fields; uuid6 keeps the low 48 bits, as uuid.py does.
    for clock_seq in (None, 1):
        assert outcome(lambda: uuid.uuid1(node=node, clock_seq=clock_seq)) == (
            "raises", ValueError, NODE_OUT_OF_RANGE)  # fmt: skip
        for generate in UUID6_GENERATORS.values():
            assert generate(node=node, clock_seq=clock_seq).node == node & 0xFFFF_FFFF_FFFF
    if STDLIB_HAS_V6_TO_V8:
        assert stdlib_outcome(lambda: uuid.uuid6(node=node).node) == (
            "value", node & 0xFFFF_FFFF_FFFF)  # fmt: skip


def comparable(result):
    """An outcome without the parts that differ from call to call."""
    if result[0] == "value":
        u = result[1]
        return ("value", u.version, u.node, u.clock_seq)
    return result


HANDED_ON = {
    "uuid1(1, 2, 3)": lambda: uuid.uuid1(1, 2, 3),
    "uuid1(1, node=1)": lambda: uuid.uuid1(1, node=1),
    "uuid1(None, node=1)": lambda: uuid.uuid1(None, node=1),
    "uuid1(node='x')": lambda: uuid.uuid1(node="x"),
    "uuid1(node=-1)": lambda: uuid.uuid1(node=-1),
    "uuid1(clock_seq='x')": lambda: uuid.uuid1(clock_seq="x"),
    "uuid1(node=1, clock_seq=-1)": lambda: uuid.uuid1(node=1, clock_seq=-1),
    **if_stdlib_v6_to_v8({
        "uuid6(nodes=1)": lambda: uuid.uuid6(nodes=1),
        "uuid6(node=1, clock_seq=2, x=3)": lambda: uuid.uuid6(node=1, clock_seq=2, x=3),
        "uuid6(node=1.5)": lambda: uuid.uuid6(node=1.5),
        "uuid6(node=-1, clock_seq=1)": lambda: uuid.uuid6(node=-1, clock_seq=1),
        "uuid6(node=2**128+1, clock_seq=1)": lambda: uuid.uuid6(node=2**128 + 1, clock_seq=1),
        "uuid6(clock_seq=1.5)": lambda: uuid.uuid6(clock_seq=1.5),
        "uuid6(node=1, clock_seq=2**128+3)": lambda: uuid.uuid6(node=1, clock_seq=2**128 + 3),
    }),
    # uuid.py looks at the clock sequence first.
    "uuid1(node=2**48, clock_seq='x')": lambda: uuid.uuid1(node=2**48, clock_seq="x"),
}


@pytest.mark.parametrize("call", HANDED_ON.values(), ids=HANDED_ON)
def test_other_shapes_give_the_standard_outcome(installed, no_time_safe, call):
    assert comparable(outcome(call)) == comparable(stdlib_outcome(call))


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1, 2, 3), {}),
        ((), {"nodes": 1}),
        ((1,), {"node": 1}),
        ((), {"node": "x"}),
        ((), {"node": -1}),
        ((), {"node": 2**128}),
        ((), {"clock_seq": "x"}),
        ((), {"clock_seq": -1}),
    ],
    ids=["3 positional", "nodes=", "node twice", "str node", "negative node", "129-bit node",
         "str clock_seq", "negative clock_seq"],
)  # fmt: skip
def test_korvane_uuid6_refuses_what_it_cannot_settle(args, kwargs):
    assert outcome(lambda: korvane.uuid6(*args, **kwargs)) == (
        "raises", TypeError, INVALID_ARGUMENTS)  # fmt: skip
