"""UUID(...): the text forms, bytes, bytes_le, fields, int, version, is_safe."""

import uuid
from unittest import mock

import pytest

import korvane
from support import (
    HIGHEST_INIT_VERSION,
    TEXT,
    Blob,
    Number,
    Text,
    assert_warm_sites_follow,
    outcome,
    run_python,
    slots,
    stdlib_outcome,
)

VALUE = 0x12345678_1234_5678_1234_567812345678
SAFE = uuid.SafeUUID.safe


# Versions 6 to 8, which UUID() accepts from 3.14; before, uuid.py refuses them
# and korvane hands the call on.
LATER_VERSION_SHAPES = [
    ("version-8", lambda: uuid.UUID(int=2**128 - 1, version=8)),
    ("version-bytes", lambda: uuid.UUID(bytes=bytes(16), version=7)),
]
LATER_VERSIONS_NATIVE = HIGHEST_INIT_VERSION == 8

# Shapes korvane settles itself: (label, call). Each must give exactly the
# standard library's instance and run no uuid.py code.
NATIVE_SHAPES = [
    ("text", lambda: uuid.UUID(TEXT)),
    ("text-plain", lambda: uuid.UUID(TEXT.replace("-", ""))),
    ("text-braced", lambda: uuid.UUID("{" + TEXT + "}")),
    ("text-urn", lambda: uuid.UUID("urn:uuid:" + TEXT)),
    ("text-mixed-case", lambda: uuid.UUID("12345678-1234-5678-1234-56781234ABcd")),
    ("text-subclass", lambda: uuid.UUID(Text(TEXT))),
    ("hex-keyword", lambda: uuid.UUID(hex=TEXT)),
    ("int", lambda: uuid.UUID(int=VALUE)),
    ("int-zero", lambda: uuid.UUID(int=0)),
    ("int-max", lambda: uuid.UUID(int=2**128 - 1)),
    ("int-bool", lambda: uuid.UUID(int=True)),
    ("int-subclass", lambda: uuid.UUID(int=Number(VALUE))),
    ("int-positional", lambda: uuid.UUID(None, None, None, None, VALUE)),
    ("bytes", lambda: uuid.UUID(bytes=bytes(range(16)))),
    ("bytes-subclass", lambda: uuid.UUID(bytes=Blob(range(16)))),
    ("bytes-le", lambda: uuid.UUID(bytes_le=bytes(range(16)))),
    ("fields-tuple", lambda: uuid.UUID(fields=(1, 2, 3, 4, 5, 6))),
    ("fields-list", lambda: uuid.UUID(fields=[2**32 - 1, 2**16 - 1, 0, 255, 0, 2**48 - 1])),
    ("version", lambda: uuid.UUID(TEXT, version=4)),
    ("version-bool", lambda: uuid.UUID(int=0, version=True)),
    *(LATER_VERSION_SHAPES if LATER_VERSIONS_NATIVE else []),
    ("is-safe-text", lambda: uuid.UUID(TEXT, is_safe=SAFE)),
    ("is-safe-int", lambda: uuid.UUID(int=5, is_safe=uuid.SafeUUID.unsafe)),
    ("is-safe-any-object", lambda: uuid.UUID(int=5, is_safe="anything")),
]


@pytest.mark.parametrize("call", [c for _, c in NATIVE_SHAPES], ids=[n for n, _ in NATIVE_SHAPES])
def test_common_shapes_are_native_and_match(installed, probe, call):
    made = probe.native(call)
    expected = stdlib_outcome(call)
    assert expected[0] == "value"
    assert type(made) is uuid.UUID
    assert slots(made) == slots(expected[1])


def test_known_values(installed):
    forms = [TEXT, TEXT.replace("-", ""), "{" + TEXT + "}", "urn:uuid:" + TEXT, Text(TEXT)]
    assert {uuid.UUID(form).int for form in forms} == {VALUE}
    assert uuid.UUID(bytes_le=bytes(range(16))).bytes == bytes.fromhex(
        "03020100050407060809" "0a0b0c0d0e0f"
    )
    assert uuid.UUID(fields=(1, 2, 3, 4, 5, 6)).hex == "00000001000200030405000000000006"
    versioned = uuid.UUID(TEXT, version=4).int
    assert versioned >> 76 & 0xF == 4
    assert versioned >> 62 & 0b11 == 0b10
    mask = ~((0xF << 76) | (0b11 << 62)) & (2**128 - 1)
    assert versioned & mask == VALUE & mask


def test_int_source_stores_the_callers_object(installed):
    n = 2**100 + 12345
    assert uuid.UUID(int=n).int is n
    assert uuid.UUID(int=True).int is True
    subclass_value = Number(7)
    assert uuid.UUID(int=subclass_value).int is subclass_value
    # With a version the value changes, so a new int is stored.
    assert uuid.UUID(int=n, version=4).int is not n


def test_is_safe_object_is_stored_itself(installed):
    marker = object()
    assert uuid.UUID(TEXT, is_safe=marker).is_safe is marker
    assert uuid.UUID(int=1).is_safe is uuid.SafeUUID.unknown


def test_fields_from_any_iterable_of_six(installed, probe):
    # The standard library needs len(); korvane reads any iterable of six ints.
    made = probe.native(lambda: uuid.UUID(fields=iter((1, 2, 3, 4, 5, 6))))
    assert made.fields == (1, 2, 3, 4, 5, 6)


def test_subclass_instances_are_built_natively(installed, probe):
    class Tagged(uuid.UUID):
        pass

    made = probe.native(lambda: Tagged(TEXT))
    assert type(made) is Tagged and made.int == VALUE


def test_reinitialising_replaces_both_slots(installed):
    u = uuid.UUID(int=1)
    uuid.UUID.__init__(u, TEXT, is_safe=SAFE)
    assert slots(u) == (uuid.UUID, VALUE, SAFE)


def test_warm_call_sites_reach_the_native_code(probe):
    assert_warm_sites_follow(
        probe,
        lambda: uuid.UUID(TEXT),
        lambda: uuid.UUID(int=VALUE),
        lambda: uuid.UUID(bytes=bytes(16)),
    )


class Fussy:
    """An iterable whose iteration fails halfway."""

    def __len__(self):
        return 6

    def __iter__(self):
        yield 1
        raise RuntimeError("iteration failed")


# Everything else must give exactly the standard library's result or error.
HANDED_ON = [
    ("no-source", lambda: uuid.UUID()),
    ("hex-none", lambda: uuid.UUID(hex=None)),
    ("two-sources", lambda: uuid.UUID(TEXT, int=1)),
    ("hex-twice", lambda: uuid.UUID(TEXT, hex=TEXT)),
    # Python refuses a keyword that repeats a positional argument, None or not.
    ("positional-none-then-hex", lambda: uuid.UUID(None, hex=TEXT)),
    ("positional-none-then-int", lambda: uuid.UUID(None, None, None, None, None, int=1)),
    ("unknown-keyword", lambda: uuid.UUID(Hex=TEXT)),
    ("too-many-positional", lambda: uuid.UUID(None, None, None, None, 1, 4, 7)),
    ("braced-plain", lambda: uuid.UUID("{" + TEXT.replace("-", "") + "}")),
    ("urn-plain", lambda: uuid.UUID("urn:uuid:" + TEXT.replace("-", ""))),
    ("urn-upper", lambda: uuid.UUID("URN:UUID:" + TEXT)),
    ("braced-urn", lambda: uuid.UUID("{urn:uuid:" + TEXT + "}")),
    ("hyphens-moved", lambda: uuid.UUID("1234567-81234-5678-1234-567812345678")),
    ("spaces", lambda: uuid.UUID(" " + TEXT + " ")),
    ("empty", lambda: uuid.UUID("")),
    ("letter-g", lambda: uuid.UUID(TEXT[:-1] + "g")),
    ("underscores", lambda: uuid.UUID("1234_5678123456781234567812345678")),
    ("full-width", lambda: uuid.UUID("１２３４５６７８123456781234567812345678")),
    ("lone-surrogate", lambda: uuid.UUID(TEXT[:-1] + "\udc80")),
    ("text-bytes", lambda: uuid.UUID(TEXT.encode())),
    ("text-int", lambda: uuid.UUID(5)),
    ("bytes-15", lambda: uuid.UUID(bytes=bytes(15))),
    ("bytes-17", lambda: uuid.UUID(bytes=bytes(17))),
    ("bytearray", lambda: uuid.UUID(bytes=bytearray(16))),
    ("bytes-le-str", lambda: uuid.UUID(bytes_le="x" * 16)),
    ("fields-5", lambda: uuid.UUID(fields=(1, 2, 3, 4, 5))),
    ("fields-7", lambda: uuid.UUID(fields=(1, 2, 3, 4, 5, 6, 7))),
    ("fields-float", lambda: uuid.UUID(fields=(1, 2, 3, 4, 5, 6.0))),
    ("fields-negative", lambda: uuid.UUID(fields=(1, 2, 3, 4, -5, 6))),
    ("fields-time-low", lambda: uuid.UUID(fields=(2**32, 2, 3, 4, 5, 6))),
    ("fields-clock-seq-low", lambda: uuid.UUID(fields=(1, 2, 3, 4, 256, 6))),
    ("fields-node", lambda: uuid.UUID(fields=(1, 2, 3, 4, 5, 2**48))),
    ("fields-not-iterable", lambda: uuid.UUID(fields=5)),
    ("fields-failing-iterable", lambda: uuid.UUID(fields=Fussy())),
    ("int-negative", lambda: uuid.UUID(int=-1)),
    ("int-too-large", lambda: uuid.UUID(int=2**128)),
    ("int-float", lambda: uuid.UUID(int=1.0)),
    ("version-0", lambda: uuid.UUID(int=1, version=0)),
    ("version-9", lambda: uuid.UUID(int=1, version=9)),
    ("version-negative", lambda: uuid.UUID(int=1, version=-1)),
    ("version-256", lambda: uuid.UUID(int=1, version=256)),
    ("version-float", lambda: uuid.UUID(int=1, version=4.0)),
    ("version-str", lambda: uuid.UUID(int=1, version="4")),
    *([] if LATER_VERSIONS_NATIVE else LATER_VERSION_SHAPES),
    ("self-not-uuid", lambda: uuid.UUID.__init__(5, TEXT)),
    ("self-mock", lambda: uuid.UUID.__init__(mock.Mock(spec=uuid.UUID), TEXT)),
    ("no-self", lambda: uuid.UUID.__init__()),
]


@pytest.mark.parametrize("call", [c for _, c in HANDED_ON], ids=[n for n, _ in HANDED_ON])
def test_other_shapes_give_the_standard_librarys_outcome(installed, call):
    got = outcome(call)
    expected = stdlib_outcome(call)
    if got[0] == "value" and isinstance(got[1], uuid.UUID):
        got = ("value", slots(got[1]))
    if expected[0] == "value" and isinstance(expected[1], uuid.UUID):
        expected = ("value", slots(expected[1]))
    assert got == expected


@pytest.mark.parametrize("version", range(-1, 11))
@pytest.mark.parametrize("source", ["int", "hex", "bytes"])
def test_versions_accepted_are_the_running_pythons(installed, probe, source, version):
    value = {"int": 2**128 - 1, "hex": "f" * 32, "bytes": b"\xff" * 16}[source]
    call = lambda: uuid.UUID(**{source: value}, version=version)  # noqa: E731
    expected = stdlib_outcome(call)
    if 1 <= version <= HIGHEST_INIT_VERSION:
        made = probe.native(call)
        assert expected[0] == "value" and slots(made) == slots(expected[1])
        assert made.version == version
    else:
        # uuid.py's own check refuses it, message included.
        assert probe.handed_on(lambda: outcome(call)) == expected
        assert expected == ("raises", ValueError, "illegal version number")


def test_class_call_honours_a_new_put_on_the_class():
    # Calling UUID(...) is taken over only while __new__ is object's and
    # __init__ is korvane's; anything user code puts there runs as it would.
    # The interpreter cannot take a __new__ back off a class, hence a fresh one.
    run_python(f"""
        import uuid, korvane
        korvane.install()
        made = []

        def counting_new(cls, *args, **kwargs):
            made.append(args)
            return object.__new__(cls)

        uuid.UUID.__new__ = staticmethod(counting_new)
        assert uuid.UUID({TEXT!r}).int == {VALUE}
        assert made == [({TEXT!r},)], made
    """)


def test_class_call_honours_an_init_put_on_the_class(installed):
    def returning_init(self, *args, **kwargs):
        return 5

    uuid.UUID.__init__ = returning_init
    expected = stdlib_outcome(lambda: uuid.UUID(TEXT))
    assert expected[0] == "raises"
    assert outcome(lambda: uuid.UUID(TEXT)) == expected


def test_class_call_passes_many_keywords_on(installed):
    # More arguments than the native call takes from its own stack: the
    # interpreter's path gives the standard library's error.
    extra = {f"k{i}": i for i in range(20)}
    assert outcome(lambda: uuid.UUID(TEXT, **extra)) == stdlib_outcome(
        lambda: uuid.UUID(TEXT, **extra)
    )


def test_a_fresh_install_finds_init_in_the_class_call_cache_from_the_second_call(installed, hooks):
    # The cache is kept under UUID's version tag, and each install() may spend
    # one of the thousand or so tags a class gets in a process: a test process
    # that had run the class out of them would test the uncached call alone.
    testcapi = pytest.importorskip("_testcapi")
    hits = hooks.cache_counts()["class_call_hits"]
    assert uuid.UUID(TEXT).int == VALUE
    assert hooks.cache_counts()["class_call_hits"] == hits
    assert testcapi.type_get_version(uuid.UUID) != 0
    assert uuid.UUID(TEXT).int == VALUE
    assert hooks.cache_counts()["class_call_hits"] == hits + 1


def test_class_call_refuses_an_abstract_class_as_object_new_does(installed, monkeypatch):
    # monkeypatch deletes __abstractmethods__ afterwards, which clears the
    # class's abstract flag: the class is left as it was.
    monkeypatch.setattr(uuid.UUID, "__abstractmethods__", frozenset({"missing"}), raising=False)
    with pytest.raises(TypeError, match="abstract"):
        uuid.UUID(int=1)


def test_an_init_that_returns_a_value_is_refused_as_the_class_call_refuses_it():
    # The function keeps korvane's entry point when its code is replaced while
    # installed, so that the class call still takes it over, and the text it
    # cannot read is handed on to that code.
    def returns_one(self, hex=None, bytes=None, bytes_le=None, fields=None, int=None,
                    version=None, *, is_safe=uuid.SafeUUID.unknown):
        return 1

    init = uuid.UUID.__init__
    own_code = init.__code__

    def with_code_returning_one(call):
        init.__code__ = returns_one.__code__
        try:
            return outcome(call)
        finally:
            init.__code__ = own_code

    expected = with_code_returning_one(lambda: uuid.UUID("not hex"))
    assert expected[1] is TypeError
    korvane.install()
    assert with_code_returning_one(lambda: uuid.UUID("not hex")) == expected
