"""Standard library clients of UUIDs: pickle, copy, json, dataclasses, enum
and typing, with values that korvane made, installed and not."""

import copy
import dataclasses
import enum
import json
import pickle
import sys
import typing
import uuid

import pytest

import korvane
from support import STDLIB_HAS_V6_TO_V8, canonical, client_values

# The two special values, which uuid.py of 3.14 and later has as constants.
NIL, MAX = (
    (uuid.NIL, uuid.MAX)
    if sys.version_info >= (3, 14)
    else (uuid.UUID("00000000-0000-0000-0000-000000000000"),
          uuid.UUID("ffffffff-ffff-ffff-ffff-ffffffffffff"))
)  # fmt: skip
# Where uuid.py has no uuid7(), korvane's own stands for it.
UUID7 = "uuid7()" if STDLIB_HAS_V6_TO_V8 else "korvane.uuid7()"


# Each test runs with korvane's values in the plain standard library, then
# with korvane installed.
pytestmark = pytest.mark.usefixtures("both_modes")


def in_other_mode(call):
    """call() with korvane's installed state flipped, then flipped back."""
    was_installed = korvane.installed()
    (korvane.uninstall if was_installed else korvane.install)()
    try:
        return call()
    finally:
        (korvane.install if was_installed else korvane.uninstall)()


class Tagged(uuid.UUID):
    """A subclass that adds nothing: pickled by reference to this module."""


def made():
    """client_values(), with is_safe set and a subclass among them."""
    return client_values() | {
        "UUID(int=max, is_safe=safe)": uuid.UUID(int=2**128 - 1, is_safe=uuid.SafeUUID.safe),
        "UUID(int=0, is_safe=unsafe)": uuid.UUID(int=0, is_safe=uuid.SafeUUID.unsafe),
        "Tagged(str)": Tagged("12345678-1234-5678-1234-567812345678"),
    }


def same(a, b):
    return type(a) is type(b) and a.int == b.int and a.is_safe is b.is_safe


def test_pickles_are_the_same_bytes_and_load_in_either_mode():
    cases = [
        (name, u, protocol)
        for name, u in made().items()
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1)
    ]
    written = [pickle.dumps(u, protocol) for _, u, protocol in cases]
    # The other mode's side of every case in one flip: each install() may
    # spend one of UUID's version tags.
    written_there, loaded_there = in_other_mode(
        lambda: (
            [pickle.dumps(u, protocol) for _, u, protocol in cases],
            [pickle.loads(data) for data in written],
        )
    )
    for (name, u, protocol), data, data_there, back_there in zip(
        cases, written, written_there, loaded_there, strict=True
    ):
        assert data == data_there, (name, protocol)
        for back in (pickle.loads(data), back_there):
            assert same(back, u) and back == u and back is not u, (name, protocol)


def test_copies_keep_value_and_safety_and_deepcopy_keeps_sharing():
    for name, u in made().items():
        for duplicate in (copy.copy(u), copy.deepcopy(u)):
            assert same(duplicate, u) and duplicate == u, name
    u = uuid.uuid4()
    tree = copy.deepcopy({"a": [u, u], "b": (u,)})
    assert tree["a"][0] is tree["a"][1] is tree["b"][0] and tree["a"][0] == u


def test_json_with_default_str_and_back():
    values = made()
    text = json.dumps({"values": values, "first": values["uuid4()"]}, default=str)
    loaded = json.loads(text)
    assert loaded["first"] == canonical(values["uuid4()"])
    for name, u in values.items():
        assert loaded["values"][name] == canonical(u), name
        assert uuid.UUID(loaded["values"][name]) == u, name


@dataclasses.dataclass(frozen=True, order=True)
class Edge:
    source: uuid.UUID
    target: uuid.UUID | None = None


def test_dataclass_equality_hashing_order_and_asdict():
    a, b = korvane.uuid7(), uuid.uuid4()
    edge = Edge(a, b)
    # Equal values built another way make an equal, equally hashed record; the
    # standard library hashes a UUID as its int, so the tuple hash is known.
    twin = Edge(uuid.UUID(str(a)), uuid.UUID(bytes=b.bytes))
    assert edge == twin and hash(edge) == hash(twin) == hash((a.int, b.int))
    assert len({edge, twin, Edge(b, a)}) == 2
    assert edge != Edge(a) and Edge(a) == Edge(uuid.UUID(int=a.int), None)

    edges = [Edge(u) for u in made().values()]
    assert [e.source.int for e in sorted(edges)] == sorted(e.source.int for e in edges)

    as_dict = dataclasses.asdict(edge)
    assert as_dict == {"source": a, "target": b}
    assert all(type(v) is uuid.UUID for v in as_dict.values())
    assert dataclasses.astuple(edge) == (a, b)
    assert dataclasses.replace(edge, target=None) == Edge(a)


def test_enum_members_are_found_by_equal_uuids():
    values = made()
    first, second = values["korvane.uuid7()"], values["uuid5()"]
    Known = enum.Enum("Known", [
        ("NIL", NIL),
        ("MAX", MAX),
        ("FIRST", first),
        ("SECOND", second),
        ("ALIAS", uuid.UUID(bytes=first.bytes)),
    ])
    assert Known.ALIAS is Known.FIRST and len(Known) == 4
    for member in Known:
        u = member.value
        for lookalike in (uuid.UUID(str(u)), uuid.UUID(bytes=u.bytes), uuid.UUID(int=u.int)):
            assert Known(lookalike) is member and lookalike in Known
    assert uuid.uuid4() not in Known
    with pytest.raises(ValueError):
        Known(uuid.UUID(int=first.int ^ 1))


OrderId = typing.NewType("OrderId", uuid.UUID)


class Row(typing.TypedDict):
    id: OrderId
    parent: uuid.UUID | None


def kind(u):
    match u:
        case uuid.UUID(version=4):
            return "random"
        case uuid.UUID(version=1 | 6 | 7):
            return "time"
        case uuid.UUID(version=3 | 5):
            return "name"
        case uuid.UUID():
            return "other"
    return "not a UUID"


def test_typing_uses():
    values = made()
    order = OrderId(values["korvane.uuid7()"])
    row: Row = {"id": order, "parent": None}
    assert row["id"] is values["korvane.uuid7()"] and type(row["id"]) is uuid.UUID
    assert typing.get_type_hints(Row) == {"id": OrderId, "parent": uuid.UUID | None}
    for name, u in values.items():
        assert isinstance(u, uuid.UUID) and isinstance(u, typing.Hashable), name
        assert isinstance(u, typing.SupportsInt) and int(u) == u.int, name
    assert [kind(values[name]) for name in ("uuid4()", UUID7, "korvane.uuid6()",
                                            "uuid5()", "korvane.uuid8()")] == [
        "random", "time", "time", "name", "other"]
    assert kind(canonical(values["uuid4()"])) == "not a UUID"
