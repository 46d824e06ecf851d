"""ORM and validation clients: SQLAlchemy's Uuid type and Django's UUIDField on
in-memory SQLite, pydantic's UUID types and JSON, with values that korvane
made and parsed, installed and not."""

import json
import sys
import typing
import uuid

import pytest

# Each Python's environment carries its own set of client libraries.
_MISSING = "needs Django, SQLAlchemy and pydantic installed for this Python"
django = pytest.importorskip("django", reason=_MISSING)
pydantic = pytest.importorskip("pydantic", reason=_MISSING)
sqlalchemy = pytest.importorskip("sqlalchemy", reason=_MISSING)

from django.conf import settings  # noqa: E402
from django.core.exceptions import ValidationError  # noqa: E402
from django.db import connection  # noqa: E402
from sqlalchemy.orm import DeclarativeBase, Mapped, Session, mapped_column  # noqa: E402

import korvane  # noqa: E402
from support import (  # noqa: E402
    STDLIB_HAS_V6_TO_V8,
    TIME_FOLLOWS_VERSION,
    canonical,
    client_values,
    generated_values,
)

# Where uuid.py has no uuid7(), korvane's own stands for it.
UUID7 = "uuid7()" if STDLIB_HAS_V6_TO_V8 else "korvane.uuid7()"
# uuid.py has the special value as a constant from 3.14.
NIL = uuid.NIL if sys.version_info >= (3, 14) else uuid.UUID(int=0)


# Each test runs with korvane's values in the plain standard library, then
# with korvane installed.
pytestmark = pytest.mark.usefixtures("both_modes")


def hex_of(u):
    """The 32 hex digits of a value, from its int slot alone."""
    return "%032x" % u.int


# --- SQLAlchemy ----------------------------------------------------------------------


class Base(DeclarativeBase):
    pass


class Item(Base):
    __tablename__ = "item"

    id: Mapped[uuid.UUID] = mapped_column(primary_key=True, default=uuid.uuid4)
    name: Mapped[str]
    label: Mapped[str | None] = mapped_column(sqlalchemy.Uuid(as_uuid=False))


@pytest.fixture
def engine():
    engine = sqlalchemy.create_engine("sqlite://")
    Base.metadata.create_all(engine)
    yield engine
    engine.dispose()


def test_sqlalchemy_uuid_columns_on_sqlite(engine):
    values = client_values()
    with Session(engine) as session:
        session.add_all(Item(id=u, name=name, label=str(u)) for name, u in values.items())
        session.add(Item(name="default"))
        session.commit()
        stored = session.connection().exec_driver_sql("SELECT name, id, label FROM item").all()
    stored = {name: (key, label) for name, key, label in stored}
    values["default"] = uuid.UUID(stored["default"][0])
    assert values["default"].version == 4
    for name, u in values.items():
        assert stored[name] == (hex_of(u), hex_of(u) if name != "default" else None), name

    # A new session: every object below is loaded from the database.
    with Session(engine) as session:
        items = session.scalars(sqlalchemy.select(Item).order_by(Item.id)).all()
        assert [item.id for item in items] == sorted(values.values())
        for item in items:
            u = values[item.name]
            assert type(item.id) is uuid.UUID and item.id == u and hash(item.id) == hash(u.int)
            assert item.label == (canonical(u) if item.name != "default" else None)
        some = [values[UUID7], values["UUID(int=max)"], uuid.uuid4()]
        found = session.scalars(sqlalchemy.select(Item.name).where(Item.id.in_(some))).all()
        assert sorted(found) == sorted(["UUID(int=max)", UUID7])
        assert session.get(Item, uuid.UUID(bytes=values["uuid1()"].bytes)).name == "uuid1()"


# --- Django ----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def ticket_table():
    if not settings.configured:
        settings.configure(
            DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": ":memory:"}},
            INSTALLED_APPS=["django_app"],
            USE_TZ=True,
        )
        django.setup()
    from django_app.models import Ticket  # importable once Django is set up

    with connection.schema_editor() as editor:
        editor.create_model(Ticket)
    yield Ticket
    with connection.schema_editor() as editor:
        editor.delete_model(Ticket)
    connection.close()


@pytest.fixture
def Ticket(ticket_table):
    yield ticket_table
    ticket_table.objects.all().delete()


def test_django_uuidfield_round_trip(Ticket):
    values = client_values()
    parent = korvane.uuid7()
    Ticket.objects.bulk_create(Ticket(id=u, parent=parent) for u in values.values())
    default = Ticket.objects.create().id
    assert type(default) is uuid.UUID and default.version == 7
    keys = [*values.values(), default]

    with connection.cursor() as cursor:
        cursor.execute("SELECT id, parent FROM django_app_ticket")
        stored = cursor.fetchall()
    assert sorted(stored) == sorted((hex_of(u), hex_of(parent) if u != default else None)
                                    for u in keys)

    for name, u in values.items():
        ticket = Ticket.objects.get(pk=canonical(u))
        assert type(ticket.id) is uuid.UUID and ticket.id == u, name
        assert ticket.parent == parent and str(ticket.parent) == canonical(parent), name
    ordered = list(Ticket.objects.order_by("id").values_list("id", flat=True))
    assert ordered == sorted(keys)
    assert Ticket.objects.filter(parent=str(parent)).count() == len(values)
    assert Ticket.objects.filter(id__in=[uuid.UUID(int=0), default]).count() == 2


REFERENCE = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")

FIELD_INPUTS = {
    "canonical": ("00112233-4455-6677-8899-aabbccddeeff", REFERENCE),
    "upper hex": ("00112233445566778899AABBCCDDEEFF", REFERENCE),
    "braced": ("{00112233-4455-6677-8899-aabbccddeeff}", REFERENCE),
    "urn": ("urn:uuid:00112233-4455-6677-8899-aabbccddeeff", REFERENCE),
    "int": (REFERENCE.int, REFERENCE),
    "zero": (0, NIL),
    # int(text, 16) reads these 32 characters, so uuid.py accepts them.
    "plus sign": ("+0112233445566778899aabbccddeeff", REFERENCE),
    "underscore": ("0_112233445566778899aabbccddeeff", REFERENCE),
    "spaces": (" 0112233445566778899aabbccddeef ", uuid.UUID(int=0x0112233445566778899AABBCCDDEEF)),
    "minus sign": ("-0112233445566778899aabbccddeeff", ValidationError),
    "31 digits": ("00112233-4455-6677-8899-aabbccddeef", ValidationError),
    "33 digits": ("00112233-4455-6677-8899-aabbccddeeff0", ValidationError),
    "not hex": ("g0112233-4455-6677-8899-aabbccddeeff", ValidationError),
    "empty": ("", ValidationError),
    "int too big": (2**128, ValidationError),
    "negative int": (-1, ValidationError),
    # uuid.py raises TypeError for bytes, which the field lets through.
    "bytes": (b"00112233445566778899aabbccddeeff", TypeError),
}


@pytest.mark.parametrize("value, expected", FIELD_INPUTS.values(), ids=FIELD_INPUTS)
def test_django_uuidfield_reads_what_uuid_py_reads(ticket_table, value, expected):
    field = ticket_table._meta.get_field("parent")
    if isinstance(expected, uuid.UUID):
        got = field.to_python(value)
        assert type(got) is uuid.UUID and got == expected
    else:
        with pytest.raises(expected):
            field.to_python(value)


# --- pydantic --------------------------------------------------------------------------

VERSION_TYPES = {
    version: getattr(pydantic, f"UUID{version}", None)
    or typing.Annotated[uuid.UUID, pydantic.types.UuidVersion(version)]
    for version in (1, 3, 4, 5, 6, 7, 8)
}
ADAPTERS = {version: pydantic.TypeAdapter(kind) for version, kind in VERSION_TYPES.items()}


def test_pydantic_version_types_accept_their_version_only():
    for name, u in generated_values().items():
        for version, adapter in ADAPTERS.items():
            if u.version == version:
                for given in (u, str(u), u.hex, u.urn):
                    got = adapter.validate_python(given)
                    assert type(got) is uuid.UUID and got == u, (name, given)
                assert adapter.validate_json(json.dumps(str(u))) == u, name
            else:
                with pytest.raises(pydantic.ValidationError):
                    adapter.validate_python(u)
                with pytest.raises(pydantic.ValidationError):
                    adapter.validate_json(json.dumps(str(u)))


class Order(pydantic.BaseModel):
    id: pydantic.UUID4
    key: VERSION_TYPES[7]
    refs: list[uuid.UUID]
    counts: dict[uuid.UUID, int]
    parent: uuid.UUID | None = None


def test_pydantic_json_round_trip():
    refs = list(client_values().values())
    order = Order(id=uuid.uuid4(), key=korvane.uuid7(), refs=refs,
                  counts={u: n for n, u in enumerate(refs)})
    text = order.model_dump_json()
    data = json.loads(text)
    assert data["id"] == canonical(order.id) and data["key"] == canonical(order.key)
    assert data["refs"] == [canonical(u) for u in refs] and data["parent"] is None
    assert data["counts"] == {canonical(u): n for n, u in enumerate(refs)}

    # pydantic builds these instances itself, without UUID.__init__.
    back = Order.model_validate_json(text)
    assert back == order and back.model_dump() == order.model_dump()
    for got, u in [(back.id, order.id), (back.key, order.key), *zip(back.refs, refs)]:
        assert type(got) is uuid.UUID and got == u and hash(got) == hash(u.int)
        assert str(got) == canonical(u) and got.bytes == u.bytes
    # Before 3.14, uuid.py reads the time of every value in the version 1 layout.
    assert back.key.version == 7 and back.key.time == order.key.time
    if TIME_FOLLOWS_VERSION:
        assert back.key.time == order.key.int >> 80
    assert Order.model_validate_json(back.model_dump_json()) == order

    with pytest.raises(pydantic.ValidationError):
        Order.model_validate_json(text.replace(canonical(order.key), canonical(uuid.uuid4())))
