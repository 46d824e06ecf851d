"""The free lists of korvane's deallocator: a freed UUID's body and its int are
handed to the next UUIDs made, and nothing that watches objects can tell:
tracemalloc, a reference tracer, the collector and AddressSanitizer see every
reused object as a new one and every kept one as gone. uninstall() frees what
they keep; a fork child goes on using them. test_leaks.py holds them to the
debug interpreter's reference and block counts."""

import ctypes
import gc
import itertools
import os
import sys
import tracemalloc
import uuid
import weakref

import pytest

import korvane
from support import run_python

# More UUIDs than the lists keep of each.
MANY = 300
FIVE_DIGITS = 2**127 + 12345  # an int of five 30-bit digits, as most UUIDs' are
FOUR_DIGITS = 2**119 + 12345


def made_and_dropped():
    """Makes MANY UUIDs, then drops them all: the lists are full after it. It
    makes no other int, for the reference tracer's counts."""
    batch = [uuid.uuid4() for _ in itertools.repeat(None, MANY)]
    del batch


@pytest.fixture
def emptied(installed, hooks):
    """Installed, with the free lists emptied by an uninstall() first, and no
    collection to free other tests' UUIDs into them while a test counts."""
    gc.collect()
    korvane.uninstall()
    korvane.install()
    assert hooks.free_list_sizes() == (0, 0)
    gc.disable()
    yield hooks
    gc.enable()


@pytest.mark.parametrize(
    "value, held_elsewhere, int_kept",
    [
        (FIVE_DIGITS, False, True),
        (FOUR_DIGITS, False, False),  # another size than the kept ints
        (FIVE_DIGITS, True, False),  # the instance held no last reference
    ],
)
def test_a_freed_uuid_is_the_next_one_made(emptied, value, held_elsewhere, int_kept):
    hooks = emptied
    u = uuid.UUID(f"{value:032x}")  # its int made for it
    address = id(u)
    held = u.int if held_elsewhere else None
    del u
    assert hooks.free_list_sizes() == (1, int(int_kept))
    v = uuid.uuid4()
    assert id(v) == address and hooks.free_list_sizes() == (0, 0)
    # Whole again: its value, its slots, out of the collector's lists, and
    # with weak references of its own.
    assert v == uuid.UUID(str(v)) and v.version == 4 and v.is_safe is uuid.SafeUUID.unknown
    assert not gc.is_tracked(v)
    reference = weakref.ref(v)
    del v
    assert reference() is None
    if held_elsewhere:
        assert held == value


class Wide(int):
    pass


def test_an_instance_freed_while_tracked_comes_back_untracked(emptied):
    u = uuid.UUID(int=Wide(5))  # tracked: an int subclass may be in a cycle
    uuid.UUID.int.__set__(u, FIVE_DIGITS)  # plain again, still tracked
    assert gc.is_tracked(u)
    address = id(u)
    del u
    v = uuid.uuid4()
    assert id(v) == address and not gc.is_tracked(v)
    gc.collect()  # would walk a kept body left in its lists
    assert v == uuid.UUID(str(v))


def test_the_lists_are_bounded_and_uninstall_frees_them(installed, hooks):
    made_and_dropped()
    bodies, ints = hooks.free_list_sizes()
    assert 0 < bodies < MANY and 0 < ints <= bodies
    made_and_dropped()
    assert hooks.free_list_sizes()[0] == bodies
    korvane.uninstall()
    assert hooks.free_list_sizes() == (0, 0)
    # Nothing is kept while uninstalled, and what was made while installed is
    # freed the interpreter's way.
    kept = [uuid.uuid4() for _ in range(10)]
    del kept
    made_and_dropped()
    assert hooks.free_list_sizes() == (0, 0)


def test_uninstall_from_a_weak_reference_callback_keeps_nothing(emptied):
    hooks = emptied
    u = uuid.uuid4()
    reference = weakref.ref(u, lambda ref: korvane.uninstall())
    del u
    assert reference() is None and not korvane.installed()
    assert hooks.free_list_sizes() == (0, 0)


def blocks_by_line(snapshot):
    here = snapshot.filter_traces([tracemalloc.Filter(True, __file__)])
    return {stat.traceback[0].lineno: stat.count for stat in here.statistics("lineno")}


def test_tracemalloc_sees_reused_objects_where_they_are_made(installed):
    tracemalloc.start()
    try:
        dropped = [uuid.uuid4() for _ in range(MANY)]; dropped_line = sys._getframe().f_lineno  # fmt: skip
        del dropped
        kept = [uuid.uuid4() for _ in range(MANY)]; kept_line = sys._getframe().f_lineno  # fmt: skip
        snapshot = tracemalloc.take_snapshot()
        made_at = {tracemalloc.get_object_traceback(o)[0].lineno for o in (kept[0], kept[0].int)}
    finally:
        tracemalloc.stop()
    # Each kept UUID is two blocks made on its line (and the list a few more).
    # The bodies and ints first made on the other line and reused count there
    # no more, as when the allocator hands the same memory out again; what is
    # left there is the interpreter's own (a block or two, also without korvane).
    blocks = blocks_by_line(snapshot)
    assert blocks.get(dropped_line, 0) <= 5
    assert 2 * MANY <= blocks[kept_line] <= 2 * MANY + 5
    assert made_at == {kept_line}


SET_TRACER = getattr(ctypes.pythonapi, "PyRefTracer_SetTracer", None)


@pytest.mark.skipif(SET_TRACER is None, reason="the interpreter has no reference tracer before 3.13")
def test_a_reference_tracer_sees_each_uuid_and_int_made_and_freed(installed, hooks):
    SET_TRACER.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    made_and_dropped()  # the lists full, so that the calls below reuse
    tracer = hooks.reference_tracer()  # an int, which must outlive the count
    hooks.traced_events()
    SET_TRACER(tracer, None)
    try:
        for _ in itertools.repeat(None, MANY):
            uuid.uuid4()  # each one freed before the next is made
        made_and_dropped()  # more freed at once than the lists keep
    finally:
        SET_TRACER(None, None)
    events = hooks.traced_events()
    assert events == {"uuid": (2 * MANY, 2 * MANY), "int": (2 * MANY, 2 * MANY)}


def test_a_fork_child_takes_what_the_parent_kept(installed, hooks):
    batch = [uuid.uuid4() for _ in range(MANY)]
    addresses = {id(u) for u in batch}
    del batch
    bodies, _ = hooks.free_list_sizes()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            made = [uuid.uuid4() for _ in range(bodies)]
            if (
                {id(u) for u in made} <= addresses
                and len(set(made)) == bodies
                and all(u == uuid.UUID(str(u)) and u.version == 4 for u in made)
            ):
                status = 0
        finally:
            os._exit(status)
    _, wait_status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(wait_status) == 0


@pytest.mark.parametrize("kind", ["uuid", "int"])
def test_asan_reports_a_read_of_a_kept_object(hooks, kind):
    if not hooks.sanitized():
        pytest.skip("korvane was built without AddressSanitizer (make test-asan builds it so)")
    # AddressSanitizer ends the process that reads: a fresh interpreter. The
    # report goes to the child's stderr, not to the run's report directory,
    # whose every file fails the run.
    options = ":".join(
        option
        for option in os.environ.get("ASAN_OPTIONS", "").split(":")
        if option and not option.startswith("log_path=")
    )
    result = run_python(
        f"""
        import korvane
        korvane.install()
        hooks = korvane._testing()
        hooks.load_references()
        hooks.read_after_free({kind!r})
        """,
        check=False,
        env={"ASAN_OPTIONS": options},
    )
    assert result.returncode != 0
    assert "AddressSanitizer: use-after-poison" in result.stderr, result.stderr
