"""uuid3() and uuid5(): name-based UUIDs from MD5 and SHA-1 digests."""

import hashlib
import random
import uuid
from unittest import mock

import pytest

import korvane
from support import (
    Blob,
    Text,
    assert_warm_sites_follow,
    odd_instance,
    outcome,
    stdlib_outcome,
    stdlib_outcomes,
)

DNS = uuid.NAMESPACE_DNS
VERSIONS = {3: "uuid3", 5: "uuid5"}


def generator(version):
    return getattr(uuid, VERSIONS[version])


def stamped(digest_hex, version):
    """The UUID value uuidN() makes of a digest: its first 16 bytes with the
    version and the RFC variant set."""
    value = int(digest_hex[:32], 16)
    value &= ~(0xF << 76 | 0x3 << 62)
    return value | version << 76 | 0x2 << 62


@pytest.mark.parametrize("version, name, expected", [
    (3, "abc", "5bd670ce-29c8-3369-a8a1-10ce44c7259e"),
    (3, b"abc", "5bd670ce-29c8-3369-a8a1-10ce44c7259e"),
    (5, "abc", "6cb8e707-0fc5-5f55-88d4-d4fed43e64a8"),
    (5, b"abc", "6cb8e707-0fc5-5f55-88d4-d4fed43e64a8"),
])
def test_known_values_natively(installed, probe, version, name, expected):
    u = probe.native(lambda: generator(version)(DNS, name))
    assert type(u) is uuid.UUID
    assert str(u) == expected
    assert (u.version, u.variant, u.is_safe) == (version, uuid.RFC_4122, uuid.SafeUUID.unknown)


# Messages from RFC 1321's test suite and FIPS 180's examples, with their MD5 and
# SHA-1 digests. Each is split into a namespace (its first 16 bytes) and a name
# (the rest), so that the digest input is exactly the message.
DIGEST_VECTORS = [
    (
        b"abcdefghijklmnopqrstuvwxyz",
        "c3fcd3d76192e4007dfb496cca67e13b",
        "32d10c7b8cf96570ca04ce37f2a19d84240d3a89",
    ),
    (
        b"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
        "8215ef0796a20bcaaae116d3876c664a",
        "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
    ),
    (
        b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
        "d174ab98d277d9f5a5611c2c9f419d9f",
        "761c457bf73b14d27e9e9265c46f4b4dda11f940",
    ),
    (
        b"1234567890" * 8,
        "57edf4a22be3c955ac49da2e2107b67a",
        "50abf5706a150990a08b2c5ea40fa0e585554732",
    ),
    (
        b"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmn"
        b"hijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
        "03dd8807a93175fb062dfb55dc7d359c",
        "a49b2446a02c645bf419f995b67091253a04a259",
    ),
    (
        b"a" * 1_000_000,
        "7707d6ae4e027c70eea2a935c2296f21",
        "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
    ),
]


@pytest.mark.parametrize("name_type", [bytes, str])
@pytest.mark.parametrize(
    "message, md5, sha1", DIGEST_VECTORS, ids=[str(len(v[0])) for v in DIGEST_VECTORS]
)
def test_published_digests(installed, probe, message, md5, sha1, name_type):
    namespace = uuid.UUID(bytes=message[:16])
    name = message[16:] if name_type is bytes else message[16:].decode()
    for version, digest in ((3, md5), (5, sha1)):
        u = probe.native(lambda: generator(version)(namespace, name))
        assert u.int == stamped(digest, version), VERSIONS[version]


# Characters of 1 to 4 UTF-8 bytes, at the edges of each width and around the
# surrogates, which a str can hold but UTF-8 cannot.
MIXED_WIDTHS = "a\x7f\x80é\u07ff\u0800€\ud7ff\ue000\uffff\U00010000😀\U0002f800\U0010ffff"


def text_of_utf8_size(size):
    """A str whose UTF-8 form is `size` bytes, mixing characters of every width."""
    chars, used = [], 0
    for i in range(size):
        char = MIXED_WIDTHS[i % len(MIXED_WIDTHS)]
        if used + len(char.encode()) > size:
            break
        chars.append(char)
        used += len(char.encode())
    return "".join(chars) + "a" * (size - used)


# Every name size from 0 to 300 bytes: the digest input is 16 bytes longer, so
# these cross the 56-byte point where the length field needs a block of its own
# and several 64-byte block boundaries.
NAME_SIZES = range(301)
NAME_KINDS = {
    "bytes": lambda n: bytes((7 * i + n) % 256 for i in range(n)),
    "ascii": lambda n: "".join(chr(32 + (5 * i + n) % 95) for i in range(n)),
    "utf-8": text_of_utf8_size,
    "str-subclass": lambda n: Text(text_of_utf8_size(n)),
    "bytes-subclass": lambda n: Blob(b"q" * n),
    "long-utf-8": lambda n: "€😀é" * (n + 1),  # up to 2709 bytes
}


@pytest.mark.parametrize("version", VERSIONS)
@pytest.mark.parametrize("kind", NAME_KINDS)
def test_every_name_size_matches_the_standard_library(installed, probe, version, kind):
    names = [NAME_KINDS[kind](n) for n in NAME_SIZES]
    run = lambda: [generator(version)(DNS, name).int for name in names]  # noqa: E731
    assert ("value", probe.native(run)) == stdlib_outcome(run)


# --- each digest routine ------------------------------------------------------------

# MD5 has one routine; SHA-1 a portable one and one with the processor's SHA-1
# instructions (x86-64's SHA extensions, aarch64's cryptographic extension),
# each run here by name whichever the processor chose for uuid5().
DIGEST_ROUTINES = [(3, "portable"), (5, "portable"), (5, "sha_ni"), (5, "arm_sha1")]
HASHLIB = {3: hashlib.md5, 5: hashlib.sha1}


@pytest.fixture(params=DIGEST_ROUTINES, ids=[f"{VERSIONS[v]}-{r}" for v, r in DIGEST_ROUTINES])
def digest_routine(request, hooks):
    version, routine = request.param
    if routine not in hooks.text_routines():
        pytest.skip(f"this processor does not run the {routine} routine")
    return version, lambda namespace, name: hooks.name_digest(version, namespace.int, name, routine)


# Every name size to 200 bytes crosses, with the namespace before it, the 56-byte
# point where the length field needs a block of its own, the 120-byte point past
# which the message leaves the two blocks laid out directly, and three block
# boundaries; the long ones run many blocks through one call of the routine.
DIGEST_NAME_SIZES = [*range(201), 1_000, 4_103, 100_000]
DIGEST_NAMESPACES = [DNS, uuid.UUID(int=0), uuid.UUID(int=2**128 - 1)]
DIGEST_NAMESPACES += [uuid.UUID(int=random.Random(n).getrandbits(128)) for n in range(3)]


@pytest.mark.parametrize("kind", ["bytes", "ascii", "utf-8"])
def test_each_routine_gives_hashlibs_digest_and_the_standard_librarys_uuid(digest_routine, kind):
    version, digest = digest_routine
    rng = random.Random(kind)
    for size in DIGEST_NAME_SIZES:
        name = rng.randbytes(size) if kind == "bytes" else NAME_KINDS[kind](size)
        encoded = name if kind == "bytes" else name.encode()
        for namespace in DIGEST_NAMESPACES:
            got = digest(namespace, name)
            # The whole digest, SHA-1's fifth word too, which no UUID shows.
            assert got == HASHLIB[version](namespace.bytes + encoded).digest(), (size, namespace)
            expected = generator(version)(namespace, name).int
            assert stamped(got.hex(), version) == expected, (size, namespace)


class Tagged(uuid.UUID):
    pass


@pytest.mark.parametrize(
    "namespace",
    [Tagged(int=DNS.int), odd_instance(True), uuid.UUID(int=0), uuid.UUID(int=2**128 - 1)],
    ids=["subclass", "bool-slot", "zero", "max"],
)
def test_namespace_enters_by_its_value_natively(installed, probe, namespace):
    expected = stdlib_outcomes(
        {version: lambda v=version: generator(v)(namespace, "name") for version in VERSIONS}
    )
    for version in VERSIONS:
        u = probe.native(lambda: generator(version)(namespace, "name"))
        assert type(u) is uuid.UUID
        assert ("value", u) == expected[version]


def test_warm_call_sites_reach_the_native_code(probe):
    sites = [
        lambda: uuid.uuid3(DNS, "example.org"),
        lambda: uuid.uuid5(DNS, b"example.org"),
    ]
    expected = [site() for site in sites]
    assert_warm_sites_follow(probe, *sites)
    assert [site() for site in sites] == expected
    korvane.install()
    assert [probe.native(site) for site in sites] == expected


# Each case is called with the generator; runs_body says whether uuid.py code
# starts (the interpreter refuses some shapes while binding arguments).
HANDED_ON = {
    "keywords": (lambda g: g(namespace=DNS, name="abc"), True),
    "name-keyword": (lambda g: g(DNS, name="abc"), True),
    "extra-keyword": (lambda g: g(DNS, "abc", name="abc"), False),
    "no-args": (lambda g: g(), False),
    "one-arg": (lambda g: g(DNS), False),
    "three-args": (lambda g: g(DNS, "a", "b"), False),
    "str-namespace": (lambda g: g("x", "abc"), True),
    "mock-namespace": (lambda g: g(mock.Mock(spec=uuid.UUID, bytes=b"0" * 16), "abc"), True),
    "empty-slot": (lambda g: g(uuid.UUID.__new__(uuid.UUID), "abc"), True),
    "str-slot": (lambda g: g(odd_instance("1"), "abc"), True),
    "negative-slot": (lambda g: g(odd_instance(-1), "abc"), True),
    "too-large-slot": (lambda g: g(odd_instance(2**128), "abc"), True),
    "bytearray": (lambda g: g(DNS, bytearray(b"abc")), True),
    "memoryview": (lambda g: g(DNS, memoryview(b"abc")), True),
    "int": (lambda g: g(DNS, 42), True),
    "none": (lambda g: g(DNS, None), True),
    "mock-str": (lambda g: g(DNS, mock.Mock(spec=str)), True),
    "lone-surrogate": (lambda g: g(DNS, "abc\ud800"), True),
    "lone-surrogate-wide": (lambda g: g(DNS, "😀" * 100 + "\udfff"), True),
}


class ReversedBytes(uuid.UUID):
    """A namespace whose bytes, which uuid.py hashes, are not its value's."""

    @property
    def bytes(self):
        return super().bytes[::-1]


HANDED_ON["subclass-own-bytes"] = (lambda g: g(ReversedBytes(int=DNS.int), "abc"), True)


@pytest.mark.parametrize("version", VERSIONS)
@pytest.mark.parametrize("case", HANDED_ON)
def test_other_call_shapes_are_handed_on(installed, probe, version, case):
    shape, runs_body = HANDED_ON[case]
    call = lambda: shape(generator(version))  # noqa: E731
    got, started = probe.python_calls(lambda: outcome(call))
    assert bool(started) == runs_body
    assert got == stdlib_outcome(call)
