"""uuid4(), uuid7() and uuid8(): the patched functions and korvane's own
uuid7() and uuid8()."""

import ast
import random
import threading
import time
import uuid

import pytest

import korvane
import reference_generators
from support import (
    OWN_REFUSALS,
    STDLIB_HAS_V6_TO_V8,
    Number,
    assert_warm_sites_follow,
    if_stdlib_v6_to_v8,
    newest_generator,
    outcome,
    run_interleaved,
    run_python,
    stdlib_outcome,
)


def reference_uuid8_outcome(*args, **kwargs):
    """What uuid.uuid8(*args, **kwargs) gives on this version: the standard
    library's where it has uuid8(), else 3.14's, which korvane.uuid8() makes
    on every version. Where both exist they must agree."""
    state = random.getstate()
    reference = outcome(lambda: reference_generators.for_module(uuid).uuid8(*args, **kwargs))
    if not STDLIB_HAS_V6_TO_V8:
        return reference
    random.setstate(state)
    expected = stdlib_outcome(lambda: uuid.uuid8(*args, **kwargs))
    assert reference == expected
    return expected


millisecond_of = reference_generators.millisecond_of
counter_of = reference_generators.counter_of


def tail_of(u):
    return u.int & 0xFFFF_FFFF


class OwnAnd(int):
    """An int whose `&` Python's own masking calls and korvane must not bypass."""

    def __and__(self, other):
        return ~int(self) & other


# --- results and native paths --------------------------------------------------------

GENERATED = {
    "uuid4()": (lambda: uuid.uuid4(), 4),
    **if_stdlib_v6_to_v8({
        "uuid7()": (lambda: uuid.uuid7(), 7),
        "uuid8()": (lambda: uuid.uuid8(), 8),
        "uuid8(a, b, c)": (lambda: uuid.uuid8(1, 2, 3), 8),
        "uuid8(c=, a=)": (lambda: uuid.uuid8(c=3, a=1), 8),
        "uuid8(None, b=)": (lambda: uuid.uuid8(None, b=2), 8),
    }),
    "korvane.uuid7()": (lambda: korvane.uuid7(), 7),
    "korvane.uuid8()": (lambda: korvane.uuid8(), 8),
    "korvane.uuid8(a, c=)": (lambda: korvane.uuid8(1, c=3), 8),
}


@pytest.mark.parametrize("call, version", GENERATED.values(), ids=GENERATED)
def test_values_are_plain_uuids_made_natively(installed, probe, call, version):
    u = probe.native(call)
    assert type(u) is uuid.UUID
    assert u.is_safe is uuid.SafeUUID.unknown
    assert (u.version, u.variant) == (version, uuid.RFC_4122)
    assert uuid.UUID(str(u)) == u


def test_module_functions_work_without_install(probe):
    assert not korvane.installed()
    assert probe.native(korvane.uuid7).version == 7
    assert probe.native(lambda: korvane.uuid8(1, 2, 3)) == uuid.UUID(
        "00000000-0001-8002-8000-000000000003"
    )
    assert korvane.uuid7.__doc__ == "Generate a version 7 UUID."
    assert korvane.uuid8.__doc__ == "Generate a version 8 UUID."


def test_warm_call_sites_reach_the_native_code(probe):
    assert_warm_sites_follow(
        probe,
        lambda: uuid.uuid4(),
        *if_stdlib_v6_to_v8([
            lambda: uuid.uuid7(),
            lambda: uuid.uuid8(1, 2, 3),
            lambda: uuid.uuid8(a=1, b=2),
        ]),
    )


def test_first_use_loads_uuid_state_before_looking_at_arguments(fresh_load, monkeypatch):
    monkeypatch.delattr(uuid, "getnode")
    for call in (korvane.uuid7, lambda: korvane.uuid7(1), korvane.uuid8,
                 lambda: korvane.uuid8(1.5)):  # fmt: skip
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == "korvane: uuid.getnode is missing"
    monkeypatch.undo()
    assert (korvane.uuid7().version, korvane.uuid8().version, korvane.installed()) == (7, 8, False)


# --- uuid8 values -------------------------------------------------------------------

EXPLICIT_FIELDS = reference_generators.UUID8_EXPLICIT_FIELDS


@pytest.mark.parametrize("fields", EXPLICIT_FIELDS.values(), ids=EXPLICIT_FIELDS)
def test_given_fields_are_masked_as_pythons_and(installed, probe, fields):
    expected = reference_uuid8_outcome(*fields)
    a, b, c = fields
    if STDLIB_HAS_V6_TO_V8:
        assert ("value", probe.native(lambda: uuid.uuid8(*fields))) == expected
        assert ("value", probe.native(lambda: uuid.uuid8(c=c, a=a, b=b))) == expected
    assert ("value", korvane.uuid8(*fields)) == expected


DEFAULTED = reference_generators.UUID8_DEFAULTED


@pytest.mark.parametrize("args, kwargs", DEFAULTED.values(), ids=DEFAULTED)
def test_defaults_follow_random_seed_like_the_standard_library(installed, probe, args, kwargs):
    # Equal values and an equal next draw show the same bit counts drawn in
    # the same order, a, b, c, as uuid.py does.
    random.seed(1234)
    expected = reference_uuid8_outcome(*args, **kwargs), random.getrandbits(64)
    if STDLIB_HAS_V6_TO_V8:
        random.seed(1234)
        patched = (("value", probe.native(lambda: uuid.uuid8(*args, **kwargs))),
                   random.getrandbits(64))  # fmt: skip
        assert patched == expected
    random.seed(1234)
    own = ("value", korvane.uuid8(*args, **kwargs)), random.getrandbits(64)
    assert own == expected


def test_random_seed_steers_neither_uuid4_nor_uuid7(installed):
    uuid7 = newest_generator("uuid7")

    def draw():
        random.seed(99)
        return uuid.uuid4(), tail_of(uuid7()), tail_of(korvane.uuid7())

    first, second = draw(), draw()
    assert all(x != y for x, y in zip(first, second))


# --- version 7 ordering -------------------------------------------------------------


def test_uuid7_increases_with_counters_rising_by_one_within_a_millisecond(installed):
    before = time.time_ns() // 1_000_000
    values = [call() for _ in range(5000) for call in (newest_generator("uuid7"), korvane.uuid7)]
    after = time.time_ns() // 1_000_000
    reference_generators.assert_uuid7_sequence(values, before, after)


def test_uuid7_counter_that_overflows_moves_to_the_next_millisecond(hooks):
    # A millisecond ahead of the clock, so that the next call continues its
    # counter, which is then at its highest value.
    ahead = time.time_ns() // 1_000_000 + 60_000
    hooks.set_uuid7_position(ahead, 2**42 - 1)
    try:
        u = korvane.uuid7()
        assert millisecond_of(u) == ahead + 1 and counter_of(u) < 2**41
        assert millisecond_of(korvane.uuid7()) == ahead + 1
    finally:
        # Back to the clock: a later test of this process reads the time of
        # its values.
        hooks.set_uuid7_position(0, 0)


def test_threads_never_share_a_value_and_each_sees_uuid7_increase(installed):
    threads_count, per_thread = 8, 3000
    results = {}
    start = threading.Barrier(threads_count)
    uuid7 = newest_generator("uuid7")

    def generate(name):
        start.wait()
        fours, sevens = [], []
        for i in range(per_thread):
            fours.append(uuid.uuid4())
            sevens.append(uuid7() if i % 2 else korvane.uuid7())
        results[name] = fours, sevens

    run_interleaved(generate, threads_count)

    fours = [u for f, _ in results.values() for u in f]
    sevens = [u for _, s in results.values() for u in s]
    assert len(set(fours)) == len(fours) == threads_count * per_thread
    assert len(set(sevens)) == len(sevens) == threads_count * per_thread
    for _, own in results.values():
        assert all(x.int < y.int for x, y in zip(own, own[1:]))


@pytest.mark.parametrize("install", [True, False], ids=["installed", "module function"])
def test_forked_child_draws_other_random_bits_than_its_parent(install):
    # A child forked from the test process that failed would go on running the
    # session: a fresh interpreter.
    result = run_python(
        f"""
        import os, sys, uuid, korvane
        if {install}:
            korvane.install()
            # Before 3.14 uuid.py has no uuid7(): korvane's own stands for it.
            uuid7 = (uuid if sys.version_info >= (3, 14) else korvane).uuid7
            calls = {{"uuid4": uuid.uuid4, "uuid7": uuid7}}
        else:
            calls = {{"uuid7": korvane.uuid7}}
        # Key the generator and set the version 7 state before forking.
        for call in calls.values():
            call()

        def values():
            return {{name: [call().int for _ in range(3)] for name, call in calls.items()}}

        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.write(write_end, repr(values()).encode())
            os._exit(0)
        parent = values()
        os.waitpid(pid, 0)
        print(repr(parent))
        print(os.read(read_end, 65536).decode())
        """
    )
    parent, child = (ast.literal_eval(line) for line in result.stdout.splitlines())
    assert set(parent) == set(child) == ({"uuid4", "uuid7"} if install else {"uuid7"})
    if install:
        assert not set(parent["uuid4"]) & set(child["uuid4"])
    # A child continuing the parent's generator would repeat its tails even
    # where the shared millisecond and counter make the rest of a value equal.
    tails = [{value & 0xFFFF_FFFF for value in side["uuid7"]} for side in (parent, child)]
    assert not tails[0] & tails[1]


# --- calls handed on and errors ------------------------------------------------------

HANDED_ON = {
    "uuid4(None)": lambda: uuid.uuid4(None),
    "uuid4(x=1)": lambda: uuid.uuid4(x=1),
    **if_stdlib_v6_to_v8({
        "uuid7(1)": lambda: uuid.uuid7(1),
        "uuid7(x=1)": lambda: uuid.uuid7(x=1),
        "uuid8(1, a=2)": lambda: uuid.uuid8(1, a=2),
        "uuid8(None, a=2)": lambda: uuid.uuid8(None, a=2),
        "uuid8(d=1)": lambda: uuid.uuid8(d=1),
        "uuid8(1, 2, 3, 4)": lambda: uuid.uuid8(1, 2, 3, 4),
        "uuid8(a='x')": lambda: uuid.uuid8(a="x"),
        "uuid8(None, None, 1.5)": lambda: uuid.uuid8(None, None, 1.5),
        "uuid8 own &": lambda: uuid.uuid8(OwnAnd(5), None, OwnAnd(2**61)),
    }),
}


@pytest.mark.parametrize("call", HANDED_ON.values(), ids=HANDED_ON)
def test_other_shapes_get_the_standard_librarys_outcome(installed, call):
    # The next draw shows that no default was drawn before handing on: uuid.py
    # draws its own, and random.seed() must steer both alike.
    random.seed(77)
    expected = stdlib_outcome(call), random.getrandbits(64)
    random.seed(77)
    assert (outcome(call), random.getrandbits(64)) == expected


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: korvane.uuid7(1), OWN_REFUSALS["uuid7"]),
        (lambda: korvane.uuid7(x=1), OWN_REFUSALS["uuid7"]),
        (lambda: korvane.uuid8(1.5), OWN_REFUSALS["uuid8"]),
        (lambda: korvane.uuid8(d=1), OWN_REFUSALS["uuid8"]),
        (lambda: korvane.uuid8(1, 2, 3, 4), OWN_REFUSALS["uuid8"]),
        (lambda: korvane.uuid8(1, a=2), OWN_REFUSALS["uuid8"]),
        (lambda: korvane.uuid8(OwnAnd(1), 2, 3), OWN_REFUSALS["uuid8"]),
    ],
    ids=["uuid7(1)", "uuid7(x=1)", "uuid8(1.5)", "uuid8(d=1)", "4 args", "twice", "own &"],
)
def test_module_functions_refuse_what_they_do_not_settle(call, message):
    assert outcome(call) == ("raises", TypeError, message)




@pytest.mark.parametrize(
    "break_random",
    reference_generators.BROKEN_RANDOM.values(),
    ids=reference_generators.BROKEN_RANDOM,
)
def test_default_failures_propagate(monkeypatch, break_random):
    break_random(monkeypatch)
    # install() and uninstall() drop the cached getrandbits, so each call below
    # looks it up in the broken state.
    expected = reference_uuid8_outcome(1)
    assert expected[0] == "raises"
    korvane.install()
    if STDLIB_HAS_V6_TO_V8:
        assert outcome(lambda: uuid.uuid8(1)) == expected
        assert uuid.uuid8(1, 2, 3).int == uuid.UUID("00000000-0001-8002-8000-000000000003").int
    assert outcome(lambda: korvane.uuid8(1)) == expected
    assert korvane.uuid8(1, 2, 3).int == uuid.UUID("00000000-0001-8002-8000-000000000003").int
    korvane.uninstall()
    assert outcome(lambda: korvane.uuid8(1)) == expected
