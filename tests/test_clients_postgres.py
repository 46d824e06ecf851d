"""PostgreSQL through psycopg: values that korvane made and parsed go through a
uuid column unchanged, read as the server reads them, and uuid7() keys sort
there as in Python. One throw-away server, on a Unix socket only, per session."""

import datetime
import itertools
import random
import uuid

import pytest

psycopg = pytest.importorskip("psycopg", reason="needs psycopg installed for this Python")

import korvane  # noqa: E402
import throwaway_postgres  # noqa: E402
from support import (  # noqa: E402
    TIME_FOLLOWS_VERSION,
    canonical,
    client_values,
    if_stdlib_v6_to_v8,
)

UTC = datetime.UTC
UNIX_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=UTC)
GREGORIAN_EPOCH = datetime.datetime(1582, 10, 15, tzinfo=UTC)


# Each test runs with korvane's values in the plain standard library, then
# with korvane installed.
pytestmark = pytest.mark.usefixtures("both_modes")


# --- the connection ------------------------------------------------------------------------


@pytest.fixture
def db(postgres_server):
    major = throwaway_postgres.major_version(throwaway_postgres.server_binaries())
    if major < 18:
        pytest.skip(f"PostgreSQL {major} found; these tests use uuidv7() of PostgreSQL 18")
    with psycopg.connect(**postgres_server, autocommit=True) as connection:
        yield connection


# --- round trips ---------------------------------------------------------------------------


# psycopg reads a uuid result as UUID(text) in text format and as
# UUID(bytes=...) in binary format; its parameters go the same two ways.
FORMATS = pytest.mark.parametrize("binary", [False, True], ids=["text", "binary"])


@FORMATS
def test_values_come_back_equal_and_read_as_the_server_reads_them(db, binary):
    values = client_values()
    slot = "%b" if binary else "%t"
    with db.cursor(binary=binary) as cursor:
        cursor.execute("CREATE TEMP TABLE t (name text PRIMARY KEY, id uuid NOT NULL)")
        cursor.executemany(f"INSERT INTO t VALUES ({slot}, {slot})", list(values.items()))
        cursor.execute("SELECT name, id, id::text, uuid_send(id), uuid_extract_version(id) FROM t")
        rows = cursor.fetchall()
        cursor.execute(f"SELECT {slot}::text::uuid", [str(values["uuid4()"])])
        assert cursor.fetchone()[0] == values["uuid4()"]
    assert sorted(name for name, *_ in rows) == sorted(values)
    for name, back, text, raw, version in rows:
        u = values[name]
        assert type(back) is uuid.UUID and back == u and hash(back) == hash(u.int), name
        assert text == str(u) == str(back) == canonical(u), name
        assert raw == u.bytes == back.bytes, name
        # Both tell a version for the RFC variant only, and None otherwise.
        assert version == u.version == back.version, name


V7_GENERATORS = {
    **if_stdlib_v6_to_v8({"uuid7": lambda: uuid.uuid7()}),
    "korvane.uuid7": korvane.uuid7,
}


@pytest.mark.parametrize("make", [uuid.uuid1, *V7_GENERATORS.values()],
                         ids=["uuid1", *V7_GENERATORS])
def test_timestamps_read_by_the_server_are_now(db, make):
    u = make()
    stamp, now = db.execute("SELECT uuid_extract_timestamp(%s), clock_timestamp()", [u]).fetchone()
    assert datetime.timedelta(0) <= now - stamp < datetime.timedelta(seconds=30)
    if u.version == 7:
        # Before 3.14, u.time reads the version 1 layout, not the milliseconds.
        milliseconds = u.time if TIME_FOLLOWS_VERSION else u.int >> 80
        assert stamp == UNIX_EPOCH + datetime.timedelta(milliseconds=milliseconds)
    else:
        assert stamp == GREGORIAN_EPOCH + datetime.timedelta(microseconds=u.time // 10)


# Values either side of each place where a signed or word-wise comparison
# would put them in another order than the server's bytewise one.
EDGES = [uuid.UUID(int=value) for value in (
    0, 1, 2**63 - 1, 2**63, 2**64 - 1, 2**64, 2**127 - 1, 2**127, 2**128 - 1)]


@pytest.mark.parametrize("make", V7_GENERATORS.values(), ids=V7_GENERATORS)
def test_uuid7_keys_sort_in_the_database_as_in_python(db, make):
    keys = [make() for _ in range(300)]  # many share a millisecond
    assert keys == sorted(keys) and len(set(keys)) == len(keys)
    shuffled = keys + [uuid.UUID(str(edge)) for edge in EDGES]
    random.shuffle(shuffled)
    db.execute("CREATE TEMP TABLE k (id uuid PRIMARY KEY)")
    with db.cursor() as cursor:
        cursor.executemany("INSERT INTO k VALUES (%s)", [(key,) for key in shuffled])
    ordered = [row[0] for row in db.execute("SELECT id FROM k ORDER BY id")]
    assert ordered == sorted(shuffled) == sorted(keys + EDGES)
    newest = db.execute("SELECT id FROM k WHERE id < %s ORDER BY id DESC LIMIT 1",
                        [uuid.UUID(int=2**127 - 1)])
    assert newest.fetchone()[0] == max(keys)


@FORMATS
def test_server_made_values_parse_and_sort_as_the_server_has_them(db, binary):
    with db.cursor(binary=binary) as cursor:
        cursor.execute(
            "SELECT u, u::text, uuid_extract_version(u) FROM"
            " (SELECT uuidv7() AS u, n FROM generate_series(1, 200) AS n) AS s ORDER BY n")
        v7 = cursor.fetchall()
        cursor.execute("SELECT u, u::text, uuid_extract_version(u) FROM"
                       " (SELECT gen_random_uuid() AS u FROM generate_series(1, 50)) AS s")
        v4 = cursor.fetchall()
    for back, text, version in v7 + v4:
        assert type(back) is uuid.UUID and str(back) == text == canonical(back)
        assert (back.version, back.variant) == (version, uuid.RFC_4122)
    assert {version for *_, version in v7} == {7} and {version for *_, version in v4} == {4}
    # The server's uuidv7() increases within a session: its order is the sorted one.
    made_order = [back for back, *_ in v7]
    assert sorted(made_order) == made_order and len(set(made_order)) == len(made_order)
    for a, b in itertools.pairwise(made_order):
        assert a < b and b > a and a <= b and b >= a and not b <= a and a != b
