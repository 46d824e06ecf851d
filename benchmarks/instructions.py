"""Count the instructions each uuid operation takes, with and without korvane, under callgrind.

Usage::

    dev/run python3 benchmarks/instructions.py [--calls N] [--workload-count N]
                                               [--runs R] [--peers DIR] [--out DIR] [--json PATH]

valgrind must be on PATH. The run takes a few minutes: callgrind executes the
interpreter about fifty times slower than the processor does. It prints a
table and writes it to DIR/benchmark.instructions.txt (DIR is docs/ of the
work tree by default). KORVANE_BENCH_QUICK=1 selects a smoke mode (2,000
calls, a workload of 2,000 UUIDs, DIR build/bench-quick/).

On aarch64 (``make bench-instructions ARCH=aarch64``, which runs this under
``ARCH=aarch64 KORVANE_COUNT_INSTRUCTIONS=1 dev/run``) the counter is qemu-user
instead: Debian bookworm's qemu-aarch64 with the plugin tests/plugin/insn.c,
which counts the guest instructions the emulated interpreter executes and
writes, at each getppid system call, the count since the one before, as
callgrind's --dump-before does here. dev/run hands the emulator and the plugin
on as KORVANE_QEMU and KORVANE_QEMU_PLUGIN. The table goes to
DIR/benchmark.instructions.aarch64.txt. These are instructions of the arm64
build, not time on any processor: no cache, pipeline or vector unit of a real
core is modelled, so they compare implementations run the same way and
nothing more.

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

Peers
-----
With --peers DIR the packages that bench.py times beside korvane (its
PEER_PACKAGES, at the same pinned versions) are counted too, each in its own
column, on the operations they have, in the same processes and loops as the
other sides: their module is bound to the name ``uuid`` and, for a peer with
a UUID type of its own, u and v are of that type with the same value.
Peers run with korvane uninstalled. DIR holds them (put first on sys.path);
when they are missing there, pip installs their published wheels for this
machine (``--platform manylinux2014_<machine> --only-binary=:all:``) into it.
"vs fastest peer" is the fewest instructions a peer took over korvane's.
"""

import argparse
import gc
import importlib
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
from typing import Callable

import korvane

from bench import (
    PEER_BY_NAME,
    PEER_PACKAGES,
    PEERS,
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

# The peers that have each row's operation, by label; a row not named here has
# none. uuid_utils.compat has generators only: its UUID is the stdlib's class.
OWN_TYPE_PEERS = tuple(peer.side.name for peer in PEERS if peer.own_type)
GENERATOR_PEERS = tuple(peer.side.name for peer in PEERS)
PEER_ROWS = {
    **dict.fromkeys(
        ("hash(u)", "u == v", "u != v", "u < v", "str(u)", "UUID(s)", "UUID(bytes=b)"),
        OWN_TYPE_PEERS,
    ),
    "uuid3(ns, bytes)": GENERATOR_PEERS,
    "uuid4()": GENERATOR_PEERS,
    "uuid5(ns, bytes)": GENERATOR_PEERS,
    "uuid7()": GENERATOR_PEERS,
    # Beside korvane's own uuid7() where the stdlib has none to compare.
    "korvane.uuid7()": GENERATOR_PEERS,
}
# What a peer runs for a row of korvane's own function.
PEER_STATEMENTS = {"korvane.uuid7()": "uuid.uuid7()"}


def enter(side: str) -> None:
    # A peer runs with korvane uninstalled, as the stdlib does.
    if side == "korvane":
        korvane.install()
    else:
        korvane.uninstall()
    if korvane.installed() != (side == "korvane"):
        raise RuntimeError(f"could not put the process on the {side} side")


def present_rows() -> list[Row]:
    return [row for row in ROWS if all(hasattr(uuid, name) for name in row.needs)]


def row_sides(row: Row, peers: tuple[str, ...] = ()) -> tuple[str, ...]:
    """The sides that count `row`: stdlib and korvane, or korvane alone, then
    those of `peers` that have the operation."""
    ours = ("korvane",) if row.kind == "korvane" else SIDES
    if row.kind == "korvane" and any(other.label == "uuid7()" for other in present_rows()):
        # The peers' uuid7() is counted in the stdlib's row.
        return ours
    return ours + tuple(name for name in PEER_ROWS.get(row.label, ()) if name in peers)


def import_peers(folder: Path) -> dict[str, object]:
    """The peers' modules by side name, from `folder` first; the missing are left out."""
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))
    loaded = {}
    for peer in PEERS:
        try:
            loaded[peer.side.name] = importlib.import_module(peer.module)
        except ImportError:
            pass
    return loaded


def provide_peers(folder: Path) -> None:
    """Make every peer importable from `folder`, installing its wheel for this machine there."""
    if len(import_peers(folder)) == len(PEERS):
        return
    version = f"{sys.version_info.major}.{sys.version_info.minor}"
    command = [sys.executable, "-m", "pip", "install", "--quiet", "--disable-pip-version-check"]
    command += ["--root-user-action=ignore", "--no-deps", "--upgrade", "--target", str(folder)]
    # The published wheels for this machine, never a build from source.
    command += ["--only-binary=:all:", f"--platform=manylinux2014_{platform.machine()}"]
    command += ["--implementation=cp", f"--python-version={version}"]
    command += [f"{name}=={pin}" for name, pin in PEER_PACKAGES.items()]
    progress(f"installing {', '.join(PEER_PACKAGES)} into {folder}")
    if subprocess.run(command).returncode:
        sys.exit("instructions: pip could not install the peers")
    importlib.invalidate_caches()
    loaded = import_peers(folder)
    missing = [peer.side.name for peer in PEERS if peer.side.name not in loaded]
    if missing:
        sys.exit(f"instructions: {', '.join(missing)} did not import from {folder}")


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


def workload(count: int, module=uuid) -> None:
    ids = [module.uuid4() for _ in range(count)]
    index = {value: position for position, value in enumerate(ids)}
    for value in ids:
        index[value]
    sorted(ids)
    [str(value) for value in ids]


# --- the process under callgrind ---------------------------------------------


def peer_names(names: dict[str, object], side: str, module) -> dict[str, object]:
    """The fixtures of a peer's loops: its module as `uuid`, u, v and ns of its own type."""
    own = dict(names, uuid=module)
    if PEER_BY_NAME[side].own_type:
        own["u"] = module.UUID(str(names["u"]))
        own["v"] = module.UUID(int=names["v"].int)
        own["ns"] = module.UUID(str(names["ns"]))
    return own


def child(
    calls: int,
    workload_count: int,
    korvane_first: bool,
    plan_path: Path,
    peers_folder: Path | None,
) -> None:
    """Run every count, calling the marker between phases; write the phases' names."""
    korvane.uninstall()
    peers = import_peers(peers_folder) if peers_folder else {}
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
    loops = {}
    for row in rows:
        # stdlib and korvane run the very same function.
        shared = compile_loop(row.statement, names)
        loops.update({(row.label, side): shared for side in row_sides(row) if side in SIDES})
    for side, module in peers.items():
        own = peer_names(names, side, module)
        for row in rows:
            if side in row_sides(row, tuple(peers)):
                statement = PEER_STATEMENTS.get(row.label, row.statement)
                loops[row.label, side] = compile_loop(statement, own)
    # The empty loop has the same defaults, so that calling it costs the same.
    empty = compile_loop("pass", names)

    mark()  # ends the start-up
    for index, row in enumerate(rows):
        order = sides if index % 2 == 0 else sides[::-1]
        # The peers last, after both orders of stdlib and korvane.
        order += tuple(peers)
        for side in (side for side in order if (row.label, side) in loops):
            loop = loops[row.label, side]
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
    for side in sides + tuple(peers):
        module = peers.get(side, uuid)
        enter(side)
        workload(max(100, workload_count // 20), module)
        gc.collect()
        kept = None
        kept = ballast()
        mark()
        phases.append(None)
        workload(workload_count, module)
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


def read_plugin_parts(out_file: Path) -> dict[int, int]:
    """Instructions of each part that tests/plugin/insn.c wrote for one process, by part number."""
    parts = {}
    for line in out_file.read_text().splitlines():
        part, total = line.split()
        parts[int(part)] = int(total)
    return parts


@dataclass(frozen=True)
class Counter:
    """What counts a process's instructions, and how its parts are read back."""

    name: str
    # The command that runs the child under it, from the file it writes and a log.
    command: Callable[[Path, Path], list[str]]
    read: Callable[[Path], dict[int, int]]
    # Where its output goes: the log file, or None for the process's stderr.
    logs_to_file: bool


def callgrind() -> Counter:
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        sys.exit("instructions: valgrind is not on PATH")

    def command(out_file: Path, log: Path) -> list[str]:
        line = [valgrind, "--tool=callgrind", f"--callgrind-out-file={out_file}"]
        line += [f"--dump-before={symbol}" for symbol in MARKER_SYMBOLS]
        return line + ["--dump-line=no", f"--log-file={log}"]

    return Counter("callgrind", command, read_dumps, logs_to_file=False)


def qemu_plugin() -> Counter:
    emulator, plugin = os.environ.get("KORVANE_QEMU"), os.environ.get("KORVANE_QEMU_PLUGIN")
    if not emulator or not plugin:
        sys.exit(
            "instructions: on aarch64 the counter is qemu-user with tests/plugin/insn.c, which"
            " `make bench-instructions ARCH=aarch64` provides (KORVANE_QEMU, KORVANE_QEMU_PLUGIN)"
        )

    def command(out_file: Path, log: Path) -> list[str]:
        return [emulator, "-plugin", f"{plugin},out={out_file}"]

    return Counter("qemu-user 7.2 with tests/plugin/insn.c", command, read_plugin_parts, True)


def counter() -> Counter:
    return qemu_plugin() if platform.machine() == "aarch64" else callgrind()


def count(args: argparse.Namespace, tool: Counter) -> list[Counts]:
    """Count every row in --runs processes under `tool`, in parallel."""
    env = dict(os.environ, PYTHONHASHSEED="0")
    with tempfile.TemporaryDirectory(prefix="korvane-instructions-") as tmp:
        jobs = []
        for run in range(args.runs):
            out_file = Path(tmp) / f"run{run}.out"
            plan = Path(tmp) / f"run{run}.json"
            log = Path(tmp) / f"run{run}.log"
            command = tool.command(out_file, log)
            command += [sys.executable, __file__, "--child", str(plan)]
            command += ["--calls", str(args.calls), "--workload-count", str(args.workload_count)]
            command += ["--korvane-first"] if run % 2 else []
            command += ["--peers", str(args.peers)] if args.peers else []
            stderr = log.open("w") if tool.logs_to_file else None
            jobs.append((subprocess.Popen(command, env=env, stderr=stderr), out_file, plan, log))
        results = []
        for process, out_file, plan, log in jobs:
            if process.wait():
                sys.stderr.write(log.read_text(errors="replace")[-4000:])
                code = process.returncode
                sys.exit(f"instructions: the process under {tool.name} exited with {code}")
            phases = json.loads(plan.read_text())
            parts = tool.read(out_file)
            # Part 1 is the start-up, then one part per phase, then the exit.
            if sorted(parts) != list(range(1, len(phases) + 3)):
                sys.exit(
                    f"instructions: {tool.name} wrote parts {sorted(parts)} for {len(phases)}"
                    " phases: something else in the process entered getppid, or the marker was"
                    " not seen"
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


def report(args: argparse.Namespace, tool: Counter, runs: list[Counts], seconds: float) -> str:
    keys = set().union(*runs)
    counted = {side for _, side in keys}
    peers = [peer.side.name for peer in PEERS if peer.side.name in counted]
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
        f"instructions per operation, counted by {tool.name}: (a loop of {args.calls:,} operations"
        f" - the same loop of `pass`) / {args.calls:,}",
        f"the fewest that {args.runs} processes counted; PYTHONHASHSEED=0;"
        " stdlib/korvane: how many times fewer korvane runs",
    ]
    if tool.name != "callgrind":
        lines.append(
            "guest instructions of the emulated arm64 interpreter, not time: no cache, pipeline"
            " or vector unit of a real core is modelled"
        )
    if peers:
        versions = ", ".join(f"{name} {pin}" for name, pin in PEER_PACKAGES.items())
        lines.append(
            f"peers ({versions}, their published wheels) with korvane uninstalled; *: the fewest"
            " of the peers; vs fastest peer: its count over korvane's"
        )
    lines.append("")
    table = [["operation, instructions/op", "stdlib", "korvane", "stdlib/korvane"]]
    table[0] += peers + (["vs fastest peer"] if peers else [])
    rows = present_rows()
    for heading, kinds in (("", ("uuid", "korvane")), ("floor: no uuid code", ("floor",))):
        if heading:
            table.append([heading] + [""] * (len(table[0]) - 1))
        for row in (row for row in rows if row.kind in kinds):
            ours, theirs = get(row.label, "korvane"), get(row.label, "stdlib")
            fewer = f"{theirs / ours:.2f}x" if ours and theirs is not None else "-"
            cells = [row.label, format_count(theirs), format_count(ours), fewer]
            if peers:
                theirs_peers = {name: get(row.label, name) for name in peers}
                present = {name: value for name, value in theirs_peers.items() if value is not None}
                fastest = min(present, key=present.get) if present else None
                cells += [
                    format_count(value) + ("*" if name == fastest else " ")
                    for name, value in theirs_peers.items()
                ]
                versus = present[fastest] / ours if fastest and ours else None
                cells.append(f"{versus:.2f}x" if versus is not None else "-")
            table.append(cells)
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
    for side in SIDES + tuple(peers):
        value = get(WORKLOAD, side)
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
        work = max(
            spread.get((WORKLOAD, side), 0) / best[WORKLOAD, side]
            for side in SIDES + tuple(peers)
        )
        lines += [
            "",
            f"largest spread between the {args.runs} processes: {per_op[worst]:.1f} instructions/op"
            f" ({per_op[worst] / max(best[worst], 1.0):.2%}) in {worst[0]} on {worst[1]};"
            f" workload: {work:.3%}",
        ]
    machine = describe_machine()
    if tool.name != "callgrind":
        machine = f"emulated on {machine}"
    lines.append(f"\n{machine}; ran in {seconds:.0f} s")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=2_000 if QUICK else 20_000)
    parser.add_argument("--workload-count", type=int, default=2_000 if QUICK else 100_000)
    parser.add_argument("--runs", type=int, default=2, help="processes under callgrind")
    parser.add_argument(
        "--peers", metavar="DIR", type=Path, help="count the peers too, installed into DIR"
    )
    add_output_arguments(parser, "benchmark.instructions.txt")
    parser.add_argument("--child", metavar="PLAN", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--korvane-first", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.calls < 1 or args.workload_count < 1 or args.runs < 1:
        parser.error("--calls, --workload-count and --runs must be positive")
    if args.child:
        child(args.calls, args.workload_count, args.korvane_first, args.child, args.peers)
        return 0

    tool = counter()
    if args.peers:
        args.peers = args.peers.resolve()
        provide_peers(args.peers)
    started = time.perf_counter()
    progress(f"counting under {tool.name} in {args.runs} processes (a few minutes)")
    runs = count(args, tool)
    text = report(args, tool, runs, time.perf_counter() - started)
    print(text)
    args.out.mkdir(parents=True, exist_ok=True)
    # The x86_64 table keeps its name; another machine's goes beside it.
    machine = platform.machine()
    name = "benchmark.instructions.txt"
    if machine != "x86_64":
        name = f"benchmark.instructions.{machine}.txt"
    (args.out / name).write_text(text + "\n")
    progress(f"wrote {args.out / name}")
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
