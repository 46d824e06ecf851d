"""Time the standard ``uuid`` module with and without korvane, in one process.

Usage::

    dev/run python3 benchmarks/bench.py [--json PATH] [--rounds N] [--target-ms MS]

(dev/run may run the command inside a root of its own, where only the work
tree is shared with the host: give --json a path inside it, e.g. build/.)

KORVANE_BENCH_QUICK=1 in the environment selects a smoke mode (few rounds,
short timings) that checks the script end to end in a few seconds; its figures
mean little.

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

The timings are interleaved: the run is several rounds, and each round times
every row once on every side, in turn, switching korvane on or off right
before each timing, after a short untimed run of the same loop. The order of
the sides is reversed on every other round, and the number of rounds is even
(8 by default), so that each side goes first as often as the other: whatever
the machine is still busy with after the row before, and a drift of its speed,
weigh on both sides alike. The figure reported for a side is the median of its
rounds (with an even count, the mean of the middle two); the ratio is stdlib's
median over korvane's, so ``2.00x`` means korvane takes half the time. For an
operation that korvane still hands on to the Python body, the ratio is the
cost of handing it on.

The machines this runs on are small and shared, and their speed wanders by
several percent from one minute to the next: quote the ratios of one run
together, and compare absolute figures only within a run.

To compare another implementation, add a side to SIDES and a factory for it
to the rows it can do; a row lists its sides as a dict ``side -> factory``,
and a factory makes the loop function that the timings call with N.
"""

import argparse
import gc
import hashlib
import json
import os
import pickle
import platform
import random
import statistics
import sys
import time
import uuid
from dataclasses import dataclass, field
from itertools import repeat
from pathlib import Path
from typing import Callable

import korvane

# A loop function runs its operation N times: loop(N).
Loop = Callable[[int], object]
# A factory makes a loop function, once per run.
Factory = Callable[[], Loop]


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

# The sides of the comparison table, the first being the one ratios are
# taken against.
SIDES = [STDLIB, KORVANE]
BASELINE = SIDES[0]


@dataclass
class Row:
    """An operation: its label, and a loop factory for each side that does it."""

    label: str
    factories: dict[str, Factory]
    floor: bool = False
    # Module attributes the operation needs; the row is left out without them.
    needs: tuple[str, ...] = ()
    # Filled in by the run.
    loops: dict[str, Loop] = field(default_factory=dict)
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


def uuid_rows() -> list[Row]:
    """The rows that go through the `uuid` module, in the order of the table."""
    # The fixtures are plain stdlib objects, made before korvane is first
    # installed. u is the version 1 example of RFC 4122 (so u.time is a real
    # timestamp); v is equal to u but another object, so u == v compares
    # the values.
    u = uuid.UUID("a8098c1a-f86e-11da-bd1a-00112444be1e")
    v = uuid.UUID(int=u.int)
    rng = random.Random(20240501)
    names = {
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
        "items": [uuid.UUID(int=rng.getrandbits(128)) for _ in range(10_000)],
        "name_bytes": b"www.example.com",
        "a": rng.getrandbits(48),
        "b12": rng.getrandbits(12),
        "c": rng.getrandbits(62),
        "million": range(1_000_000),
    }

    def row(label: str, statement: str, needs: tuple[str, ...] = ()) -> Row:
        return Row(label, same_code(lambda: compile_loop(statement, names)), needs=needs)

    # Module functions and the constructor are reached through the module, so
    # that the function objects that install() patches are the ones called.
    return [
        row("uuid1()", "uuid.uuid1()"),
        row("uuid1(clock_seq=...)", "uuid.uuid1(clock_seq=5)"),
        row("uuid3(ns, name)", "uuid.uuid3(ns, name)"),
        row("uuid4()", "uuid.uuid4()"),
        row("uuid5(ns, name)", "uuid.uuid5(ns, name)"),
        row("uuid5(ns, bytes)", "uuid.uuid5(ns, name_bytes)"),
        row("uuid6()", "uuid.uuid6()", needs=("uuid6",)),
        row("uuid7()", "uuid.uuid7()", needs=("uuid7",)),
        row("uuid8()", "uuid.uuid8()", needs=("uuid8",)),
        row("uuid8(a, b, c)", "uuid.uuid8(a, b12, c)", needs=("uuid8",)),
        row("UUID(str)", "uuid.UUID(s)"),
        row("UUID(int=)", "uuid.UUID(int=i)"),
        row("UUID(bytes=)", "uuid.UUID(bytes=b)"),
        row("str(u)", "str(u)"),
        row("repr(u)", "repr(u)"),
        row("u.hex", "u.hex"),
        row("u.bytes", "u.bytes"),
        row("u.fields", "u.fields"),
        row("u.time", "u.time"),
        row("hash(u)", "hash(u)"),
        row("u == v", "u == v"),
        row("sorted() of 10,000 UUIDs, ns per sort", "sorted(items)"),
        row("pickle round trip", "loads(dumps(u))"),
        # Bulk work: allocation and memory growth dominate here.
        row("list of 1,000,000 uuid4(), ns per list", "[uuid.uuid4() for _ in million]"),
    ]


def bulk_memory(side: Side, count: int) -> int:
    """Bytes that a list of `count` uuid4() values holds, made on `side`."""
    import tracemalloc

    side.enter()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        values = [uuid.uuid4() for _ in range(count)]
        held = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    del values
    return held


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


SIDE_BY_NAME = {side.name: side for side in SIDES + [FLOOR]}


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
        # The first calls can pay for one-time work (uuid6() looks up the
        # node), which must not count as the cost of a call.
        loop(2)
        calls = 1
        while (elapsed := time_loop(loop, calls)) < target_ns // 10:
            calls *= 2
        per_call[name] = elapsed / calls
    calls = target_ns / min(per_call.values())
    calls = min(calls, 4 * target_ns / max(per_call.values()))
    return max(1, round(calls))


def run(rows: list[Row], rounds: int, target_ns: int, progress: Callable[[str], None]) -> None:
    """Fill in row.calls and row.samples (ns per call, one per round per side)."""
    made: dict[Factory, Loop] = {}
    for row in rows:
        # A factory shared by two sides makes one loop function for both.
        for name, factory in row.factories.items():
            if factory not in made:
                made[factory] = factory()
            row.loops[name] = made[factory]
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
    options = path.parent / "meson-info" / "intro-buildoptions.json"
    try:
        for option in json.loads(options.read_text()):
            if option.get("name") in ("buildtype", "optimization", "b_ndebug"):
                info[option["name"]] = option["value"]
    except (OSError, ValueError):
        pass
    return info


def describe_build(build: dict[str, object]) -> str:
    path = Path(str(build["path"]))
    try:
        shown = str(path.relative_to(Path(__file__).resolve().parent.parent))
    except ValueError:
        shown = str(path)
    details = [str(build[key]) for key in ("buildtype",) if key in build]
    if "optimization" in build:
        details.append(f"-O{build['optimization']}")
    if build.get("test_hooks"):
        details.append("test hooks")
    details.append(f"sha256 {str(build['sha256'])[:12]}")
    return f"{shown} ({', '.join(details)})"


def format_ns(value: float | None) -> str:
    if value is None:
        return "-"
    return f"{value:,.1f}" if value < 1000 else f"{value:,.0f}"


def ratio(row: Row, side: Side) -> float | None:
    baseline, other = row.median(BASELINE.name), row.median(side.name)
    if baseline is None or not other:
        return None
    return baseline / other


def align(table: list[list[str]], first_width: int) -> list[str]:
    """The lines of `table`: first column to the left, the others to the right."""
    widths = [max(len(cells[i]) for cells in table) for i in range(1, len(table[0]))]
    return [
        "  ".join([cells[0].ljust(first_width)] + [c.rjust(w) for c, w in zip(cells[1:], widths)])
        for cells in table
    ]


def render_table(header: str, rows: list[Row]) -> str:
    compared = SIDES[1:]
    columns = ["operation"] + [f"{side.name} ns/op" for side in SIDES]
    columns += ["ratio"] if len(compared) == 1 else [f"ratio {side.name}" for side in compared]
    table = [columns]
    for row in (row for row in rows if not row.floor):
        cells = [row.label] + [format_ns(row.median(side.name)) for side in SIDES]
        for side in compared:
            value = ratio(row, side)
            cells.append("-" if value is None else f"{value:.2f}x")
        table.append(cells)
    floor_table = [["floor: no uuid code, not affected by install", "ns/op"]]
    floor_table += [[row.label, format_ns(row.median(FLOOR.name))] for row in rows if row.floor]

    first_width = max(len(cells[0]) for cells in table + floor_table)
    lines = align(table, first_width)
    out = [header, "", lines[0], "-" * len(lines[0])] + lines[1:]
    if len(floor_table) > 1:
        out += [""] + align(floor_table, first_width)
    return "\n".join(out)


def to_json(rows: list[Row], meta: dict[str, object]) -> dict[str, object]:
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
            entry["ratios"] = {side.name: ratio(row, side) for side in SIDES[1:]}
        entries.append(entry)
    return dict(meta, rows=entries)


def main(argv: list[str] | None = None) -> int:
    quick = os.environ.get("KORVANE_BENCH_QUICK", "") not in ("", "0")
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--json", metavar="PATH", help="also write the figures as JSON to PATH")
    parser.add_argument(
        "--rounds", type=int, default=2 if quick else 8, help="interleaved rounds (best even)"
    )
    parser.add_argument(
        "--target-ms", type=float, default=2.0 if quick else 30.0, help="length of one timing"
    )
    args = parser.parse_args(argv)
    if args.rounds < 1 or args.target_ms <= 0:
        parser.error("--rounds and --target-ms must be positive")

    started = time.perf_counter()
    _enter_stdlib()
    rows = [row for row in uuid_rows() if all(hasattr(uuid, name) for name in row.needs)]
    rows += floor_rows()
    target_ns = round(args.target_ms * 1e6)
    def progress(message: str) -> None:
        print(message, file=sys.stderr, flush=True)

    memory_count = 100_000 if quick else 1_000_000
    try:
        run(rows, args.rounds, target_ns, progress)
        memory = {side.name: bulk_memory(side, memory_count) for side in SIDES}
    finally:
        korvane.uninstall()
    elapsed = time.perf_counter() - started

    build = korvane_build()
    header = (
        f"{platform.python_implementation()} {platform.python_version()} on {platform.machine()}"
        f" | korvane: {describe_build(build)}"
        f" | {args.rounds} rounds, ~{args.target_ms:g} ms per timing, median of rounds"
        f"{' | QUICK MODE' if quick else ''}"
    )
    print(render_table(header, rows))
    print(f"\nmemory held by a list of {memory_count:,} uuid4() values (tracemalloc):")
    for name, held in memory.items():
        print(f"  {name:<8} {held / 2**20:8.1f} MiB  ({held / memory_count:.1f} bytes per UUID)")
    print(f"\nran in {elapsed:.1f} s; ratio = stdlib / korvane, above 1 means korvane is faster")

    if args.json:
        meta = {
            "python": sys.version,
            "implementation": platform.python_implementation(),
            "machine": platform.machine(),
            "platform": platform.platform(),
            "korvane": build,
            "rounds": args.rounds,
            "target_ms": args.target_ms,
            "quick": quick,
            "sides": [side.name for side in SIDES],
            "baseline": BASELINE.name,
            "seconds": round(elapsed, 3),
            "bulk_memory": {"count": memory_count, "bytes": memory},
        }
        Path(args.json).write_text(json.dumps(to_json(rows, meta), indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
