"""Count the instructions each uuid operation takes, with and without korvane, under callgrind.

Usage::

    dev/run python3 benchmarks/instructions.py [--calls N] [--workload-count N]
                                               [--runs R] [--out DIR] [--json PATH]

valgrind must be on PATH. The run takes a few minutes: callgrind executes the
interpreter about fifty times slower than the processor does. It prints a
table and writes it to DIR/benchmark.instructions.txt (DIR is docs/ of the
work tree by default). KORVANE_BENCH_QUICK=1 selects a smoke mode (2,000
calls, a workload of 2,000 UUIDs, DIR build/bench-quick/).

Why instructions
----------------
Times on a small shared machine swing by several times from one minute to the
next; the number of instructions an operation executes does not, so it can
show a difference of a few percent, and how far an operation on a UUID is
from the same operation on the 128-bit int inside it (the floor ratios: 1.00
would mean the UUID costs no more than its int). Instructions are not time
(a cache miss or a mispredicted branch costs many), so the timed benchmark,
bench.py, stays the measure of speed.

Valgrind runs the AVX2 routines but not the SHA extensions, and its CPUID
says the processor has none: glibc reads that at start-up, so korvane
chooses its portable SHA-1 here, and the uuid3()/uuid5() rows count the
portable digests on every processor. What SHA-NI gains shows in bench.py.

Method
------
Each operation is a row, compiled into a loop function that runs it N times
(--calls, 20,000 by default), as bench.py builds its loops: the fixtures are
local variables of the loop. A second loop function, made from the same
names, runs ``pass`` N times. Instructions per operation are::

    (instructions of loop(N) - instructions of pass_loop(N)) / N

so that the cost of the loop itself, and of calling it, drops out. The
instructions of one call are read with callgrind's --dump-before: the child
process calls ``os.getppid()`` between the phases, and callgrind writes out,
each time libc's getppid is entered, the instructions counted since the last
such point. Nothing else in the process calls getppid, and the parent checks
that the number of dumps is the number of phases the child reported.

Both sides run the same loop functions in one process: ``stdlib`` with korvane
uninstalled, ``korvane`` after ``korvane.install()``. Before each count the
loops run uncounted, so that the interpreter's specialised instructions are
in place for the side in force, and the cyclic garbage collector is paused,
as timeit does. Rows of no uuid code (``hash(n)``, ``n == m``, ``str(n)``,
``int(h, 16)``, ``object()``) are counted on both sides too; they should
agree, which checks the method.

What an operation costs also depends on the state of the allocator that the
counts before it left: when the object it makes lands in the last free block
of a pool, every call fills that pool and frees it again, about twenty
instructions more. Right before each count a ballast of live objects puts a
pool with room at the head of every size's list (see ballast()), as the live
data of a program would, so that the counts no longer depend on the order of
the rows. What is left is a few instructions a call on where in its arena a
block lies.

Several processes (--runs, 2 by default, run in parallel) each count every
row, each with the opposite order of sides from the one before; the table
shows the fewest instructions a process counted and the largest spread
between the processes. PYTHONHASHSEED is 0 in them, so that hashing of text
repeats.

The workload is plain Python code on UUIDs: make COUNT of them with
``uuid.uuid4()``, build a dict keyed by them, look each up, sort them, and
take ``str()`` of each; counted whole, as one call, with the cyclic
collector running as it would. COUNT is --workload-count, 100,000 by
default; about a minute of callgrind per side. Sorting makes the count per
UUID grow slowly with COUNT (with 20,000 it is about a tenth lower).

The standard library has uuid6(), uuid7() and uuid8() only from 3.14: before
it, the ``uuid7()`` row is absent; ``korvane.uuid7()``, which korvane has on
every version, is counted on the korvane side only.
"""

import argparse
import gc
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
import uuid
from dataclasses import dataclass
from pathlib import Path

import korvane

from bench import (
    QUICK,
    add_output_arguments,
    compile_loop,
    describe_build,
    describe_machine,
    korvane_build,
    progress,
)

SIDES = ("stdlib", "korvane")


@dataclass(frozen=True)
class Row:
    label: str
    statement: str
    # "uuid": counted on both sides and compared; "floor": no uuid code;
    # "korvane": korvane's own function, counted with korvane installed only.
    kind: str = "uuid"
    # Attributes the uuid module must have for the row to exist.
    needs: tuple[str, ...] = ()


ROWS = [
    Row("hash(u)", "hash(u)"),
    Row("u == v", "u == v"),
    Row("u != v", "u != v"),
    Row("u < v", "u < v"),
    Row("str(u)", "str(u)"),
    Row("UUID(s)", "uuid.UUID(s)"),
    Row("UUID(bytes=b)", "uuid.UUID(bytes=b)"),
    Row("uuid3(ns, bytes)", "uuid.uuid3(ns, name_bytes)"),
    Row("uuid4()", "uuid.uuid4()"),
    Row("uuid5(ns, bytes)", "uuid.uuid5(ns, name_bytes)"),
    Row("uuid7()", "uuid.uuid7()", needs=("uuid7",)),
    Row("korvane.uuid7()", "korvane.uuid7()", kind="korvane"),
    Row("hash(n)", "hash(n)", kind="floor"),
    Row("n == m", "n == m", kind="floor"),
    Row("str(n)", "str(n)", kind="floor"),
    Row("int(h, 16)", "int(h, 16)", kind="floor"),
    Row("object()", "object()", kind="floor"),
]

# An operation on a UUID over the one on ints (or the bare allocation) that it
# comes down to.
FLOOR_RATIOS = [
    ("hash(u) / hash(n)", "hash(u)", "hash(n)"),
    ("(u == v) / (n == m)", "u == v", "n == m"),
    ("(u != v) / (n == m)", "u != v", "n == m"),
    ("(u < v) / (n == m)", "u < v", "n == m"),
    ("str(u) / str(n)", "str(u)", "str(n)"),
    ("UUID(s) / int(h, 16)", "UUID(s)", "int(h, 16)"),
    ("UUID(bytes=b) / object()", "UUID(bytes=b)", "object()"),
]

WORKLOAD = "workload"

# Per process: instructions per call by (row label, side); the workload's in all.
Counts = dict[tuple[str, str], float]

# libc's function behind os.getppid(), under both names glibc gives it.
MARKER_SYMBOLS = ("getppid", "__getppid")


def enter(side: str) -> None:
    if side == "korvane":
        korvane.install()
    else:
        korvane.uninstall()
    if korvane.installed() != (side == "korvane"):
        raise RuntimeError(f"could not put the process on the {side} side")


def present_rows() -> list[Row]:
    return [row for row in ROWS if all(hasattr(uuid, name) for name in row.needs)]


def row_sides(row: Row) -> tuple[str, ...]:
    return ("korvane",) if row.kind == "korvane" else SIDES


def ballast() -> list[object]:
    """Live objects that put pools with free room at the head of pymalloc's lists.

    pymalloc serves blocks of up to 512 bytes from pools of one size each,
    taking a block from the first pool of its size's list. When that pool has
    a single free block, a call that makes and drops an object fills the pool
    (which leaves the list) and frees it again (which puts it back): two
    dozen instructions a call that come and go with whatever ran before.
    Sixteen pools' worth of blocks of every size, more than the free room the
    process has, with every other one freed again in the order they were
    made, leaves at the head of each list a pool of the ballast alone, about
    half free; nothing else may allocate between this and the count.
    """
    # The pool size of 64-bit builds; where pools are smaller, the same
    # bytes span more of them, which serves as well.
    pool = 16384
    kept: list[object] = [object() for _ in range(16 * pool // 16)]
    kept += [float(index) for index in range(16 * pool // 32)]
    for size in range(48, 513, 16):
        # A bytes object of length L takes 33 + L bytes: one block of `size`.
        kept += [bytes(size - 33) for _ in range(16 * pool // size)]
    del kept[::2]
    return kept


def workload(count: int) -> None:
    ids = [uuid.uuid4() for _ in range(count)]
    index = {value: position for position, value in enumerate(ids)}
    for value in ids:
        index[value]
    sorted(ids)
    [str(value) for value in ids]


# --- the process under callgrind ---------------------------------------------


def child(calls: int, workload_count: int, korvane_first: bool, plan_path: Path) -> None:
    """Run every count, calling the marker between phases; write the phases' names."""
    korvane.uninstall()
    # u and v are equal UUIDs, distinct objects, as n and m are equal ints.
    u = uuid.UUID("a8098c1a-f86e-11da-bd1a-00112444be1e")
    v = uuid.UUID(int=u.int)
    n = u.int
    m = int(str(n))
    assert u == v and u is not v and n == m and n is not m
    names = {
        "uuid": uuid,
        "korvane": korvane,
        "u": u,
        "v": v,
        "n": n,
        "m": m,
        "s": str(u),
        "h": u.hex,
        "b": u.bytes,
        # bench.py's name: with the namespace, one SHA-1 or MD5 block.
        "ns": uuid.NAMESPACE_DNS,
        "name_bytes": b"www.example.com",
    }
    mark = os.getppid
    # The name of each phase that a call of mark() ends, in order; None for
    # the setup between counts, which is not reported.
    phases: list[object] = []
    kept: list[object] | None = None
    warm = max(100, calls // 20)
    sides = SIDES[::-1] if korvane_first else SIDES
    rows = present_rows()
    loops = {row.label: compile_loop(row.statement, names) for row in rows}
    # The empty loop has the same defaults, so that calling it costs the same.
    empty = compile_loop("pass", names)

    mark()  # ends the start-up
    for index, row in enumerate(rows):
        order = sides if index % 2 == 0 else sides[::-1]
        for side in (side for side in order if side in row_sides(row)):
            loop = loops[row.label]
            enter(side)
            loop(warm)
            empty(warm)
            gc.collect()
            gc.disable()
            kept = None
            kept = ballast()
            mark()
            phases.append(None)
            loop(calls)
            mark()
            phases.append([row.label, side, "op"])
            empty(calls)
            mark()
            phases.append([row.label, side, "empty"])
            gc.enable()
    for side in sides:
        enter(side)
        workload(max(100, workload_count // 20))
        gc.collect()
        kept = None
        kept = ballast()
        mark()
        phases.append(None)
        workload(workload_count)
        mark()
        phases.append([WORKLOAD, side, "op"])
    del kept
    korvane.uninstall()
    plan_path.write_text(json.dumps(phases))


# --- the parent ----------------------------------------------------------------


def read_dumps(out_file: Path) -> dict[int, int]:
    """Instructions of each part that callgrind wrote for one process, by part number."""
    parts = {}
    for path in out_file.parent.glob(out_file.name + "*"):
        part = total = None
        with path.open(errors="replace") as lines:
            for line in lines:
                if line.startswith("part:"):
                    part = int(line.split()[1])
                elif line.startswith(("summary:", "totals:")):
                    total = int(line.split()[1])
                    break
        if part is None or total is None:
            raise RuntimeError(f"{path}: no part number or total in callgrind's output")
        parts[part] = total
    return parts


def count(args: argparse.Namespace) -> list[Counts]:
    """Count every row in --runs processes under callgrind, in parallel."""
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        sys.exit("instructions: valgrind is not on PATH")
    env = dict(os.environ, PYTHONHASHSEED="0")
    with tempfile.TemporaryDirectory(prefix="korvane-callgrind-") as tmp:
        jobs = []
        for run in range(args.runs):
            out_file = Path(tmp) / f"run{run}.out"
            plan = Path(tmp) / f"run{run}.json"
            log = Path(tmp) / f"run{run}.log"
            command = [valgrind, "--tool=callgrind", f"--callgrind-out-file={out_file}"]
            command += [f"--dump-before={symbol}" for symbol in MARKER_SYMBOLS]
            command += ["--dump-line=no", f"--log-file={log}"]
            command += [sys.executable, __file__, "--child", str(plan)]
            command += ["--calls", str(args.calls), "--workload-count", str(args.workload_count)]
            command += ["--korvane-first"] if run % 2 else []
            jobs.append((subprocess.Popen(command, env=env), out_file, plan, log))
        results = []
        for process, out_file, plan, log in jobs:
            if process.wait():
                sys.stderr.write(log.read_text(errors="replace")[-4000:])
                code = process.returncode
                sys.exit(f"instructions: the process under callgrind exited with {code}")
            phases = json.loads(plan.read_text())
            parts = read_dumps(out_file)
            # Part 1 is the start-up, then one part per phase, then the exit.
            if sorted(parts) != list(range(1, len(phases) + 3)):
                sys.exit(
                    f"instructions: callgrind wrote parts {sorted(parts)} for {len(phases)} phases:"
                    " something else in the process entered getppid, or the marker was not seen"
                )
            totals = {}
            for number, phase in enumerate(phases, start=2):
                if phase is not None:
                    label, side, what = phase
                    totals[label, side, what] = parts[number]
            per_call = {}
            for (label, side, what), total in totals.items():
                if label == WORKLOAD:
                    per_call[label, side] = float(total)
                elif what == "op":
                    per_call[label, side] = (total - totals[label, side, "empty"]) / args.calls
            results.append(per_call)
        return results


def format_count(value: float | None) -> str:
    if value is None:
        return "-"
    return f"{value:,.0f}" if abs(value) >= 100 else f"{value:,.1f}"


def align(table: list[list[str]]) -> list[str]:
    widths = [max(len(cells[i]) for cells in table) for i in range(len(table[0]))]
    return [
        "  ".join([cells[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(cells[1:], widths[1:])])
        for cells in table
    ]


def report(args: argparse.Namespace, runs: list[Counts], seconds: float) -> str:
    keys = set().union(*runs)
    best = {key: min(run[key] for run in runs if key in run) for key in keys}
    spread = {
        key: max(run[key] for run in runs) - min(run[key] for run in runs)
        for key in keys
        if all(key in run for run in runs)
    }

    def get(label: str, side: str) -> float | None:
        return best.get((label, side))

    build = describe_build(korvane_build())
    lines = [
        f"{platform.python_implementation()} {platform.python_version()} on {platform.machine()}"
        f" | korvane: {build}",
        f"instructions per operation, counted by callgrind: (a loop of {args.calls:,} operations"
        f" - the same loop of `pass`) / {args.calls:,}",
        f"the fewest that {args.runs} processes counted; PYTHONHASHSEED=0;"
        " stdlib/korvane: how many times fewer korvane runs",
        "",
    ]
    table = [["operation, instructions/op", "stdlib", "korvane", "stdlib/korvane"]]
    rows = present_rows()
    for heading, kinds in (("", ("uuid", "korvane")), ("floor: no uuid code", ("floor",))):
        if heading:
            table.append([heading, "", "", ""])
        for row in (row for row in rows if row.kind in kinds):
            ours, theirs = get(row.label, "korvane"), get(row.label, "stdlib")
            fewer = f"{theirs / ours:.2f}x" if ours and theirs is not None else "-"
            table.append([row.label, format_count(theirs), format_count(ours), fewer])
    text = align(table)
    lines += [text[0], "-" * len(text[0])] + text[1:]

    lines += ["", "floor ratios: the operation on a UUID over the one on its int, or a bare object"]
    table = [["ratio", "stdlib", "korvane"]]
    for name, top, bottom in FLOOR_RATIOS:
        cells = [name]
        for side in SIDES:
            a, b = get(top, side), get(bottom, side)
            cells.append(f"{a / b:.2f}" if a is not None and b else "-")
        table.append(cells)
    text = align(table)
    lines += [text[0], "-" * len(text[0])] + text[1:]

    stdlib_work, korvane_work = get(WORKLOAD, "stdlib"), get(WORKLOAD, "korvane")
    uuids = args.workload_count
    lines += [
        "",
        f"workload: {uuids:,} uuid.uuid4(), a dict keyed by them, a lookup of each, sorted(),"
        " str() of each; counted whole (one call, the collector running)",
    ]
    table = [["side", "instructions", "per UUID"]]
    for side, value in (("stdlib", stdlib_work), ("korvane", korvane_work)):
        table.append([side, format_count(value), format_count(value / uuids if value else None)])
    text = align(table)
    lines += ["  " + line for line in text]
    if stdlib_work and korvane_work:
        lines.append(
            f"  stdlib/korvane: {stdlib_work / korvane_work:.2f}x"
            f" (korvane runs {korvane_work / stdlib_work:.1%} of the stdlib's instructions)"
        )

    if args.runs > 1 and spread:
        per_op = {key: value for key, value in spread.items() if key[0] != WORKLOAD}
        worst = max(per_op, key=lambda key: per_op[key] / max(best[key], 1.0))
        work = max(spread.get((WORKLOAD, side), 0) / best[WORKLOAD, side] for side in SIDES)
        lines += [
            "",
            f"largest spread between the {args.runs} processes: {per_op[worst]:.1f} instructions/op"
            f" ({per_op[worst] / max(best[worst], 1.0):.2%}) in {worst[0]} on {worst[1]};"
            f" workload: {work:.3%}",
        ]
    lines.append(f"\n{describe_machine()}; ran in {seconds:.0f} s")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=2_000 if QUICK else 20_000)
    parser.add_argument("--workload-count", type=int, default=2_000 if QUICK else 100_000)
    parser.add_argument("--runs", type=int, default=2, help="processes under callgrind")
    add_output_arguments(parser, "benchmark.instructions.txt")
    parser.add_argument("--child", metavar="PLAN", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--korvane-first", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.calls < 1 or args.workload_count < 1 or args.runs < 1:
        parser.error("--calls, --workload-count and --runs must be positive")
    if args.child:
        child(args.calls, args.workload_count, args.korvane_first, args.child)
        return 0

    started = time.perf_counter()
    progress(f"counting under callgrind in {args.runs} processes (a few minutes)")
    runs = count(args)
    text = report(args, runs, time.perf_counter() - started)
    print(text)
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "benchmark.instructions.txt").write_text(text + "\n")
    progress(f"wrote {args.out / 'benchmark.instructions.txt'}")
    if args.json:
        entries = [
            {
                "operation": label,
                "side": side,
                "per_process": [run.get((label, side)) for run in runs],
            }
            for label, side in sorted(set().union(*runs))
        ]
        meta = {
            "python": sys.version,
            "calls": args.calls,
            "workload_count": args.workload_count,
            "runs": args.runs,
            "counts": entries,
        }
        Path(args.json).write_text(json.dumps(meta, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
