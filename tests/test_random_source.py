"""The per-thread ChaCha20 generator, its reseeding from the operating system,
and the cached random.getrandbits."""

import collections
import ctypes
import errno
import json
import os
import platform
import random
import re
import struct
import sys
import threading

import pytest

import korvane
from support import elf_sections, elf_string, needs_hooks, run_python

# --- the keystream ----------------------------------------------------------------

WORD = 0xFFFFFFFF


def chacha20_reference(key, counter, nonce):
    """One ChaCha20 block, word by word, as RFC 8439 section 2.3 computes it."""
    state = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    state += [*struct.unpack("<8I", key), counter & WORD, *struct.unpack("<3I", nonce)]
    x = state[:]

    def add_xor_rotate(summed, added, mixed, rotation):
        x[summed] = (x[summed] + x[added]) & WORD
        value = x[mixed] ^ x[summed]
        x[mixed] = (value << rotation | value >> (32 - rotation)) & WORD

    def quarter_round(a, b, c, d):
        add_xor_rotate(a, b, d, 16)
        add_xor_rotate(c, d, b, 12)
        add_xor_rotate(a, b, d, 8)
        add_xor_rotate(c, d, b, 7)

    for _ in range(10):
        for column in range(4):
            quarter_round(column, 4 + column, 8 + column, 12 + column)
        for diagonal in range(4):
            quarter_round(
                diagonal, 4 + (diagonal + 1) % 4, 8 + (diagonal + 2) % 4, 12 + (diagonal + 3) % 4
            )
    return struct.pack("<16I", *((x[i] + state[i]) & WORD for i in range(16)))


# One call of a routine computes eight consecutive blocks; each vector is
# checked at its place among them.
@pytest.mark.parametrize(
    "key, counter, nonce, index, block",
    [
        pytest.param(
            bytes(range(32)),
            1,
            bytes.fromhex("000000090000004a00000000"),
            0,
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e",
            id="RFC 8439 2.3.2",
        ),
        pytest.param(
            bytes(32),
            0,
            bytes(12),
            0,
            "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
            "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586",
            id="RFC 8439 A.1 #1",
        ),
        pytest.param(
            bytes(32),
            0,
            bytes(12),
            1,
            "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
            "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f",
            id="RFC 8439 A.1 #2, the second block of a call",
        ),
    ],
)
def test_chacha20_blocks_match_published_vectors(
    hooks, text_routine, key, counter, nonce, index, block
):
    blocks = hooks.chacha20_blocks(key, counter, nonce, text_routine)
    assert blocks[64 * index : 64 * (index + 1)].hex() == block
    assert chacha20_reference(key, counter + index, nonce).hex() == block


def test_every_block_of_a_call_matches_the_reference(hooks, text_routine):
    # Random keys, nonces and counters, and counters that wrap within a call
    # as the 32-bit block counter does: a block stored at the wrong place, or
    # a word of one block in another, shows here.
    draw = random.Random(8439)
    counters = [0, 8, WORD - 3, WORD] + [draw.getrandbits(32) for _ in range(60)]
    for counter in counters:
        key, nonce = draw.randbytes(32), draw.randbytes(12)
        blocks = hooks.chacha20_blocks(key, counter, nonce, text_routine)
        expected = b"".join(chacha20_reference(key, counter + i, nonce) for i in range(8))
        assert blocks == expected, (key.hex(), counter, nonce.hex())


def test_the_fastest_routines_this_processor_runs_are_in_use(hooks):
    # Chosen when the module initialises; a choice left out there would only
    # show as lost speed.
    text = [name for name in ("avx2", "neon") if name in hooks.text_routines()]
    fastest = text[0] if text else "portable"
    # ChaCha20 has no NEON routine: its portable one is vectorised as it is.
    chacha20 = "avx2" if fastest == "avx2" else "portable"
    sha1 = [name for name in ("sha_ni", "arm_sha1") if name in hooks.text_routines()]
    assert hooks.routines_in_use() == {
        "parse": fastest,
        "write": fastest,
        "chacha20": chacha20,
        "sha1": sha1[0] if sha1 else "portable",
    }


def elf_symbols(path):
    """The defined symbols of an ELF64 file's symbol table, by name, each at its
    address relative to where the file is loaded."""
    data, sections = elf_sections(path)
    symbols = {}
    for _, kind, _, _, offset, size, link, _, _, symbol_size in sections:
        if kind != 2:  # SHT_SYMTAB
            continue
        names = sections[link][4]
        for at in range(offset, offset + size, symbol_size):
            name, _, _, section, value, _ = struct.unpack_from("<IBBHQQ", data, at)
            if section != 0 and value != 0:
                symbols[elf_string(data, names, name)] = value
    return symbols


def load_address(path):
    """Where this process mapped the start of the file at `path`."""
    real = os.path.realpath(path)
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split()
            if len(fields) >= 6 and fields[5] == real and int(fields[2], 16) == 0:
                return int(fields[0].split("-")[0], 16)
    raise AssertionError(f"{real} is not mapped")


def test_the_fastest_routines_this_processor_runs_are_in_use_without_hooks():
    # The same choice, read from the module's own pointers through its symbol
    # table, so that it holds in a release build (a wheel) too: a build against
    # an old glibc once lost sight of AVX2 and chose the portable routines.
    symbols = elf_symbols(korvane.__file__)
    if not symbols:
        pytest.skip(f"{korvane.__file__} has no symbol table")
    by_address = {address: name for name, address in symbols.items()}
    base = load_address(korvane.__file__)

    def chosen(pointer):
        # clang gives the one member of the global holding the pointer a name
        # of its own: the global's, with ".0" after it.
        names = [name for name in symbols if re.search(rf"\d{pointer}E(\.0)?$", name)]
        if not names:
            # Where no other routine is compiled (ChaCha20 on aarch64) the
            # pointer never changes, and the compiler calls the portable
            # routine directly.
            assert not [name for name in symbols if "avx2" in name], pointer
            return "portable"
        target = ctypes.c_void_p.from_address(base + symbols[names[0]]).value
        return by_address[target - base]

    with open("/proc/cpuinfo") as cpuinfo:
        flags = {word for line in cpuinfo if line.startswith("flags") for word in line.split()}
    # Under emulation /proc/cpuinfo may describe the host; the machine decides.
    x86_64 = platform.machine() == "x86_64"
    # Every aarch64 Linux machine has NEON (asimd), which only the text
    # routines have a version for.
    text = ("avx2" if "avx2" in flags else "portable") if x86_64 else "neon"
    chacha20 = "avx2" if x86_64 and "avx2" in flags else "portable"
    if x86_64:
        sha1 = "sha_ni" if {"sha_ni", "ssse3", "sse4_1"} <= flags else "portable"
    else:
        # qemu-user shows the host's /proc/cpuinfo; what the kernel, or qemu,
        # gives the process is its auxiliary vector.
        libc = ctypes.CDLL(None)
        libc.getauxval.restype = ctypes.c_ulong
        AT_HWCAP, HWCAP_SHA1 = 16, 1 << 5
        sha1 = "arm_sha1" if libc.getauxval(AT_HWCAP) & HWCAP_SHA1 else "portable"
    expected = {
        **dict.fromkeys(("TEXT_PARSER", "HEX_WRITER", "HYPHENATED_WRITER"), text),
        "CHACHA20_BLOCKS": chacha20,
        "SHA1_COMPRESS": sha1,
    }
    in_use = {pointer: chosen(pointer) for pointer in expected}
    matches = {pointer: expected[pointer] in name for pointer, name in in_use.items()}
    assert matches == dict.fromkeys(in_use, True), in_use


# --- draws --------------------------------------------------------------------------


@pytest.mark.parametrize("size", [1, 7, 16, 33, 992, 1000, 5000])
def test_draws_have_the_size_asked_and_never_repeat(hooks, size):
    # 64 KiB in draws of one size: many refills, and draws that straddle them.
    draws = [hooks.random_bytes(size) for _ in range(-(-65536 // size))]
    assert {len(draw) for draw in draws} == {size}
    stream = b"".join(draws)
    blocks = [stream[i : i + 16] for i in range(0, len(stream) - 15, 16)]
    assert len(set(blocks)) == len(blocks)
    # 256 expected per value; a bias or wiped bytes handed out shows far outside this.
    counts = collections.Counter(stream[:65536])
    assert len(counts) == 256
    assert 150 < min(counts.values()) and max(counts.values()) < 380


def test_each_thread_has_a_generator_of_its_own(hooks):
    drawn = {}
    start = threading.Barrier(4)

    def draw(name, reseed_first):
        start.wait()
        reseeded = korvane.reseed_rng() if reseed_first else None
        drawn[name] = (reseeded, hooks.random_bytes(32))

    threads = [threading.Thread(target=draw, args=(n, n % 2 == 0)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    values = [value for _, value in drawn.values()] + [hooks.random_bytes(32)]
    assert all(reseeded is None for reseeded, _ in drawn.values())
    assert len(set(values)) == len(values) == 5


@needs_hooks
def test_draws_find_the_generator_of_their_own_thread():
    # Each thread draws from a generator of its own, the threads already
    # running when korvane is opened too; a fork child keeps the forking
    # thread's.
    # A thread started before korvane's first import, and a fork: a fresh
    # interpreter.
    result = run_python(
        """
        import json, os, threading
        seen = {}
        started, go = threading.Event(), threading.Event()
        # A thread that has ended leaves its storage to the next one started.
        all_reported = threading.Barrier(4)

        def report(name):
            seen[name] = [t.random_bytes(16).hex(), *t.generator_addresses()]
            if name != "main":
                all_reported.wait()

        def started_before_import():
            started.set()
            go.wait()
            report("started before the import")

        threads = [threading.Thread(target=started_before_import)]
        threads[0].start()
        started.wait()
        import korvane
        t = korvane._testing()
        report("main")
        threads += [threading.Thread(target=report, args=(n,)) for n in range(3)]
        go.set()
        for thread in threads[1:]:
            thread.start()
        for thread in threads:
            thread.join()
        read_end, write_end = os.pipe()
        if os.fork() == 0:
            os.write(write_end, json.dumps(t.generator_addresses()).encode())
            os._exit(0)
        os.close(write_end)
        seen["fork child"] = [None, *json.loads(os.read(read_end, 1000))]
        print(json.dumps(seen))
        """
    )
    seen = json.loads(result.stdout)
    assert len(seen) == 6
    assert {name: found == stored for name, (_, found, stored) in seen.items()} == dict.fromkeys(
        seen, True
    )
    assert seen["fork child"][1] == seen["main"][1]
    threads = [value for name, value in seen.items() if name != "fork child"]
    assert len({found for _, found, _ in threads}) == len({drawn for drawn, _, _ in threads}) == 5


def test_the_module_takes_no_static_thread_local_storage():
    # glibc leaves objects opened with dlopen() about a kilobyte of static
    # thread-local storage between them; a module marked for it takes its whole
    # thread-local block from there, and a library opened after it that needs
    # some (libgomp does) fails to load. The mark is DF_STATIC_TLS in DT_FLAGS.
    data, sections = elf_sections(korvane.__file__)
    flags = 0
    for _, kind, _, _, offset, size, _, _, _, entry_size in sections:
        if kind == 6:  # SHT_DYNAMIC
            for at in range(offset, offset + size, entry_size):
                tag, value = struct.unpack_from("<qQ", data, at)
                if tag == 30:  # DT_FLAGS
                    flags |= value
    assert not flags & 0x10


def test_python_random_neither_steers_nor_feeds_the_generator(hooks):
    saved = random.getstate()
    try:
        random.seed(7)
        first = hooks.random_bytes(32)
        random.seed(7)
        second = hooks.random_bytes(32)
        expected = random.getrandbits(64)
        random.seed(7)
        hooks.random_bytes(32)
        assert random.getrandbits(64) == expected
    finally:
        random.setstate(saved)
    assert first != second


# --- reseeding ------------------------------------------------------------------------


def test_reseed_rng_takes_no_arguments():
    assert korvane.reseed_rng() is None
    with pytest.raises(TypeError):
        korvane.reseed_rng(1)


@pytest.mark.parametrize(
    "fault, message",
    [
        (errno.EIO, f"{os.strerror(errno.EIO)} (os error {errno.EIO})"),
        (errno.EAGAIN, f"{os.strerror(errno.EAGAIN)} (os error {errno.EAGAIN})"),
        (4242, f"{os.strerror(4242)} (os error 4242)"),
        (-1, "errno: did not return a positive value"),
        (-2, "unexpected situation"),
    ],
    ids=["EIO", "EAGAIN", "unknown errno", "non-positive errno", "impossible count"],
)
def test_failed_reseed_raises_oserror(hooks, fault, message):
    hooks.random_bytes(1)
    hooks.os_random_fault(fault)
    try:
        with pytest.raises(OSError) as raised:
            korvane.reseed_rng()
    finally:
        hooks.os_random_fault(0)
    assert str(raised.value) == message
    assert korvane.reseed_rng() is None
    assert len(hooks.random_bytes(64)) == 64


@needs_hooks
def test_failed_reseed_keeps_the_previous_key():
    # Drawing while the source still fails: a generator left without a key would
    # end the process, so this runs in one of its own.
    run_python(
        """
        import korvane
        t = korvane._testing()
        before = t.random_bytes(48)
        t.os_random_fault(5)
        try:
            korvane.reseed_rng()
        except OSError:
            pass
        else:
            raise AssertionError("reseeded without a random source")
        after = t.random_bytes(48)
        assert len(after) == 48 and after != before
        """
    )


@needs_hooks
def test_failing_source_when_keying_ends_the_process():
    # It ends its process, so it needs one of its own.
    result = run_python(
        """
        import korvane
        t = korvane._testing()
        t.os_random_fault(5)
        t.random_bytes(16)
        print("drew without a key")
        """,
        check=False,
    )
    assert result.returncode != 0
    assert "drew without a key" not in result.stdout
    assert "korvane" in result.stderr


@needs_hooks
@pytest.mark.parametrize("install", [False, True], ids=["without install", "installed"])
def test_forked_children_do_not_continue_the_parents_stream(install):
    # A child forked from the test process that failed would go on running the
    # session: a fresh interpreter.
    result = run_python(
        """
        import os, uuid, korvane
        t = korvane._testing()
        if %s:
            korvane.install()
        t.random_bytes(100)  # keyed, with output buffered for the next draw
        draws = []
        for _ in range(2):
            read_end, write_end = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.write(write_end, t.random_bytes(32) + uuid.uuid4().bytes)
                os._exit(0)
            os.close(write_end)
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0
            draws.append(os.read(read_end, 48))
            os.close(read_end)
        draws.append(t.random_bytes(32) + uuid.uuid4().bytes)
        print(" ".join(draw.hex() for draw in draws))
        """
        % install
    )
    draws = result.stdout.split()
    assert len(draws) == 3 and all(len(draw) == 96 for draw in draws)
    assert len({draw[:64] for draw in draws}) == 3
    assert len({draw[64:] for draw in draws}) == 3


# A seccomp filter, for the interpreter that installs it, that answers
# getrandom() with the error of a kernel or sandbox that lacks the system call;
# it exits 77 where the filter cannot be had (under qemu-user, for one).
WITHOUT_GETRANDOM = """
import ctypes, errno, platform, struct, sys
CALL, ARCH = {"x86_64": (318, 0xC000003E), "aarch64": (278, 0xC00000B7)}[platform.machine()]
LOAD, JUMP_IF_EQUAL, RETURN = 0x20, 0x15, 0x06
ALLOW, ERRNO = 0x7FFF0000, 0x00050000
def op(code, k, when_equal=0, otherwise=0):
    return struct.pack("HBBI", code, when_equal, otherwise, k)
program = b"".join([
    op(LOAD, 4), op(JUMP_IF_EQUAL, ARCH, 1, 0), op(RETURN, ALLOW),
    op(LOAD, 0), op(JUMP_IF_EQUAL, CALL, 0, 1), op(RETURN, ERRNO | %s), op(RETURN, ALLOW),
])
code = ctypes.create_string_buffer(program)
class Program(ctypes.Structure):
    _fields_ = [("length", ctypes.c_ushort), ("code", ctypes.c_void_p)]
libc = ctypes.CDLL(None, use_errno=True)
PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 38, 22, 2
if (libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or libc.prctl(
        PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(Program(len(program) // 8,
        ctypes.addressof(code))), 0, 0) != 0):
    sys.exit(77)
"""


@pytest.mark.skipif(platform.system() != "Linux", reason="seccomp filters are Linux's")
@pytest.mark.parametrize("error", ["ENOSYS", "EPERM"])
def test_without_getrandom_the_generator_reads_the_device(error):
    # A seccomp filter cannot be taken off a process: a fresh interpreter.
    result = run_python(
        WITHOUT_GETRANDOM % f"errno.{error}"
        + """
import os, uuid, korvane
try:
    os.getrandom(1)
except OSError as refused:
    assert refused.errno == errno.%s
else:
    raise AssertionError("getrandom() still answers")
korvane.install()
values = {uuid.uuid4() for _ in range(2000)}
assert len(values) == 2000 and {u.version for u in values} == {4}
korvane.reseed_rng()
assert uuid.uuid4() not in values
"""
        % error,
        check=False,
    )
    if result.returncode == 77:
        pytest.skip("no seccomp filter here")
    assert result.returncode == 0, result.stderr


# --- random.getrandbits ------------------------------------------------------------------


def test_getrandbits_is_cached_until_install_or_uninstall(hooks, monkeypatch):
    korvane.uninstall()
    assert hooks.state()["random_getrandbits"] is None
    cached = hooks.random_getrandbits()
    assert cached == random.getrandbits
    assert hooks.state()["random_getrandbits"] is cached

    def stand_in(bits):
        return 0

    monkeypatch.setattr(random, "getrandbits", stand_in)
    assert hooks.random_getrandbits() is cached

    base = sys.getrefcount(stand_in)
    korvane.install()
    assert hooks.state()["random_getrandbits"] is None
    assert hooks.random_getrandbits() is stand_in
    assert sys.getrefcount(stand_in) == base + 1
    korvane.install()  # already installed: releases all the same
    assert hooks.state()["random_getrandbits"] is None
    assert sys.getrefcount(stand_in) == base
    hooks.random_getrandbits()
    korvane.uninstall()
    assert hooks.state()["random_getrandbits"] is None
    assert sys.getrefcount(stand_in) == base


def test_cached_getrandbits_follows_random_seed(hooks):
    korvane.uninstall()
    cached = hooks.random_getrandbits()
    saved = random.getstate()
    try:
        random.seed(11)
        drawn = cached(128)
        random.seed(11)
        assert random.getrandbits(128) == drawn
    finally:
        random.setstate(saved)


@pytest.mark.parametrize("break_random", ["no attribute", "no module"])
def test_getrandbits_lookup_failure_caches_nothing(hooks, monkeypatch, break_random):
    korvane.uninstall()
    if break_random == "no attribute":
        monkeypatch.delattr(random, "getrandbits")
        expected = AttributeError
    else:
        monkeypatch.setitem(sys.modules, "random", None)
        expected = ImportError
    with pytest.raises(expected):
        hooks.random_getrandbits()
    assert hooks.state()["random_getrandbits"] is None
    monkeypatch.undo()
    assert hooks.random_getrandbits() == random.getrandbits
