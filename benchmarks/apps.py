"""What applications gain: whole workloads of client libraries, with and without korvane.

Usage::

    dev/run python3 benchmarks/apps.py [--rounds N] [--fraction F] [--out DIR]
                                       [--no-counts] [--json PATH]

It prints a table and writes it to DIR/benchmark.apps.txt (DIR is docs/ of the
work tree by default). KORVANE_BENCH_QUICK=1 selects a smoke mode (small
sizes, two rounds, DIR build/bench-quick/) whose figures mean little.

Workloads
---------
Each is written as an application would write it, with nothing in it that
knows about korvane:

- Django's ORM on SQLite in memory: an Author and a Book model whose primary
  keys are UUIDField with the defaults ``uuid.uuid4`` and ``uuid.uuid7``
  (before 3.14, where uuid.py has no uuid7(), ``korvane.uuid7``, the same on
  both sides), a foreign key from Book to Author; ``bulk_create`` of the
  authors and books, the books read back with ``values()``, then as instances
  with ``select_related`` and the foreign key followed, grouped by author, and
  the ``values()`` rows dumped to JSON with DjangoJSONEncoder.
- SQLAlchemy 2's ``Uuid`` type on SQLite in memory: an ORM bulk insert whose
  primary key defaults to ``uuid.uuid4``, then a select of every row as
  instances, totalled per customer (a second ``Uuid`` column).
- psycopg 3 fetching 100,000 uuid values from a throw-away PostgreSQL server
  on a Unix socket, in text and in binary format (``fetchall()``). The server
  and its table are made once; the server's own time is in the timings but
  not in the instruction counts, which are those of the client process.
- pydantic 2: a JSON request body of 20,000 orders, each with two UUID
  fields, validated into models with ``TypeAdapter.validate_json`` and dumped
  back with ``dump_json``.
- Plain Python: 100,000 ``uuid.uuid4()``, a dict keyed by them, a lookup of
  each, ``sorted()``, ``str()`` of each (the workload of instructions.py).

A workload whose libraries or server are missing is left out, with one line
saying why.

Method
------
Timings: one process. Each round runs every workload once on each side,
``stdlib`` (korvane uninstalled) and ``korvane`` (after ``korvane.install()``),
the order of the sides reversed from one workload to the next and from one
round to the next, after one untimed run of each on each side; the tables are
emptied and the collector run before each run, outside the timing. Each step
is timed with ``time.perf_counter_ns()``; a workload's time is the sum of its
steps. The figures are the medians of the rounds, and the speed-up is the
stdlib median over korvane's.

Instructions: one process per side under callgrind (the two in parallel),
PYTHONHASHSEED=0, korvane installed at start-up on the korvane side, as a
sitecustomize would. Each process imports and sets up everything, runs each
workload once at a tenth of its size untimed, then once counted; the steps
are told apart as in instructions.py, by a call of ``os.getppid()`` between
them. Callgrind runs the interpreter about fifty times slower, so the
counted sizes are those of the timings divided by --fraction (4 by default),
which the output states; the counting takes one to two minutes. The ratio
is stdlib instructions over korvane's. Random keys make the counts vary a
little from run to run (sorting, hash collisions, SQLite's pages): counted
twice, a workload's total agreed to 0.2%, a step's to 0.5%.
"""

import argparse
import contextlib
import gc
import importlib.metadata
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from collections import defaultdict
from pathlib import Path
from typing import Callable

import korvane

from bench import (
    QUICK,
    REPO,
    add_output_arguments,
    describe_build,
    describe_machine,
    korvane_build,
    progress,
)
from instructions import MARKER_SYMBOLS, align, enter, read_dumps

# The PostgreSQL server is the throw-away one the psycopg tests start.
sys.path.insert(0, str(REPO / "tests"))
import throwaway_postgres  # noqa: E402

SIDES = ("stdlib", "korvane")
HAS_UUID7 = hasattr(uuid, "uuid7")
# Where uuid.py has no uuid7(), korvane's own stands for it on both sides.
UUID7 = uuid.uuid7 if HAS_UUID7 else korvane.uuid7
UUID7_NAME = "uuid.uuid7" if HAS_UUID7 else "korvane.uuid7"

# A lap ends the step of that name; None ends a stretch that is not reported.
Lap = Callable[[str | None], None]


def notice(message: str) -> None:
    print(f"bench-apps: {message}", file=sys.stderr, flush=True)


def version_of(distribution: str) -> str:
    try:
        return importlib.metadata.version(distribution)
    except importlib.metadata.PackageNotFoundError:
        return "?"


# --- the workloads ---------------------------------------------------------------


class Workload:
    name = ""
    steps: tuple[str, ...] = ()

    def __init__(self, size: int):
        self.size = size

    def label(self, size: int) -> str:
        return self.name

    def reset(self) -> None:
        """Empties what the last run left, outside the measurement."""

    def run(self, lap: Lap, size: int) -> None:
        raise NotImplementedError


class DjangoORM(Workload):
    name = "Django ORM, SQLite"
    steps = ("bulk_create", "values()", "instances + FK", "JSON")
    BOOKS_PER_AUTHOR = 10

    def __init__(self, size: int):
        super().__init__(size)
        import django
        from django.conf import settings

        settings.configure(
            DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": ":memory:"}},
            INSTALLED_APPS=[],
            USE_TZ=True,
        )
        django.setup()
        from django.core.serializers.json import DjangoJSONEncoder
        from django.db import connection, models

        class Author(models.Model):
            id = models.UUIDField(primary_key=True, default=uuid.uuid4)
            name = models.CharField(max_length=100)

            class Meta:
                app_label = "shop"

        class Book(models.Model):
            id = models.UUIDField(primary_key=True, default=UUID7)
            author = models.ForeignKey(Author, on_delete=models.CASCADE, related_name="books")
            title = models.CharField(max_length=200)

            class Meta:
                app_label = "shop"

        with connection.schema_editor() as editor:
            editor.create_model(Author)
            editor.create_model(Book)
        self.Author, self.Book = Author, Book
        self.connection, self.encoder = connection, DjangoJSONEncoder

    def label(self, size: int) -> str:
        return f"Django ORM, SQLite ({size:,} books)"

    def reset(self) -> None:
        with self.connection.cursor() as cursor:
            cursor.execute(f"DELETE FROM {self.Book._meta.db_table}")
            cursor.execute(f"DELETE FROM {self.Author._meta.db_table}")

    def run(self, lap: Lap, size: int) -> None:
        Author, Book = self.Author, self.Book
        authors = Author.objects.bulk_create(
            Author(name=f"author {i}") for i in range(max(1, size // self.BOOKS_PER_AUTHOR))
        )
        Book.objects.bulk_create(
            Book(author=authors[i % len(authors)], title=f"book {i}") for i in range(size)
        )
        lap("bulk_create")
        rows = list(Book.objects.values("id", "author_id", "title"))
        lap("values()")
        by_author = defaultdict(list)
        for book in Book.objects.select_related("author"):
            by_author[book.author.id].append((book.id, book.author.name, book.title))
        lap("instances + FK")
        json.dumps(rows, cls=self.encoder)
        lap("JSON")
        assert len(rows) == size and len(by_author) == len(authors)


class SQLAlchemyORM(Workload):
    name = "SQLAlchemy Uuid, SQLite"
    steps = ("insert", "select")
    CUSTOMERS = 100

    def __init__(self, size: int):
        super().__init__(size)
        import sqlalchemy
        from sqlalchemy.orm import DeclarativeBase, Mapped, Session, mapped_column

        class Base(DeclarativeBase):
            pass

        class Order(Base):
            __tablename__ = "orders"

            id: Mapped[uuid.UUID] = mapped_column(sqlalchemy.Uuid, primary_key=True, default=uuid.uuid4)
            customer: Mapped[uuid.UUID] = mapped_column(sqlalchemy.Uuid)
            amount: Mapped[int]

        self.engine = sqlalchemy.create_engine("sqlite://")
        Base.metadata.create_all(self.engine)
        self.sqlalchemy, self.Session, self.Order = sqlalchemy, Session, Order

    def label(self, size: int) -> str:
        return f"SQLAlchemy Uuid, SQLite ({size:,} rows)"

    def reset(self) -> None:
        with self.engine.begin() as connection:
            connection.exec_driver_sql("DELETE FROM orders")

    def run(self, lap: Lap, size: int) -> None:
        sqlalchemy, Session, Order = self.sqlalchemy, self.Session, self.Order
        customers = [uuid.uuid4() for _ in range(self.CUSTOMERS)]
        with Session(self.engine) as session:
            session.execute(
                sqlalchemy.insert(Order),
                [{"customer": customers[i % self.CUSTOMERS], "amount": i} for i in range(size)],
            )
            session.commit()
        lap("insert")
        totals: dict[uuid.UUID, int] = defaultdict(int)
        with Session(self.engine) as session:
            for order in session.scalars(sqlalchemy.select(Order)):
                totals[order.customer] += order.amount
        lap("select")
        assert len(totals) == min(size, self.CUSTOMERS)


class Psycopg(Workload):
    name = "psycopg 3, PostgreSQL"
    steps = ("text", "binary")

    def __init__(self, size: int, server: dict[str, str]):
        super().__init__(size)
        import psycopg

        self.connection = psycopg.connect(**server, autocommit=True)

    def label(self, size: int) -> str:
        return f"psycopg 3, PostgreSQL ({size:,} uuids)"

    def run(self, lap: Lap, size: int) -> None:
        counts = []
        for binary, step in ((False, "text"), (True, "binary")):
            with self.connection.cursor(binary=binary) as cursor:
                cursor.execute("SELECT id FROM ids LIMIT %s", [size])
                counts.append(len(cursor.fetchall()))
            lap(step)
        assert counts == [size, size]


class Pydantic(Workload):
    name = "pydantic"
    steps = ("validate JSON", "dump JSON")
    CUSTOMERS = 100

    def __init__(self, size: int):
        super().__init__(size)
        import pydantic

        class Order(pydantic.BaseModel):
            id: uuid.UUID
            customer: uuid.UUID
            amount: int

        self.orders = pydantic.TypeAdapter(list[Order])
        self.payloads: dict[int, bytes] = {}

    def label(self, size: int) -> str:
        return f"pydantic ({size:,} models)"

    def payload(self, size: int) -> bytes:
        # An API request body: made once per size, outside the measurement.
        if size not in self.payloads:
            customers = [str(uuid.uuid4()) for _ in range(self.CUSTOMERS)]
            self.payloads[size] = json.dumps(
                [
                    {"id": str(uuid.uuid4()), "customer": customers[i % self.CUSTOMERS], "amount": i}
                    for i in range(size)
                ]
            ).encode()
        return self.payloads[size]

    def run(self, lap: Lap, size: int) -> None:
        body = self.payload(size)
        lap(None)
        orders = self.orders.validate_json(body)
        lap("validate JSON")
        self.orders.dump_json(orders)
        lap("dump JSON")
        assert len(orders) == size


class PlainPython(Workload):
    name = "plain Python"
    steps = ("uuid4()", "dict + lookups", "sorted()", "str()")

    def label(self, size: int) -> str:
        return f"plain Python ({size:,} uuid4)"

    def run(self, lap: Lap, size: int) -> None:
        ids = [uuid.uuid4() for _ in range(size)]
        lap("uuid4()")
        index = {value: position for position, value in enumerate(ids)}
        for value in ids:
            index[value]
        lap("dict + lookups")
        sorted(ids)
        lap("sorted()")
        [str(value) for value in ids]
        lap("str()")


# --- the PostgreSQL server --------------------------------------------------------


@contextlib.contextmanager
def postgres_server(rows: int):
    """Connection arguments of a fresh server holding a table `ids` of `rows`
    random uuids, or a string saying why there is none."""
    try:
        import psycopg
    except ImportError:
        yield "psycopg is not installed for this Python"
        return
    bindir = throwaway_postgres.server_binaries()
    if bindir is None:
        yield "no PostgreSQL server binaries (initdb, postgres) under /usr/lib/postgresql/*/bin"
        return
    try:
        with throwaway_postgres.running_server(bindir) as info:
            with psycopg.connect(**info, autocommit=True) as connection:
                version = connection.execute("SHOW server_version").fetchone()[0]
                connection.execute(
                    "CREATE TABLE ids AS SELECT gen_random_uuid() AS id"
                    " FROM generate_series(1, %s)", [rows]
                )
                connection.execute("VACUUM ANALYZE ids")
            yield dict(info, version=version.split()[0])
    except throwaway_postgres.NoServer as error:
        yield str(error)


# --- setting the workloads up --------------------------------------------------------


def make_workloads(
    sizes: dict[str, int], server: dict[str, str] | None, skipped: dict[str, str]
) -> list[Workload]:
    """The workloads this Python can run; why each other one cannot, into `skipped`."""
    workloads: list[Workload] = []
    try:
        workloads.append(DjangoORM(sizes["django"]))
    except ImportError as error:
        skipped[DjangoORM.name] = f"Django is not installed for this Python ({error.name})"
    try:
        workloads.append(SQLAlchemyORM(sizes["sqlalchemy"]))
    except ImportError as error:
        skipped[SQLAlchemyORM.name] = f"SQLAlchemy is not installed for this Python ({error.name})"
    if server is not None:
        workloads.append(Psycopg(sizes["psycopg"], server))
    try:
        workloads.append(Pydantic(sizes["pydantic"]))
    except ImportError as error:
        skipped[Pydantic.name] = f"pydantic is not installed for this Python ({error.name})"
    workloads.append(PlainPython(sizes["plain"]))
    return workloads


def server_args(server: dict[str, str]) -> dict[str, str]:
    return {key: server[key] for key in ("host", "user", "dbname")}


# --- timings -----------------------------------------------------------------------


class Clock:
    def __init__(self) -> None:
        self.laps: dict[str, int] = {}
        self.start = 0

    def reset(self) -> None:
        self.laps = {}
        self.start = time.perf_counter_ns()

    def lap(self, step: str | None) -> None:
        now = time.perf_counter_ns()
        if step is not None:
            self.laps[step] = now - self.start
        self.start = time.perf_counter_ns()


# (workload name, step, side) -> samples, in ns
Samples = dict[tuple[str, str, str], list[int]]


def time_workloads(workloads: list[Workload], rounds: int) -> Samples:
    clock = Clock()
    samples: Samples = defaultdict(list)

    def once(workload: Workload, side: str) -> dict[str, int]:
        enter(side)
        workload.reset()
        gc.collect()
        clock.reset()
        workload.run(clock.lap, workload.size)
        return clock.laps

    for workload in workloads:
        for side in SIDES:
            once(workload, side)
    for round_index in range(rounds):
        progress(f"round {round_index + 1} of {rounds}")
        for index, workload in enumerate(workloads):
            order = SIDES if (round_index + index) % 2 == 0 else SIDES[::-1]
            for side in order:
                for step, elapsed in once(workload, side).items():
                    samples[workload.name, step, side].append(elapsed)
    enter("stdlib")
    for workload in workloads:
        workload.reset()
    return samples


# --- instructions ------------------------------------------------------------------


def child(side: str, plan: Path, sizes: dict[str, int], server: dict[str, str] | None) -> None:
    """Under callgrind: set up, warm up, then run each workload once between markers."""
    if side == "korvane":
        korvane.install()
    skipped: dict[str, str] = {}
    workloads = make_workloads(sizes, server, skipped)
    mark = os.getppid
    phases: list[object] = []

    def lap(step: str | None) -> None:
        mark()
        phases.append(None if step is None else [workload.name, step])

    mark()  # ends the start-up
    for workload in workloads:
        workload.reset()
        workload.run(lambda step: None, max(10, workload.size // 10))
        workload.reset()
        gc.collect()
        lap(None)
        workload.run(lap, workload.size)
    korvane.uninstall()
    plan.write_text(json.dumps(phases))


# (workload name, step, side) -> instructions
Counts = dict[tuple[str, str, str], int]


def count_workloads(sizes: dict[str, int], server: dict[str, str] | None) -> Counts | str:
    """Instructions of every step on each side, or why there are none."""
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return "valgrind is not on PATH"
    env = dict(os.environ, PYTHONHASHSEED="0")
    with tempfile.TemporaryDirectory(prefix="korvane-callgrind-") as tmp:
        jobs = []
        for side in SIDES:
            out_file, plan, log = (Path(tmp) / f"{side}.{ext}" for ext in ("out", "json", "log"))
            command = [valgrind, "--tool=callgrind", f"--callgrind-out-file={out_file}"]
            command += [f"--dump-before={symbol}" for symbol in MARKER_SYMBOLS]
            command += ["--dump-line=no", f"--log-file={log}"]
            command += [sys.executable, __file__, "--child", side, "--plan", str(plan)]
            command += ["--sizes", json.dumps(sizes)]
            if server is not None:
                command += ["--server", json.dumps(server_args(server))]
            jobs.append((side, subprocess.Popen(command, env=env), out_file, plan, log))
        counts: Counts = {}
        failure = None
        for side, process, out_file, plan, log in jobs:
            if process.wait():
                sys.stderr.write(log.read_text(errors="replace")[-4000:])
                failure = f"the {side} process under callgrind exited with {process.returncode}"
                continue
            phases = json.loads(plan.read_text())
            dumps = read_dumps(out_file)
            # The first dump is the start-up, then one dump per phase, then the exit.
            if sorted(dumps) != list(range(1, len(phases) + 3)):
                failure = (
                    f"callgrind wrote dumps {sorted(dumps)} for {len(phases)} phases on the {side}"
                    " side: something else in the process entered getppid"
                )
                continue
            for number, phase in enumerate(phases, start=2):
                if phase is not None:
                    counts[phase[0], phase[1], side] = dumps[number]
        return failure or counts


# --- the report ----------------------------------------------------------------------


def median(values: list[int]) -> float:
    return statistics.median(values)


def report(
    args: argparse.Namespace,
    workloads: list[Workload],
    skipped: dict[str, str],
    samples: Samples,
    counts: Counts | str | None,
    counted_sizes: dict[str, int],
    server: dict[str, str] | None,
    seconds: float,
) -> str:
    libraries = []
    for label, distribution in (("Django", "django"), ("SQLAlchemy", "sqlalchemy")):
        libraries.append(f"{label} {version_of(distribution)}")
    if server is not None:
        import psycopg

        implementation = PSYCOPG_IMPLEMENTATIONS.get(psycopg.pq.__impl__, psycopg.pq.__impl__)
        libraries.append(
            f"psycopg {version_of('psycopg')} ({implementation}), PostgreSQL {server['version']}"
        )
    lines = [
        f"{platform.python_implementation()} {platform.python_version()} on {platform.machine()}"
        f" | korvane: {describe_build(korvane_build())}",
        "; ".join(libraries),
        f"time: median of {args.rounds} interleaved rounds in one process, korvane installed"
        " and not; speed-up = stdlib time / korvane time",
    ]
    if isinstance(counts, dict):
        shown = ", ".join(
            f"{workload.name} {counted_sizes[key]:,}"
            for key, workload in zip(SIZE_KEYS, workloads_by_key(workloads))
            if workload is not None
        )
        lines.append(
            "instructions: callgrind, one process per side, PYTHONHASHSEED=0, at smaller sizes"
            f" ({shown}); ratio = stdlib instructions / korvane instructions"
        )
    elif isinstance(counts, str):
        lines.append(f"instructions: not counted ({counts})")
    else:
        lines.append("instructions: not counted (--no-counts)")
    lines.append(f"Book and Author keys: {UUID7_NAME} and uuid.uuid4")
    lines.append("")

    def ratio(top: float | None, bottom: float | None) -> str:
        return f"{top / bottom:.2f}x" if top and bottom else "-"

    table = [["workload", "stdlib ms", "korvane ms", "speed-up", "instr. ratio"]]
    for workload in workloads:
        rows = [(workload.label(workload.size), workload.steps, "")]
        if len(workload.steps) > 1:
            rows += [(step, (step,), "  ") for step in workload.steps]
        for label, steps, indent in rows:
            times = []
            for side in SIDES:
                per_round = [
                    sum(samples[workload.name, step, side][i] for step in steps)
                    for i in range(args.rounds)
                ]
                times.append(median(per_round) / 1e6)
            instructions = [None, None]
            if isinstance(counts, dict):
                instructions = [
                    sum(counts.get((workload.name, step, side), 0) for step in steps) or None
                    for side in SIDES
                ]
            table.append(
                [
                    indent + label,
                    f"{times[0]:,.1f}",
                    f"{times[1]:,.1f}",
                    ratio(*times),
                    ratio(*instructions),
                ]
            )
    text = align(table)
    lines += [text[0], "-" * len(text[0])] + text[1:]
    for name, why in skipped.items():
        lines.append(f"{name}: skipped, {why}")
    if server is not None and psycopg.pq.__impl__ != "python":
        lines.append(
            "psycopg's C implementation makes its UUIDs with UUID.__new__ and"
            " object.__setattr__, past every function korvane patches: it gains nothing there"
        )
    lines.append(f"\n{describe_machine()}; ran in {seconds:.0f} s")
    return "\n".join(lines)


# What psycopg.pq.__impl__ names.
PSYCOPG_IMPLEMENTATIONS = {
    "python": "pure Python",
    "c": "C implementation, psycopg-c",
    "binary": "C implementation, psycopg-binary",
}

SIZE_KEYS = ("django", "sqlalchemy", "psycopg", "pydantic", "plain")
KINDS = (DjangoORM, SQLAlchemyORM, Psycopg, Pydantic, PlainPython)


def workloads_by_key(workloads: list[Workload]) -> list[Workload | None]:
    return [next((w for w in workloads if type(w) is kind), None) for kind in KINDS]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=2 if QUICK else 10)
    parser.add_argument(
        "--fraction", type=int, default=4, help="counted sizes are the timed ones / this"
    )
    parser.add_argument("--scale", type=float, default=0.05 if QUICK else 1.0, help=argparse.SUPPRESS)
    add_output_arguments(parser, "benchmark.apps.txt")
    parser.add_argument("--no-counts", action="store_true", help="time only, no callgrind")
    parser.add_argument("--child", choices=SIDES, help=argparse.SUPPRESS)
    parser.add_argument("--plan", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--sizes", type=json.loads, help=argparse.SUPPRESS)
    parser.add_argument("--server", type=json.loads, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        child(args.child, args.plan, args.sizes, args.server)
        return 0
    if args.rounds < 1 or args.fraction < 1:
        parser.error("--rounds and --fraction must be positive")

    started = time.perf_counter()
    base = {
        "django": 5_000,
        "sqlalchemy": 5_000,
        "psycopg": 100_000,
        "pydantic": 20_000,
        "plain": 100_000,
    }
    sizes = {key: max(10, int(value * args.scale)) for key, value in base.items()}
    counted = {key: max(10, value // args.fraction) for key, value in sizes.items()}
    skipped: dict[str, str] = {}
    with postgres_server(sizes["psycopg"]) as server:
        if isinstance(server, str):
            skipped[Psycopg.name] = server
            notice(f"{Psycopg.name}: skipped, {server}")
            server = None
        workloads = make_workloads(sizes, server and server_args(server), skipped)
        for name, why in skipped.items():
            if name != Psycopg.name:
                notice(f"{name}: skipped, {why}")
        progress(f"timing {len(workloads)} workloads, {args.rounds} rounds")
        samples = time_workloads(workloads, args.rounds)
        counts: Counts | str | None = None
        if not args.no_counts:
            progress("counting instructions under callgrind (a few minutes)")
            counts = count_workloads(counted, server)
            if isinstance(counts, str):
                notice(f"instructions not counted: {counts}")
    text = report(
        args, workloads, skipped, samples, counts, counted, server, time.perf_counter() - started
    )
    print(text)
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "benchmark.apps.txt").write_text(text + "\n")
    progress(f"wrote {args.out / 'benchmark.apps.txt'}")
    if args.json:
        meta = {
            "python": sys.version,
            "sizes": sizes,
            "counted_sizes": counted,
            "skipped": skipped,
            "samples_ns": [
                {"workload": w, "step": s, "side": side, "samples": values}
                for (w, s, side), values in sorted(samples.items())
            ],
            "instructions": [
                {"workload": w, "step": s, "side": side, "count": value}
                for (w, s, side), value in sorted(counts.items())
            ]
            if isinstance(counts, dict)
            else counts,
        }
        Path(args.json).write_text(json.dumps(meta, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
