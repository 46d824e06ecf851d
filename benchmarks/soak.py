"""A long run of mixed uuid work with korvane installed, watching the process size.

Usage::

    dev/run python3 benchmarks/soak.py [--ops N] [--every N] [--warmup N] [--tolerance-kib K]

(`make soak` runs it with the defaults.)

One process installs korvane and then performs N operations (10 million by
default), cycling through every kind the uuid module offers: generation of
each version, with and without arguments, and korvane's own generators;
parsing of every text and byte form; every rendering and property;
comparisons, hashing and dictionary use; pickling and copying; calls that
korvane hands on to uuid.py, including those that raise; UUID subclass
instances; and rebinding uuid.getnode and uuid._node, which korvane's
dictionary watcher follows. Results are checked as they go, so the run also
fails on a wrong value.

The live data stays the same size throughout: new values replace old ones in
a fixed ring, and the dictionary of values is kept at a fixed count. Every
--every operations (and at the end) the script prints the resident set size
read from /proc/self/statm, the interpreter's count of allocated memory
blocks and, on a debug interpreter, its total reference count, each after a
full garbage collection. Memory that korvane failed to release would make
them climb for the whole run. Once the --warmup operations are done, the
process must stay within --tolerance-kib of its size at that point; the
script prints its verdict and exits with 1 when it does not.
"""

import argparse
import copy
import gc
import os
import pickle
import sys
import time
import uuid

import korvane

PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
RING_SIZE = 4096
DNS_PYTHON_ORG = uuid.UUID("886313e1-3b8a-5372-9b90-0c9aee199e5d")
DICT_SIZE = 2048


def resident_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE_SIZE // 1024


class Sub(uuid.UUID):
    """A subclass with an attribute dictionary of its own."""


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def make_operations(ring, table):
    """The operations of one round, each a function of the round number."""
    ns = uuid.NAMESPACE_DNS
    fixed = uuid.UUID("12345678-1234-5678-9abc-def012345678")
    text = str(fixed)
    real_getnode = uuid.getnode

    def fixed_getnode():
        return 0x0123456789AB

    def remember(u, i):
        ring[i % RING_SIZE] = u

    def pick(i, salt):
        # A slot far from the ones just written, so that every kind of value
        # is read by every operation in turn.
        return ring[(i * 2654435761 + salt) % RING_SIZE]

    def generate(i):
        slot = 10 * i
        remember(uuid.uuid1(), slot)
        remember(uuid.uuid1(node=i & 0xFFFFFFFFFFFF, clock_seq=i & 0x3FFF), slot + 1)
        check(uuid.uuid3(ns, "name-%d" % (i & 1023)).version == 3, "uuid3")
        check(uuid.uuid3(ns, b"bytes name").version == 3, "uuid3 of bytes")
        remember(uuid.uuid4(), slot + 2)
        check(uuid.uuid5(ns, "python.org") == DNS_PYTHON_ORG, "uuid5")
        remember(uuid.uuid6(), slot + 3)
        remember(uuid.uuid6(node=i, clock_seq=7), slot + 4)
        remember(uuid.uuid7(), slot + 5)
        remember(uuid.uuid8(), slot + 6)
        check(uuid.uuid8(i, i, i).version == 8, "uuid8 of fields")
        remember(korvane.uuid6(), slot + 7)
        remember(korvane.uuid7(), slot + 8)
        remember(korvane.uuid8(), slot + 9)
        return 14

    def parse(i):
        u = pick(i, 0)
        s = str(u)
        check(uuid.UUID(s) == u, "UUID(str)")
        check(uuid.UUID("{%s}" % s) == u, "UUID({str})")
        check(uuid.UUID("urn:uuid:" + s) == u, "UUID(urn)")
        check(uuid.UUID(hex=u.hex) == u, "UUID(hex=)")
        check(uuid.UUID(bytes=u.bytes) == u, "UUID(bytes=)")
        check(uuid.UUID(bytes_le=u.bytes_le) == u, "UUID(bytes_le=)")
        check(uuid.UUID(fields=u.fields) == u, "UUID(fields=)")
        check(uuid.UUID(int=u.int) == u, "UUID(int=)")
        check(uuid.UUID(int=u.int, version=4).version == 4, "UUID(int=, version=)")
        check(uuid.UUID._from_int(u.int) == u, "_from_int")
        return 10

    def render(i):
        u = pick(i, 17)
        check(len(str(u)) == 36, "str")
        check(repr(u) == "UUID('%s')" % u, "repr")
        check(u.urn == "urn:uuid:" + str(u), "urn")
        check(len(u.hex) == 32, "hex")
        check(f"{u}" == str(u), "format")
        return 5

    def properties(i):
        u = pick(i, 33)
        u.bytes, u.bytes_le, u.fields, u.time_low, u.time_mid, u.time_hi_version
        u.clock_seq_hi_variant, u.clock_seq_low, u.node, u.variant, u.is_safe
        check(u.version in (1, 4, 6, 7, 8), "version")
        if u.version in (1, 6):
            u.time, u.clock_seq
        check(int(u) == u.int, "int()")
        return 15

    def compare(i):
        a = pick(i, 0)
        b = pick(i, 1)
        check((a == b) != (a != b), "== and !=")
        check((a < b) == (b > a) and (a <= b) == (b >= a), "ordering")
        check(a != None and not (a == "x"), "comparison with other types")  # noqa: E711
        return 8

    def hashing(i):
        u = pick(i, 5)
        table[u] = i
        check(table[u] == i and hash(u) == hash(u.int), "hash")
        if len(table) > DICT_SIZE:
            del table[next(iter(table))]
        return 3

    def pickling(i):
        u = pick(i, 9)
        check(pickle.loads(pickle.dumps(u)) == u, "pickle")
        check(copy.copy(u) == u and copy.deepcopy(u) == u, "copy")
        return 4

    def handed_on(i):
        for call, error in (
            (lambda: uuid.UUID("not a uuid %d" % i), ValueError),
            (lambda: uuid.UUID(int=-1), ValueError),
            (lambda: uuid.UUID(), TypeError),
            (lambda: setattr(fixed, "int", 1), TypeError),
            (lambda: uuid.uuid3(ns, 42), TypeError),
        ):
            try:
                call()
            except error:
                pass
            else:
                raise AssertionError("no %s" % error.__name__)
        check(uuid.UUID(text.upper()) == fixed, "upper-case text")
        return 6

    def subclass(i):
        s = Sub(int=i)
        s.note = i
        check(str(s) == str(uuid.UUID(int=i)) and s == uuid.UUID(int=i), "subclass")
        check(hash(s) == hash(i) and type(pickle.loads(pickle.dumps(s))) is Sub, "subclass pickle")
        return 5

    def rebind(i):
        # Each assignment reaches korvane's watcher; the node that uuid1()
        # and uuid6() use follows them. Not every round: the standard getnode
        # with uuid._node cleared looks for the node again, a slow search.
        if i % 64:
            return 0
        uuid.getnode = fixed_getnode
        check(uuid.uuid6().node == fixed_getnode(), "uuid6 with another getnode")
        uuid._node = i
        uuid.getnode = real_getnode
        uuid._node = None
        check(uuid.uuid6().node == real_getnode(), "uuid6 with getnode restored")
        return 6

    return [generate, parse, render, properties, compare, hashing, pickling, handed_on, subclass,
            rebind]


def measure():
    gc.collect()
    total_refs = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else None
    return resident_kib(), sys.getallocatedblocks(), total_refs


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ops", type=int, default=10_000_000, help="operations in all")
    parser.add_argument("--every", type=int, default=500_000, help="operations between reports")
    parser.add_argument("--warmup", type=int, default=1_000_000,
                        help="operations before the size must hold")
    parser.add_argument("--tolerance-kib", type=int, default=1024,
                        help="growth allowed after warm-up")
    args = parser.parse_args(argv)

    korvane.install()
    ring = [uuid.uuid4() for _ in range(RING_SIZE)]
    table = {}
    operations = make_operations(ring, table)

    print(f"soak: {args.ops:,} operations, korvane installed, Python {sys.version.split()[0]}"
          f"{' (debug)' if hasattr(sys, 'gettotalrefcount') else ''}")
    print(f"{'operations':>12} {'seconds':>8} {'RSS KiB':>9} {'blocks':>9} {'total refs':>11}")
    start = time.perf_counter()
    done = 0
    next_report = 0
    # Plain numbers only: a list of samples would itself grow the figures.
    first = baseline = last = None
    peak_after_warmup = 0
    round_number = 0
    while True:
        if done >= next_report or done >= args.ops:
            rss, blocks, refs = measure()
            first = rss if first is None else first
            last = rss
            print(f"{done:>12,} {time.perf_counter() - start:>8.1f} {rss:>9,} {blocks:>9,} "
                  f"{'' if refs is None else format(refs, ','):>11}", flush=True)
            if baseline is None and done >= args.warmup:
                baseline = rss
            elif baseline is not None:
                peak_after_warmup = max(peak_after_warmup, rss)
            next_report += args.every
            if done >= args.ops:
                break
        for operation in operations:
            done += operation(round_number)
        round_number += 1
    if not korvane.installed():
        raise AssertionError("korvane was uninstalled during the run")
    korvane.uninstall()

    elapsed = time.perf_counter() - start
    if baseline is None:
        print(f"soak: {done:,} operations in {elapsed:.1f} s; too short for a verdict "
              f"(warm-up is {args.warmup:,})")
        return 0
    growth = max(peak_after_warmup, baseline) - baseline
    flat = growth <= args.tolerance_kib
    print(f"soak: {done:,} operations in {elapsed:.1f} s ({elapsed / done * 1e9:.0f} ns each); "
          f"RSS {first:,} KiB at start, {baseline:,} KiB after warm-up, "
          f"peak {max(peak_after_warmup, baseline):,} KiB after it, {last:,} KiB at the end: "
          f"{'flat' if flat else 'GROWING'} (+{growth:,} KiB, tolerance {args.tolerance_kib:,} KiB)")
    return 0 if flat else 1


if __name__ == "__main__":
    sys.exit(main())
