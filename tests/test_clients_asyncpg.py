"""asyncpg, whose UUID type (asyncpg.pgproto.pgproto.UUID) keeps 16 raw bytes
where uuid.UUID keeps its int slot and is patched under uuid.UUID after it is
made: the table of tests/foreign_cases.py with it as the operand, and keys of
a uuid.UUID subclass sent through a throw-away server and compared, hashed and
sorted with what comes back. Each runs in fresh interpreters, so that a crash
is a failure."""

import pytest

pytest.importorskip("asyncpg", reason="needs asyncpg installed for this Python")

import foreign_cases  # noqa: E402
from support import run_python  # noqa: E402


@pytest.mark.parametrize("group", foreign_cases.GROUPS)
def test_every_entry_point_gives_what_uuid_py_gives(group):
    differ, crashed, count = foreign_cases.run_table("asyncpg", group)
    assert count > 0
    assert not differ and not crashed, foreign_cases.report(differ, crashed, count)


# Keys of a plain subclass, as uuid6 libraries make them, sent as parameters and
# read back as asyncpg's own UUID; the same checks without korvane and with it.
ROUND_TRIP = """
import asyncio, uuid
import asyncpg
import korvane

class UUID6(uuid.UUID):
    pass

async def fetched(ids):
    connection = await asyncpg.connect(host={host!r}, user={user!r}, database={dbname!r})
    try:
        await connection.execute("CREATE TEMP TABLE k (id uuid PRIMARY KEY)")
        await connection.executemany("INSERT INTO k VALUES ($1)", [(key,) for key in ids])
        rows = await connection.fetch("SELECT id FROM k ORDER BY id")
        one = await connection.fetchval("SELECT id FROM k WHERE id = $1", ids[1])
        return [row["id"] for row in rows], one
    finally:
        await connection.close()

def check():
    ids = sorted(UUID6(int=korvane.uuid6().int ^ n << 64) for n in range(50))
    back, one = asyncio.run(fetched(ids))
    assert type(back[0]).__module__.startswith("asyncpg") and type(one) is type(back[0])
    assert ids == back and back == ids and one == ids[1] and ids[1] == one
    assert not ids != back and all(b <= a <= b for a, b in zip(ids, back))
    assert set(back) == set(ids) and set(back) | set(ids) == set(ids)
    assert {{**dict.fromkeys(ids), **dict.fromkeys(back)}}.keys() == set(ids)
    assert [hash(a) for a in ids] == [hash(b) for b in back]
    merged = sorted(back + ids)
    assert [str(u) for u in merged] == [str(u) for u in ids for _ in range(2)]
    assert sorted(back, reverse=True) == ids[::-1] and max(back + ids) == ids[-1]
    assert [u.bytes for u in back] == [u.bytes for u in ids]
    assert [uuid.UUID.__str__(u) for u in back] == [str(u) for u in ids]

check()
korvane.install()
check()
"""


def test_subclass_keys_round_trip_and_compare_with_what_asyncpg_returns(postgres_server):
    run_python(ROUND_TRIP.format(**postgres_server))
