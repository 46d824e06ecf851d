"""Many threads, and children made by fork, using korvane at once: nothing
crashes, no value is made twice, and uuid7 values increase in each thread.

The sizes here keep `make test` quick; KORVANE_STRESS=1 selects the full ones
(THREAD_ROUNDS and the fork sizes below)."""

import contextlib
import os
import pickle
import sys
import threading
import uuid

import pytest

import korvane
from support import newest_generator, run_python

STRESS = os.environ.get("KORVANE_STRESS") == "1"

THREADS = 8
THREAD_ROUNDS = 20_000 if STRESS else 1_000
FORK_CHILDREN = 20 if STRESS else 4
FORK_VALUES = 10_000 if STRESS else 2_000  # of each version, per process

# A node no network card has (the multicast bit is set): values made while it
# is bound are told apart from those made with the machine's own.
STAND_IN_NODE = 0x0B_AD_C0_FF_EE_01

NAMES = [f"name {i}" for i in range(32)] + [f"näme {i}".encode() for i in range(32)]


def text_of(value):
    h = f"{value:032x}"
    return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}"


@contextlib.contextmanager
def named(operation):
    """Names the operation in what it raises: the threads mix every operation,
    and a failure should say which one broke."""
    try:
        yield
    except Exception as error:
        raise AssertionError(f"{operation}: {error!r}") from error


@pytest.fixture
def busy_switching():
    """Hands the interpreter lock from thread to thread far more often than
    usual, so that calls of different threads interleave finely."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(interval)


def test_threads_mix_every_operation_while_the_node_is_rebound(busy_switching):
    ns = uuid.NAMESPACE_URL
    # The standard library's values, made before korvane is installed.
    name_based = {name: (uuid.uuid3(ns, name), uuid.uuid5(ns, name)) for name in NAMES}
    real_getnode = uuid.getnode
    real_node = real_getnode()
    saved_node = uuid._node
    saved_generate_time_safe = uuid._generate_time_safe
    assert real_node != STAND_IN_NODE
    nodes = {real_node, STAND_IN_NODE}
    # Before 3.14 uuid.py has no uuid6/7/8: korvane's own make those versions.
    uuid6, uuid7, uuid8 = (newest_generator(name) for name in ("uuid6", "uuid7", "uuid8"))
    korvane.install()

    start = threading.Barrier(THREADS + 1)
    finished = threading.Event()
    made = [None] * THREADS
    errors = []

    def worker(index):
        try:
            start.wait()
            values = []
            last_v7 = 0
            for r in range(THREAD_ROUNDS):
                # uuid1() with a clock sequence and uuid1() without one are
                # kept apart by time alone: two calls within one 100 ns tick
                # could coincide, so they are made far from each other.
                with named("uuid1(clock_seq=)"):
                    u1_seq = uuid.uuid1(clock_seq=r & 0x3FFF)
                    assert u1_seq.node in nodes, hex(u1_seq.node)
                with named("uuid4()"):
                    u4 = uuid.uuid4()
                    assert u4.version == 4
                with named("uuid6()"):
                    u6 = uuid6()
                    assert u6.version == 6 and u6.node in nodes, hex(u6.node)
                with named("korvane.uuid6()"):
                    k6 = korvane.uuid6()
                    assert k6.node in nodes, hex(k6.node)
                seven = "uuid7()" if r & 1 else "korvane.uuid7()"
                with named(seven):
                    u7 = uuid7() if r & 1 else korvane.uuid7()
                    assert u7.version == 7
                    assert u7.int > last_v7, "uuid7 went back within a thread"
                    last_v7 = u7.int
                with named("uuid8()"):
                    u8 = uuid8()
                    assert u8.version == 8
                with named("uuid1()"):
                    u1 = uuid.uuid1()
                values += [
                    ("uuid1()", u1.int),
                    ("uuid1(clock_seq=)", u1_seq.int),
                    ("uuid4()", u4.int),
                    ("uuid6()", u6.int),
                    ("korvane.uuid6()", k6.int),
                    (seven, u7.int),
                    ("uuid8()", u8.int),
                ]

                name = NAMES[r % len(NAMES)]
                with named("uuid3(), uuid5()"):
                    assert (uuid.uuid3(ns, name), uuid.uuid5(ns, name)) == name_based[name]
                with named("str(), hex, repr(), urn"):
                    text = str(u4)
                    assert text == text_of(u4.int) and u4.hex == f"{u4.int:032x}"
                    assert repr(u7) == f"UUID('{text_of(u7.int)}')"
                    assert u6.urn == "urn:uuid:" + str(u6)
                with named("UUID(text), hash()"):
                    parsed = uuid.UUID(text)
                    assert parsed == u4 and parsed.int == u4.int and hash(parsed) == hash(u4.int)
                with named("UUID(bytes=), UUID(fields=)"):
                    assert uuid.UUID(bytes=u6.bytes) == u6 and uuid.UUID(fields=u1.fields) == u1
                with named("comparisons"):
                    assert (u4 < u8) == (u4.int < u8.int) and (u4 >= u8) == (u4.int >= u8.int)
                    assert u4 != u8 and not (u4 == text)
                with named("pickle"):
                    assert pickle.loads(pickle.dumps(u1)) == u1
            made[index] = values
        except BaseException as error:  # noqa: BLE001 - reported by the main thread
            errors.append(error)

    def rebinder():
        # Each round binds functions made afresh, so that the ones replaced
        # are freed at once unless korvane still holds them. The order keeps
        # uuid._generate_time_safe unset only while the stand-in is bound:
        # uuid1() then runs korvane's own code with the stand-in node, and
        # otherwise the platform's generator with the real one, so the two
        # never make the same value.
        try:
            start.wait()
            rounds = 0
            while not finished.is_set():
                uuid.getnode = lambda: STAND_IN_NODE
                uuid._node = None
                uuid._generate_time_safe = None
                uuid._node = STAND_IN_NODE
                uuid._generate_time_safe = saved_generate_time_safe and (
                    lambda: saved_generate_time_safe()
                )
                uuid._node = real_node
                # A getnode other than the original that agrees with
                # uuid._node is trusted and cached, until it is replaced.
                uuid.getnode = real_getnode if rounds & 1 else lambda: real_getnode()
                rounds += 1
        except BaseException as error:  # noqa: BLE001
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    threads.append(threading.Thread(target=rebinder))
    for thread in threads:
        thread.start()
    for thread in threads[:THREADS]:
        thread.join()
    finished.set()
    threads[-1].join()
    if errors:
        raise errors[0]

    made_by = {}
    made_twice = set()
    for operation, value in (pair for values in made for pair in values):
        if value in made_by:
            made_twice.add((made_by[value], operation))
        made_by[value] = operation
    assert sum(map(len, made)) == THREADS * THREAD_ROUNDS * 7
    assert not made_twice, f"values made twice, by: {sorted(made_twice)}"
    # Whatever the last rebinding left behind, the node now follows the module.
    uuid.getnode, uuid._node = real_getnode, saved_node
    uuid._generate_time_safe = saved_generate_time_safe
    assert uuid6().node == real_node and uuid.uuid1(clock_seq=0).node == real_node
    uuid.getnode = lambda: STAND_IN_NODE
    assert uuid6().node == STAND_IN_NODE


FORK_SCRIPT = """
import os, sys, traceback, uuid, korvane

CHILDREN, COUNT = {children}, {count}
if {install}:
    korvane.install()
    # Before 3.14 uuid.py has no uuid7(): korvane's own stands for it.
    generators = uuid.uuid4, (uuid if sys.version_info >= (3, 14) else korvane).uuid7
else:
    # uuid.uuid4 is then the standard library's own, from os.urandom.
    generators = uuid.uuid4, korvane.uuid7

def make(count):
    values = []
    last_v7 = 0
    for _ in range(count):
        u4, u7 = generators[0](), generators[1]()
        assert u7.int > last_v7
        last_v7 = u7.int
        values += (u4.bytes, u7.bytes)
    return values

# Every child starts from a copy of generators that have been used, and the
# parent goes on right after each fork, mostly within the same millisecond as
# the child: a child that continued its parent's generator or uuid7 state
# would repeat the parent's next values.
values = make(COUNT)
children = []
for _ in range(CHILDREN):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        status = 1
        try:
            data = b"".join(make(COUNT))
            with os.fdopen(write_end, "wb") as pipe:
                pipe.write(data)
            status = 0
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(status)
    values += make(1)
    os.close(write_end)
    children.append((pid, read_end))
values += make(COUNT)

for pid, read_end in children:
    with os.fdopen(read_end, "rb") as pipe:
        data = pipe.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
    assert len(data) == 32 * COUNT, len(data)
    values += (data[i : i + 16] for i in range(0, len(data), 16))

# Below its millisecond, a uuid7 value is a counter that starts at random and
# random bits: a child that went on with its parent's generator would repeat
# them even in a later millisecond.
sevens = values[1::2]
print(len(values), len(set(values)), len(sevens), len({{v[6:] for v in sevens}}))
"""


@pytest.mark.parametrize("install", [True, False], ids=["installed", "not installed"])
def test_forked_children_never_repeat_a_value(install):
    # A child forked from the test process that failed would go on running the
    # session: a fresh interpreter.
    script = FORK_SCRIPT.format(children=FORK_CHILDREN, count=FORK_VALUES, install=install)
    made, distinct, sevens, distinct_tails = map(int, run_python(script).stdout.split())
    assert made == ((FORK_CHILDREN + 2) * FORK_VALUES + FORK_CHILDREN) * 2
    assert distinct == made, f"{made - distinct} values repeated"
    assert distinct_tails == sevens, f"{sevens - distinct_tails} uuid7 random parts repeated"


CHURN_CYCLES = 3_000 if STRESS else 300

CHURN_SCRIPT = """
import sys, threading, time, types, uuid, korvane

sys.setswitchinterval(1e-5)
BRACED = "{{12345678123456781234567812345678}}"
TEXT = "12345678-1234-5678-1234-567812345678"
# Not a UUID, though it has what uuid.py's methods read on every version.
LOOKALIKE = types.SimpleNamespace(
    int=0x12345678_1234_5678_1234_567812345678,
    hex="12345678123456781234567812345678",
    bytes=bytes.fromhex("12345678123456781234567812345678"),
)

def unknown_keyword():
    try:
        uuid.uuid4(korvane_unknown=None)
    except TypeError as error:
        return "korvane_unknown" in str(error)
    return False

class SlowFields:
    def __len__(self):
        return 5

    def __iter__(self):
        # Lets the installing thread in between the replacement's start and
        # its hand-on.
        time.sleep(0)
        return iter(range(5))

def slow_fields():
    try:
        uuid.UUID(fields=SlowFields())
    except ValueError as error:
        return str(error)

# Calls that every replacement hands on to uuid.py, installed or not, with
# what uuid.py answers.
CALLS = [
    (slow_fields, "fields is not a 6-tuple"),
    (lambda: uuid.UUID.__str__(LOOKALIKE), TEXT),
    (lambda: str(uuid.UUID(BRACED)), TEXT),
    (lambda: uuid.UUID.hex.fget(LOOKALIKE), TEXT.replace("-", "")),
    (unknown_keyword, True),
]
stop = threading.Event()
failures = []

def caller():
    while not stop.is_set():
        for call, expected in CALLS:
            try:
                got = call()
            except BaseException as error:
                got = error
            if got != expected:
                failures.append((expected, got))
                stop.set()

threads = [threading.Thread(target=caller) for _ in range(3)]
for thread in threads:
    thread.start()
try:
    for _ in range({cycles}):
        korvane.install()
        korvane.uninstall()
finally:
    stop.set()
    for thread in threads:
        thread.join()
assert not failures, failures[:5]
assert not korvane.installed()
"""


def test_calls_handed_on_while_another_thread_installs_and_uninstalls():
    # uninstall() takes the attribute away and puts the entry point back while
    # other threads are between a replacement's start and its hand-on. The
    # cycles spend UUID's version tags for good: a fresh interpreter.
    run_python(CHURN_SCRIPT.format(cycles=CHURN_CYCLES))
