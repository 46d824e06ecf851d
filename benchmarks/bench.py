"""Time the standard ``uuid`` module with and without korvane, and its peers, in one process.

Usage::

    dev/run python3 benchmarks/bench.py [--json PATH] [--rounds N] [--target-ms MS]
                                        [--out DIR] [--no-peers] [--import-processes N]

(dev/run may run the command inside a root of its own, where only the work
tree is shared with the host: give --json and --out paths inside it.)

Besides printing the table, the run writes it to DIR/benchmark.txt and draws
the speed-ups over the stdlib as DIR/benchmark.png (DIR is docs/ of the work
tree by default). KORVANE_BENCH_QUICK=1 in the environment selects a smoke
mode (few rounds, short timings, 100,000 UUIDs in the bulk row instead of a
million, DIR build/bench-quick/) that checks the script end to end in a few
seconds; its figures mean little.

Peers
-----
Two packages on PyPI make UUIDs natively and are timed beside korvane, on the
operations they have: ``uuid_utils`` and ``fastuuid``, whose UUIDs are objects
of a type of their own, not ``uuid.UUID``, and ``uuid_utils.compat``, whose
generators return ``uuid.UUID`` objects, as the stdlib and korvane do. When
they are not importable the script installs the versions in PEER_PACKAGES
into the running virtual environment with pip; when that fails (no network),
it says so in one line and goes on without them. --no-peers leaves them out.
Peers are timed with korvane uninstalled, so that none of their figures owes
anything to it.

Method
------
Every operation is a row, and every row is timed on each *side*: ``stdlib``
is the process with korvane uninstalled, ``korvane`` the same process after
``korvane.install()``. Both sides of a row run the very same loop function,
made once before any timing, so that the call sites, their inline caches and
the fixtures they use are the same warm ones; only the code behind the uuid
function objects differs.

One timing is ``time.perf_counter_ns()`` around a loop of N calls, N
calibrated per row so that a timing lasts about ``--target-ms`` (30 ms by
default) on the quickest side. Nothing is subtracted, not even the loop's own
cost, which the floor rows put in scale: ``object()`` and the creation of a
fresh 128-bit int take no uuid code at all and show what one trip through the
loop plus an allocation costs here. The cyclic garbage collector is paused
during a timing, as ``timeit`` does.

A peer's side of a row runs a loop compiled from the same statement, with the
peer's module bound to the name ``uuid`` and its own fixtures (values equal
to the stdlib ones) bound to the other names.

The timings are interleaved: the run is several rounds, and each round times
every row once on every side, in turn, switching korvane on or off right
before each timing, after a short untimed run of the same loop. The order of
the sides is reversed on every other round, and the number of rounds is even
(8 by default), so that each side goes first as often as the other: whatever
the machine is still busy with after the row before, and a drift of its speed,
weigh on all sides alike. The figure reported for a side is the median of its
rounds (with an even count, the mean of the middle two). "vs stdlib" is
stdlib's median over korvane's, so ``2.00x`` means korvane takes half the
time; "vs fastest peer" is the quickest peer's median over korvane's. For an
operation that korvane still hands on to the Python body, the ratio is the
cost of handing it on. Rows whose result is a fixed value check, before any
timing, that every side gets the stdlib's; a side that does not is named
under the table.

The machines this runs on are small and shared, and their speed wanders by
several percent from one minute to the next: quote the ratios of one run
together, and compare absolute figures only within a run.

Versions
--------
The stdlib has uuid6(), uuid7() and uuid8() from 3.14 on; before it their
rows are left out (a row names the module attributes it needs), and a row
times korvane.uuid7(), which korvane has on every version, beside the peers'
uuid7(), with no stdlib figure and no bar in the chart.

Import cost
-----------
Below the table, what ``import korvane`` and ``korvane.install()`` add to a
program: in fresh processes (--import-processes of each kind, 20 by default,
alternating), ``time.perf_counter_ns()`` around the import statements, so
that the interpreter's start-up is left out. One kind runs ``import uuid``
alone; the other runs ``import uuid`` and then korvane's import and install,
whose time is korvane's own cost, since korvane imports uuid first anyway.
The medians are shown, and korvane's as a share of ``import uuid``.

Instructions
------------
benchmarks/instructions.py counts the instructions of the main operations
under callgrind instead of timing them; see there.

To compare another implementation, add a side (a peer in PEERS, or a side of
its own) and a factory for it to the rows it can do; a row lists its sides as
a dict ``side -> factory``, and a factory makes the loop function that the
timings call with N.
"""

import argparse
import gc
import hashlib
import importlib
import importlib.metadata
import json
import os
import pickle
import platform
import random
import statistics
import subprocess
import sys
import textwrap
import time
import uuid
from dataclasses import dataclass, field
from itertools import repeat
from pathlib import Path
from types import ModuleType
from typing import Callable

import korvane

REPO = Path(__file__).resolve().parent.parent
# The smoke mode of every benchmark: small sizes, few rounds, figures that mean little.
QUICK = os.environ.get("KORVANE_BENCH_QUICK", "") not in ("", "0")

# A loop function runs its operation N times: loop(N).
Loop = Callable[[int], object]
# A factory makes a loop function, once per run.
Factory = Callable[[], Loop]


def add_output_arguments(parser: argparse.ArgumentParser, *written: str) -> None:
    """--out DIR, the folder of the files written (docs/ of the work tree, or
    build/bench-quick/ in the smoke mode), and --json PATH."""
    goes = " and ".join(written) + (" go" if len(written) > 1 else " goes")
    parser.add_argument(
        "--out",
        metavar="DIR",
        type=Path,
        default=REPO / ("build/bench-quick" if QUICK else "docs"),
        help=f"where {goes} (default: %(default)s)",
    )
    parser.add_argument("--json", metavar="PATH", help="also write the figures as JSON to PATH")


def progress(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def notice(message: str) -> None:
    print(f"bench: {message}", file=sys.stderr, flush=True)


@dataclass(frozen=True)
class Side:
    """One way of doing the operations, and how to put the process in it."""

    name: str
    enter: Callable[[], None]


def _enter_stdlib() -> None:
    korvane.uninstall()
    if korvane.installed():
        raise RuntimeError("korvane.uninstall() left korvane installed")


def _enter_korvane() -> None:
    korvane.install()
    if not korvane.installed():
        raise RuntimeError("korvane.install() did not install korvane")


STDLIB = Side("stdlib", _enter_stdlib)
KORVANE = Side("korvane", _enter_korvane)
# Floor rows run no uuid code; they are timed with korvane uninstalled only so
# that the process is in a known state.
FLOOR = Side("floor", _enter_stdlib)
# The side the ratios are taken against.
BASELINE = STDLIB


@dataclass(frozen=True)
class Peer:
    """A package of its own that makes UUIDs natively, timed as a side."""

    side: Side
    module: str
    # The name it has on PyPI, which its version is read from.
    distribution: str
    # Its UUIDs are of a type of its own, not uuid.UUID.
    own_type: bool


# The versions pip installs when a peer is missing. Pinned, so that two runs
# on two machines compare the same code.
PEER_PACKAGES = {"uuid-utils": "1.3.0", "fastuuid": "0.14.0"}

# A peer runs with korvane uninstalled: uuid_utils.compat hands out uuid.UUID
# objects, and none of its figures may owe anything to korvane.
UUID_UTILS = Peer(Side("uuid_utils", _enter_stdlib), "uuid_utils", "uuid-utils", own_type=True)
UUID_UTILS_COMPAT = Peer(
    Side("uuid_utils.compat", _enter_stdlib), "uuid_utils.compat", "uuid-utils", own_type=False
)
FASTUUID = Peer(Side("fastuuid", _enter_stdlib), "fastuuid", "fastuuid", own_type=True)
PEERS = [UUID_UTILS, UUID_UTILS_COMPAT, FASTUUID]
PEER_BY_NAME = {peer.side.name: peer for peer in PEERS}

SIDE_BY_NAME = {side.name: side for side in [STDLIB, KORVANE, FLOOR] + [p.side for p in PEERS]}


def _import_peers() -> tuple[dict[str, ModuleType], list[Peer]]:
    loaded, missing = {}, []
    for peer in PEERS:
        try:
            loaded[peer.side.name] = importlib.import_module(peer.module)
        except ImportError:
            missing.append(peer)
    return loaded, missing


def _pip_install(distributions: list[str]) -> str | None:
    """Install the pinned `distributions` with pip: None if done, else why not."""
    if sys.prefix == sys.base_prefix:
        return "not in a virtual environment, so not installed"
    command = [sys.executable, "-m", "pip", "install", "--quiet", "--disable-pip-version-check"]
    # Wheels only: building one from source would need a Rust toolchain and
    # minutes. Short network timeouts, so that an unreachable index costs
    # seconds, not pip's default of several minutes of retries.
    command += ["--only-binary", ":all:", "--timeout", "15", "--retries", "1"]
    command += [f"{name}=={PEER_PACKAGES[name]}" for name in distributions]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=300)
    except (OSError, subprocess.TimeoutExpired) as error:
        return f"pip did not run to the end: {error}"
    if done.returncode:
        lines = [line.strip() for line in done.stderr.splitlines() if line.strip()]
        errors = [line for line in lines if line.startswith("ERROR")] or lines or ["no output"]
        return f"pip exited with {done.returncode}: {errors[-1]}"
    importlib.invalidate_caches()
    return None


def load_peers(install: bool) -> dict[str, ModuleType]:
    """The peers' modules by side name, installing the missing ones first if `install`."""
    loaded, missing = _import_peers()
    why = "not installed"
    if missing and install:
        distributions = sorted({peer.distribution for peer in missing})
        progress(f"installing {', '.join(distributions)} from PyPI")
        failure = _pip_install(distributions)
        if failure is None:
            loaded, missing = _import_peers()
        else:
            why = failure
    if missing:
        names = ", ".join(peer.side.name for peer in missing)
        notice(f"going on without {names} ({why})")
    return loaded


def peer_versions(peers: dict[str, ModuleType]) -> dict[str, str]:
    """The version of each peer distribution that was timed, by PyPI name."""
    versions = {}
    for name in peers:
        distribution = PEER_BY_NAME[name].distribution
        try:
            versions[distribution] = importlib.metadata.version(distribution)
        except importlib.metadata.PackageNotFoundError:
            versions[distribution] = "?"
    return versions


@dataclass
class Row:
    """An operation: its label, and a loop factory for each side that does it."""

    label: str
    factories: dict[str, Factory]
    floor: bool = False
    # Module attributes the operation needs; the row is left out without them.
    needs: tuple[str, ...] = ()
    # For an operation whose result is a fixed value: a function per side that
    # does the operation once, so that every side is checked to get the same.
    results: dict[str, Callable[[], object]] = field(default_factory=dict)
    # Filled in by the run.
    loops: dict[str, Loop] = field(default_factory=dict)
    differs: list[str] = field(default_factory=list)
    calls: int = 0
    samples: dict[str, list[float]] = field(default_factory=dict)

    def median(self, side: str) -> float | None:
        samples = self.samples.get(side)
        return statistics.median(samples) if samples else None


def compile_loop(statement: str, names: dict[str, object]) -> Loop:
    """A loop function that runs `statement` N times, as timeit builds them.

    The names the statement uses are bound as the loop function's defaults, so
    that inside the loop they are local variables, as cheap to reach as a name
    can be. `statement` stays an expression statement, which the compiler
    keeps even when its value is discarded.
    """
    parameters = "".join(f", {name}={name}" for name in names)
    source = (
        f"def loop(_n{parameters}, _repeat=_repeat):\n"
        f"    for _ in _repeat(None, _n):\n"
        f"        {statement}\n"
    )
    namespace = dict(names, _repeat=repeat)
    exec(compile(source, f"<loop: {statement}>", "exec"), namespace)
    return namespace["loop"]


def same_code(factory: Factory) -> dict[str, Factory]:
    """The factories of a row that stdlib and korvane run through the same code."""
    return {STDLIB.name: factory, KORVANE.name: factory}


UU, UC, FU = (peer.side.name for peer in PEERS)


def uuid_rows(peers: dict[str, ModuleType], bulk: int) -> list[Row]:
    """The rows that go through the `uuid` module, in the order of the table."""
    # The fixtures are plain stdlib objects, made before korvane is first
    # installed. u is the version 1 example of RFC 4122 (so u.time is a real
    # timestamp); v is equal to u but another object, so u == v compares
    # the values.
    u = uuid.UUID("a8098c1a-f86e-11da-bd1a-00112444be1e")
    v = uuid.UUID(int=u.int)
    rng = random.Random(20240501)
    items = [uuid.UUID(int=rng.getrandbits(128)) for _ in range(10_000)]
    names: dict[str, object] = {
        "uuid": uuid,
        "ns": uuid.NAMESPACE_DNS,
        "name": "www.example.com",
        "s": str(u),
        "i": u.int,
        "b": u.bytes,
        "u": u,
        "v": v,
        "dumps": pickle.dumps,
        "loads": pickle.loads,
        "items": items,
        "name_bytes": b"www.example.com",
        "a": rng.getrandbits(48),
        "b12": rng.getrandbits(12),
        "c": rng.getrandbits(62),
        "bulk": range(bulk),
    }
    # A peer's loops see its module as `uuid` and, when it has a type of its
    # own, fixtures of that type with the values of the stdlib ones.
    side_names = {STDLIB.name: names, KORVANE.name: names}
    for side_name, module in peers.items():
        own = dict(names, uuid=module)
        if PEER_BY_NAME[side_name].own_type:
            new = module.UUID
            own["ns"] = new(str(names["ns"]))
            own["u"] = new(str(u))
            own["v"] = new(int=u.int)
            own["items"] = [new(int=item.int) for item in items]
        side_names[side_name] = own

    def loop_factory(statement: str, names: dict[str, object]) -> Factory:
        return lambda: compile_loop(statement, names)

    def once(statement: str, names: dict[str, object]) -> Callable[[], object]:
        code = compile(statement, f"<once: {statement}>", "eval")
        return lambda: eval(code, dict(names))

    def row(
        label: str, statement: str, *peer_sides: str, needs: tuple[str, ...] = (), fixed=True
    ) -> Row:
        factories = same_code(loop_factory(statement, names))
        for side_name in peer_sides:
            if side_name in side_names:
                factories[side_name] = loop_factory(statement, side_names[side_name])
        results = {}
        if fixed:
            results = {name: once(statement, side_names[name]) for name in factories}
        return Row(label, factories, needs=needs, results=results)

    def own_uuid7_row() -> Row:
        # Before 3.14 the stdlib has no uuid7(), so install() has none to
        # patch: korvane's own function is timed beside the peers', with no
        # stdlib figure to compare.
        own = dict(names, korvane=korvane)
        factories = {KORVANE.name: loop_factory("korvane.uuid7()", own)}
        for side_name in (UU, UC, FU):
            if side_name in side_names:
                factories[side_name] = loop_factory("uuid.uuid7()", side_names[side_name])
        return Row("uuid7(): korvane.uuid7(), no stdlib one", factories)

    # Module functions and the constructor are reached through the module, so
    # that the function objects that install() patches are the ones called.
    # A row lists the peers that have the operation: uuid_utils.compat only
    # has generators of its own (its UUID is the stdlib's class), fastuuid's
    # uuid3() and uuid5() take bytes names only and it has no uuid6 or uuid8.
    return [
        row("uuid1()", "uuid.uuid1()", UU, UC, FU, fixed=False),
        row("uuid1(clock_seq=...)", "uuid.uuid1(clock_seq=5)", UU, UC, FU, fixed=False),
        row("uuid3(ns, name)", "uuid.uuid3(ns, name)", UU, UC),
        row("uuid3(ns, bytes)", "uuid.uuid3(ns, name_bytes)", UU, UC, FU),
        row("uuid4()", "uuid.uuid4()", UU, UC, FU, fixed=False),
        row("uuid5(ns, name)", "uuid.uuid5(ns, name)", UU, UC),
        row("uuid5(ns, bytes)", "uuid.uuid5(ns, name_bytes)", UU, UC, FU),
        row("uuid6()", "uuid.uuid6()", UU, UC, needs=("uuid6",), fixed=False),
        row("uuid7()", "uuid.uuid7()", UU, UC, FU, needs=("uuid7",), fixed=False),
        *([] if hasattr(uuid, "uuid7") else [own_uuid7_row()]),
        row("uuid8()", "uuid.uuid8()", UU, UC, needs=("uuid8",), fixed=False),
        row("uuid8(a, b, c)", "uuid.uuid8(a, b12, c)", UU, UC, needs=("uuid8",)),
        row("UUID(str)", "uuid.UUID(s)", UU, FU),
        row("UUID(int=)", "uuid.UUID(int=i)", UU, FU),
        row("UUID(bytes=)", "uuid.UUID(bytes=b)", UU, FU),
        row("str(u)", "str(u)", UU, FU),
        row("repr(u)", "repr(u)", UU, FU),
        row("u.hex", "u.hex", UU, FU),
        row("u.bytes", "u.bytes", UU, FU),
        row("u.fields", "u.fields", UU, FU),
        row("u.time", "u.time", UU, FU),
        row("hash(u)", "hash(u)", UU, FU),
        row("u == v", "u == v", UU, FU),
        row("sorted() of 10,000 UUIDs, ns per sort", "sorted(items)", UU, FU),
        row("pickle round trip", "loads(dumps(u))", UU, FU),
        # Bulk work: allocation and memory growth dominate here.
        row(
            f"list of {bulk:,} uuid4(), ns per list",
            "[uuid.uuid4() for _ in bulk]",
            UU,
            UC,
            FU,
            fixed=False,
        ),
    ]


def bulk_memory(side: Side, module: ModuleType, count: int) -> int:
    """Bytes that a list of `count` module.uuid4() values holds, made on `side`."""
    import tracemalloc

    side.enter()
    make = module.uuid4
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        values = [make() for _ in range(count)]
        held = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    del values
    return held


# What a fresh process runs to time its imports: `import uuid`, then, in a
# korvane process, korvane's import and install() after it. korvane imports
# uuid itself, so timing uuid first leaves korvane's own cost; a uuid process
# runs `pass` there instead, so that both run the same code up to it.
IMPORT_PROBE = """\
import time
started = time.perf_counter_ns()
import uuid
imported = time.perf_counter_ns()
{then}
done = time.perf_counter_ns()
print(imported - started, done - imported)
"""
IMPORT_PROBES = {
    STDLIB.name: IMPORT_PROBE.format(then="pass"),
    KORVANE.name: IMPORT_PROBE.format(then="import korvane\nkorvane.install()"),
}


@dataclass
class ImportCost:
    """Nanoseconds per fresh process, one entry per process of each kind."""

    uuid: list[int] = field(default_factory=list)
    # In the korvane processes: their `import uuid`, and what came after it.
    uuid_before_korvane: list[int] = field(default_factory=list)
    korvane: list[int] = field(default_factory=list)


def import_cost(processes: int) -> ImportCost:
    """Time the imports in `processes` fresh processes of each kind, alternating.

    The clock runs inside the process, around the import statements only, so
    that the interpreter's start-up, tens of milliseconds that the import
    does not change, is left out.
    """

    def probe(side: str) -> tuple[int, int]:
        done = subprocess.run(
            [sys.executable, "-c", IMPORT_PROBES[side]],
            capture_output=True,
            text=True,
            timeout=120,
        )
        if done.returncode:
            raise RuntimeError(f"the {side} import probe failed: {done.stderr.strip()}")
        first, then = done.stdout.split()
        return int(first), int(then)

    # Once each untimed, so that no timed process pays for writing bytecode
    # caches or for files not yet in the page cache.
    for side in IMPORT_PROBES:
        probe(side)
    cost = ImportCost()
    for index in range(processes):
        order = [STDLIB.name, KORVANE.name]
        for side in order if index % 2 == 0 else order[::-1]:
            first, then = probe(side)
            if side == KORVANE.name:
                cost.uuid_before_korvane.append(first)
                cost.korvane.append(then)
            else:
                cost.uuid.append(first)
    return cost


def describe_import_cost(cost: ImportCost) -> list[str]:
    uuid_ns = statistics.median(cost.uuid)
    korvane_ns = statistics.median(cost.korvane)
    rows = [
        ["import uuid", f"{uuid_ns / 1000:,.0f} µs", ""],
        [
            "import korvane; korvane.install(), after import uuid",
            f"{korvane_ns / 1000:,.0f} µs",
            f"{korvane_ns / uuid_ns:.1%} of import uuid",
        ],
    ]
    return [
        f"\nimport cost in a fresh process (median of {len(cost.uuid)} processes each, alternating;"
        " perf_counter_ns around the import statements, interpreter start-up excluded):"
    ] + ["  " + line.rstrip() for line in align(rows, max(len(row[0]) for row in rows))]


def floor_rows() -> list[Row]:
    """Operations that run no uuid code, to put the other figures in scale."""
    names = {"new_object": object, "x": (1 << 127) + 12345}
    return [
        Row("object()", {FLOOR.name: lambda: compile_loop("new_object()", names)}, floor=True),
        # x is a local variable, so the sum is not folded into a constant: each
        # trip allocates a fresh int of 128 bits, like the int of a UUID.
        Row(
            "int: x + 1, x = 2**127 + 12345 (fresh int)",
            {FLOOR.name: lambda: compile_loop("x + 1", names)},
            floor=True,
        ),
    ]


def comparable(value: object) -> object:
    """`value` in a form equal across sides: a UUID of any type by its integer."""
    if isinstance(value, list):
        return [comparable(item) for item in value]
    if type(value).__name__ == "UUID":
        return ("UUID", int(getattr(value, "int")))
    return value


def prepare(rows: list[Row]) -> None:
    """Make the loops, run each once, and check the fixed results against stdlib's.

    A peer side that fails is left out of its row, with a notice; a failure
    on the stdlib or korvane side is a fault of the benchmark and stops it.
    """
    made: dict[Factory, Loop] = {}
    for row in rows:
        expected = None
        for name, factory in row.factories.items():
            SIDE_BY_NAME[name].enter()
            try:
                # A factory shared by two sides makes one loop function for both.
                if factory not in made:
                    made[factory] = factory()
                loop = made[factory]
                # The first calls can pay for one-time work (uuid6() looks up
                # the node), which must not count as the cost of a call.
                loop(2)
                result = comparable(row.results[name]()) if name in row.results else None
            except Exception as error:
                if name not in PEER_BY_NAME:
                    raise
                notice(f"{name}: {row.label} failed ({type(error).__name__}: {error}); left out")
                continue
            row.loops[name] = loop
            if name == BASELINE.name:
                expected = result
            elif name in row.results and result != expected:
                row.differs.append(name)
    _enter_stdlib()


def time_loop(loop: Loop, calls: int) -> int:
    """Nanoseconds taken by loop(calls), with the cyclic collector paused."""
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        start = time.perf_counter_ns()
        loop(calls)
        return time.perf_counter_ns() - start
    finally:
        if gc_was_enabled:
            gc.enable()


def calibrate(row: Row, target_ns: int) -> int:
    """The number of calls per timing: about target_ns on the row's quickest side.

    The slowest side is held to four times the target, so that a side many
    times slower than another does not stretch the run. Doubling the count on
    each side until it takes a tenth of the target also warms that side up.
    """
    per_call = {}
    for name, loop in row.loops.items():
        SIDE_BY_NAME[name].enter()
        calls = 1
        while (elapsed := time_loop(loop, calls)) < target_ns // 10:
            calls *= 2
        per_call[name] = elapsed / calls
    calls = target_ns / min(per_call.values())
    calls = min(calls, 4 * target_ns / max(per_call.values()))
    return max(1, round(calls))


def run(rows: list[Row], rounds: int, target_ns: int) -> None:
    """Fill in row.calls and row.samples (ns per call, one per round per side)."""
    prepare(rows)
    for row in rows:
        row.calls = calibrate(row, target_ns)
        row.samples = {name: [] for name in row.loops}
    for round_index in range(rounds):
        progress(f"round {round_index + 1}/{rounds}")
        for row in rows:
            names = list(row.loops)
            if round_index % 2:
                names.reverse()
            for name in names:
                SIDE_BY_NAME[name].enter()
                # A short untimed run first, so that the timing does not pay
                # for caches left cold by the operation timed before it.
                row.loops[name](max(1, row.calls // 20))
                elapsed = time_loop(row.loops[name], row.calls)
                row.samples[name].append(elapsed / row.calls)
    _enter_stdlib()


def korvane_build() -> dict[str, object]:
    """Which korvane was timed: its file, a digest of it, and how it was built."""
    path = Path(korvane.__file__).resolve()
    info: dict[str, object] = {
        "path": str(path),
        "sha256": hashlib.sha256(path.read_bytes()).hexdigest(),
        "test_hooks": hasattr(korvane, "_testing"),
    }
    # The build directory holds meson-info, a few levels above the module,
    # which sits where the package is laid out (python/korvane/).
    meson_info = next(
        (parent / "meson-info" for parent in path.parents if (parent / "meson-info").is_dir()),
        path.parent / "meson-info",
    )
    try:
        for option in json.loads((meson_info / "intro-buildoptions.json").read_text()):
            if option.get("name") in ("buildtype", "optimization", "b_ndebug"):
                info[option["name"]] = option["value"]
        info["version"] = json.loads((meson_info / "intro-projectinfo.json").read_text())["version"]
    except (OSError, ValueError, KeyError):
        pass
    return info


def describe_build(build: dict[str, object]) -> str:
    path = Path(str(build["path"]))
    try:
        shown = str(path.relative_to(REPO))
    except ValueError:
        shown = str(path)
    details = [str(build[key]) for key in ("buildtype",) if key in build]
    if "optimization" in build:
        details.append(f"-O{build['optimization']}")
    if build.get("test_hooks"):
        details.append("test hooks")
    details.append(f"sha256 {str(build['sha256'])[:12]}")
    return f"{shown} ({', '.join(details)})"


def describe_machine() -> str:
    """The processor, its count and the system, as one phrase."""
    model = platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    try:
        system = platform.freedesktop_os_release()["PRETTY_NAME"]
    except (OSError, KeyError):
        system = platform.system()
    return f"{os.cpu_count()} x {model} ({platform.machine()}), {system}"


def format_ns(value: float | None) -> str:
    if value is None:
        return "-"
    return f"{value:,.1f}" if value < 1000 else f"{value:,.0f}"


def format_ratio(value: float | None) -> str:
    return "-" if value is None else f"{value:.2f}x"


def ratio(row: Row, side: Side) -> float | None:
    baseline, other = row.median(BASELINE.name), row.median(side.name)
    if baseline is None or not other:
        return None
    return baseline / other


def fastest_peer(row: Row, peers: list[Side]) -> tuple[Side, float] | None:
    """The quickest peer of `row` and its median, if any peer has the operation."""
    timed = [(side, median) for side in peers if (median := row.median(side.name)) is not None]
    return min(timed, key=lambda pair: pair[1], default=None)


def versus_fastest_peer(row: Row, peers: list[Side]) -> float | None:
    """The quickest peer's median over korvane's: above 1, korvane is faster."""
    fastest, ours = fastest_peer(row, peers), row.median(KORVANE.name)
    if fastest is None or not ours:
        return None
    return fastest[1] / ours


def align(table: list[list[str]], first_width: int) -> list[str]:
    """The lines of `table`: first column to the left, the others to the right."""
    widths = [max(len(cells[i]) for cells in table) for i in range(1, len(table[0]))]
    return [
        "  ".join([cells[0].ljust(first_width)] + [c.rjust(w) for c, w in zip(cells[1:], widths)])
        for cells in table
    ]


def table_notes(rows: list[Row], peers: list[Side]) -> list[str]:
    """What the reader needs to know to read the peers' columns."""
    notes = ["vs X: X's ns/op over korvane's; above 1 means korvane is faster."]
    if not peers:
        return notes
    names = {side.name for side in peers}
    notes.append("*: the fastest peer of the row; -: the package has no such operation.")
    own = [side.name for side in peers if PEER_BY_NAME[side.name].own_type]
    if own:
        notes.append(
            f"{' and '.join(own)} make objects of a UUID type of their own, not uuid.UUID:"
            " their rows on u, v and items time that type's methods."
        )
    if UC in names:
        notes.append(
            f"{UC} makes uuid.UUID objects (as the stdlib and korvane do) in its own"
            " generators; its UUID class is the stdlib's, so it has no other rows."
        )
    if FU in names:
        notes.append(
            f"{FU}: uuid3() and uuid5() take bytes names only; no uuid6() or uuid8()."
        )
    notes.append("Peers are timed with korvane uninstalled.")
    # Where korvane keeps a cost of uuid.py's on purpose, the gap to a peer is
    # that choice, not a slower path.
    notes.append(
        "uuid1(): korvane, as uuid.py, takes the value from the platform's"
        " uuid_generate_time_safe (libuuid) when uuid has it, to report is_safe; the peers"
        " make it themselves."
    )
    notes.append(
        "uuid8(): korvane, as uuid.py, draws the fields from random.getrandbits, so that"
        " random.seed() steers them; the peers use generators of their own."
    )
    for row in rows:
        if row.differs:
            differ = " and ".join(row.differs)
            notes.append(f"{row.label}: {differ} gives another result than the stdlib.")
    return notes


def render_table(header: str, rows: list[Row], sides: list[Side]) -> str:
    peers = [side for side in sides if side.name in PEER_BY_NAME]
    columns = ["operation, ns/op"] + [side.name for side in sides] + ["vs stdlib"]
    columns += ["vs fastest peer"] if peers else []
    table = [columns]
    for row in (row for row in rows if not row.floor):
        fastest = (fastest_peer(row, peers) or (None,))[0]
        cells = [row.label] + [format_ns(row.median(side.name)) for side in sides[:2]]
        # Every peer cell has one trailing character, so that the digits of
        # a column line up whether or not the cell is starred.
        cells += [
            format_ns(row.median(side.name)) + ("*" if side is fastest else " ") for side in peers
        ]
        cells.append(format_ratio(ratio(row, KORVANE)))
        if peers:
            cells.append(format_ratio(versus_fastest_peer(row, peers)))
        table.append(cells)
    floor_table = [["floor: no uuid code, not affected by install", "ns/op"]]
    floor_table += [[row.label, format_ns(row.median(FLOOR.name))] for row in rows if row.floor]

    first_width = max(len(cells[0]) for cells in table + floor_table)
    lines = align(table, first_width)
    out = [header, "", lines[0], "-" * len(lines[0])] + lines[1:]
    width = max(100, len(lines[0]))
    notes = table_notes(rows, peers)
    out += [""] + [textwrap.fill(note, width=width, subsequent_indent="  ") for note in notes]
    if len(floor_table) > 1:
        out += [""] + align(floor_table, first_width)
    return "\n".join(out)


# Colours of the chart's sides: korvane stands out; the two sides of
# uuid_utils share a hue.
COLOURS = {KORVANE.name: "#1f5fa8", UU: "#e07b18", UC: "#f5c27a", FU: "#3a9a44"}


def write_chart(path: Path, rows: list[Row], sides: list[Side], caption: str) -> None:
    """Draw the speed-ups over stdlib per operation, one bar per side, as a PNG."""
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot
    from matplotlib.ticker import FixedLocator, NullLocator

    # A row without a stdlib figure (korvane.uuid7() before 3.14) has no
    # speed-up to draw.
    shown = [row for row in rows if not row.floor and row.median(BASELINE.name) is not None]
    compared = [side for side in sides if side is not BASELINE]
    slot = 0.84 / len(compared)
    figure, axes = pyplot.subplots(figsize=(11, 1.9 + len(shown) * (0.13 * len(compared) + 0.12)))
    values = []
    for index, side in enumerate(compared):
        peer = PEER_BY_NAME.get(side.name)
        kind = "own UUID type" if peer and peer.own_type else "uuid.UUID objects"
        ys, speedups = [], []
        for position, row in enumerate(shown):
            value = ratio(row, side)
            if value is not None:
                ys.append(position - 0.42 + slot * (index + 0.5))
                speedups.append(value)
        values += speedups
        # Bars grow from 1x, to the right when faster than stdlib, to the left
        # when slower, on a log scale where 2x and 0.5x are as far from 1x.
        axes.barh(
            ys,
            [value - 1 for value in speedups],
            left=1,
            height=slot * 0.9,
            color=COLOURS.get(side.name),
            label=f"{side.name} ({kind})",
        )
        for y, value in zip(ys, speedups):
            text = f"{value:.1f}x" if value >= 0.995 else f"{value:.2f}x"
            axes.text(
                value * (1.04 if value >= 1 else 0.96),
                y,
                text,
                va="center",
                ha="left" if value >= 1 else "right",
                fontsize=7,
            )
    axes.set_xscale("log")
    low = min(values + [1.0]) / 1.6
    high = max(values + [1.0]) * 1.6
    axes.set_xlim(low, high)
    ticks = [t for t in (0.25, 0.5, 1, 2, 5, 10, 20, 50, 100) if low <= t <= high]
    axes.xaxis.set_major_locator(FixedLocator(ticks))
    axes.xaxis.set_minor_locator(NullLocator())
    axes.set_xticklabels([f"{t:g}x" for t in ticks])
    axes.axvline(1, color="black", linewidth=0.8)
    axes.set_yticks(range(len(shown)))
    axes.set_yticklabels([row.label.split(", ns per")[0] for row in shown])
    axes.set_ylim(len(shown) - 0.5, -0.5)
    for position in range(len(shown) - 1):
        axes.axhline(position + 0.5, color="#dddddd", linewidth=0.6)
    axes.grid(axis="x", color="#eeeeee", linewidth=0.6)
    axes.set_axisbelow(True)
    axes.tick_params(axis="y", length=0)
    axes.set_xlabel("speed-up over the standard library (stdlib time / time; log scale)")
    axes.set_title(
        "uuid operations: speed-up over the standard library, higher is faster",
        loc="left",
        pad=40,
    )
    axes.legend(
        loc="lower left", bbox_to_anchor=(0, 1.0), ncol=2, frameon=False, fontsize=9
    )
    figure.text(
        0.01, 0.004, caption, fontsize=7.5, va="bottom", ha="left", wrap=True, color="#333333"
    )
    figure.tight_layout(rect=(0, 0.025, 1, 1))
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=110)
    pyplot.close(figure)


def chart_caption(
    build: dict[str, object], versions: dict[str, str], rounds: int, target_ms: float
) -> str:
    packages = [f"korvane {build.get('version', '?')} (sha256 {str(build['sha256'])[:12]})"]
    packages += [f"{name} {version}" for name, version in versions.items()]
    return (
        f"{describe_machine()}; {platform.python_implementation()} {platform.python_version()}; "
        f"{', '.join(packages)}. Median of {rounds} interleaved rounds of ~{target_ms:g} ms each,"
        f" one process, {time.strftime('%Y-%m-%d')}. Peers run with korvane uninstalled; a missing"
        " bar: the package has no such operation. uuid1(): korvane, as uuid.py, asks libuuid's"
        " uuid_generate_time_safe; the peers do not."
    )


def to_json(rows: list[Row], sides: list[Side], meta: dict[str, object]) -> dict[str, object]:
    peers = [side for side in sides if side.name in PEER_BY_NAME]
    entries = []
    for row in rows:
        entry: dict[str, object] = {
            "label": row.label,
            "kind": "floor" if row.floor else "uuid",
            "calls_per_timing": row.calls,
            "sides": {
                name: {"median_ns": row.median(name), "samples_ns": samples}
                for name, samples in row.samples.items()
            },
        }
        if not row.floor:
            entry["ratios"] = {side.name: ratio(row, side) for side in sides[1:]}
            fastest = fastest_peer(row, peers)
            entry["fastest_peer"] = fastest[0].name if fastest else None
            entry["korvane_vs_fastest_peer"] = versus_fastest_peer(row, peers)
            entry["results_differ"] = row.differs
        entries.append(entry)
    return dict(meta, rows=entries)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_output_arguments(parser, "benchmark.txt", "benchmark.png")
    parser.add_argument(
        "--rounds", type=int, default=2 if QUICK else 8, help="interleaved rounds (best even)"
    )
    parser.add_argument(
        "--target-ms", type=float, default=2.0 if QUICK else 30.0, help="length of one timing"
    )
    parser.add_argument(
        "--no-peers", action="store_true", help="time the stdlib and korvane only"
    )
    parser.add_argument(
        "--import-processes",
        type=int,
        default=4 if QUICK else 20,
        metavar="N",
        help="fresh processes of each kind that time the imports (0: none)",
    )
    args = parser.parse_args(argv)
    if args.rounds < 1 or args.target_ms <= 0:
        parser.error("--rounds and --target-ms must be positive")
    if args.import_processes < 0:
        parser.error("--import-processes must not be negative")

    started = time.perf_counter()
    peers = {} if args.no_peers else load_peers(install=True)
    sides = [STDLIB, KORVANE] + [peer.side for peer in PEERS if peer.side.name in peers]
    _enter_stdlib()
    # The bulk row and the memory figures: a million UUIDs, fewer in a smoke run.
    bulk = 100_000 if QUICK else 1_000_000
    rows = [row for row in uuid_rows(peers, bulk) if all(hasattr(uuid, name) for name in row.needs)]
    rows += floor_rows()
    target_ns = round(args.target_ms * 1e6)
    try:
        run(rows, args.rounds, target_ns)
        memory = {STDLIB.name: bulk_memory(STDLIB, uuid, bulk)}
        memory[KORVANE.name] = bulk_memory(KORVANE, uuid, bulk)
        for name, module in peers.items():
            memory[name] = bulk_memory(SIDE_BY_NAME[name], module, bulk)
    finally:
        korvane.uninstall()
    imports = None
    if args.import_processes:
        progress(f"timing the imports in {2 * args.import_processes} fresh processes")
        imports = import_cost(args.import_processes)
    elapsed = time.perf_counter() - started

    build = korvane_build()
    versions = peer_versions(peers)
    header = (
        f"{platform.python_implementation()} {platform.python_version()} on {platform.machine()}"
        f" | korvane: {describe_build(build)}"
        f" | {args.rounds} rounds, ~{args.target_ms:g} ms per timing, median of rounds"
        f"{' | QUICK MODE' if QUICK else ''}"
        f"\npeers: {', '.join(f'{n} {v}' for n, v in versions.items()) or 'none'}"
    )
    report = [render_table(header, rows, sides)]
    report.append(f"\nmemory held by a list of {bulk:,} uuid4() values (tracemalloc):")
    width = max(len(name) for name in memory)
    for name, held in memory.items():
        own = " (own UUID type)" if name in PEER_BY_NAME and PEER_BY_NAME[name].own_type else ""
        report.append(
            f"  {name:<{width}} {held / 2**20:8.1f} MiB  ({held / bulk:.1f} bytes per UUID)"
            f"{own}"
        )
    if imports is not None:
        report += describe_import_cost(imports)
    report.append(f"\nran in {elapsed:.1f} s")
    text = "\n".join(report)
    print(text)

    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "benchmark.txt").write_text(text + "\n")
    chart = args.out / "benchmark.png"
    try:
        write_chart(chart, rows, sides, chart_caption(build, versions, args.rounds, args.target_ms))
    except ImportError as error:
        notice(f"no chart: {error}")
    else:
        progress(f"wrote {args.out / 'benchmark.txt'} and {chart}")

    if args.json:
        meta = {
            "python": sys.version,
            "implementation": platform.python_implementation(),
            "machine": platform.machine(),
            "platform": platform.platform(),
            "korvane": build,
            "peers": versions,
            "rounds": args.rounds,
            "target_ms": args.target_ms,
            "quick": QUICK,
            "sides": [side.name for side in sides],
            "baseline": BASELINE.name,
            "seconds": round(elapsed, 3),
            "bulk_memory": {"count": bulk, "bytes": memory},
        }
        if imports is not None:
            meta["import_ns"] = {
                "processes": args.import_processes,
                "uuid": imports.uuid,
                "uuid_in_korvane_processes": imports.uuid_before_korvane,
                "korvane_after_uuid": imports.korvane,
            }
        Path(args.json).write_text(json.dumps(to_json(rows, sides, meta), indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
