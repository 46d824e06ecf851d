"""The class's own slots while installed: hash(), comparisons, str() and repr()
reach korvane without a method lookup, user code that assigns a method still
gets what it assigned, and instances are freed as before, only for less."""

import gc
import operator
import struct
import sys
import uuid
import weakref

import pytest

import korvane

from support import COMPARISONS, Sub, elf_sections, elf_string, odd_instance, outcome, run_python

SLOTS = ["tp_hash", "tp_richcompare", "tp_str", "tp_repr"]
METHOD_OF_SLOT = {
    "tp_hash": "__hash__",
    "tp_richcompare": "__eq__",
    "tp_str": "__str__",
    "tp_repr": "__repr__",
}


@pytest.fixture
def native_slots(hooks):
    return lambda cls: sorted(hooks.native_type_slots(cls))


def test_install_takes_the_slots_and_uninstall_gives_them_back(native_slots):
    methods = dict(uuid.UUID.__dict__)
    korvane.install()
    assert native_slots(uuid.UUID) == sorted([*SLOTS, "tp_alloc", "tp_dealloc"])
    # What user code sees of the class does not change.
    assert {name: uuid.UUID.__dict__[name] for name in methods} == methods
    korvane.uninstall()
    assert native_slots(uuid.UUID) == []


OPERATIONS = {
    "hash": hash,
    **COMPARISONS,
    "str": str,
    "repr": repr,
    "format": "{}".format,
    "in dict": lambda u, v: u in {v: 1},
}

BINARY = {"==", "!=", "<", "<=", ">", ">=", "in dict"}


class Claimant:
    """Claims to be a UUID through __class__ without having the slots."""

    def __init__(self, value):
        self.int = value

    @property
    def __class__(self):
        return uuid.UUID


OTHERS = {
    "equal": lambda: uuid.UUID(int=7),
    "greater": lambda: uuid.UUID(int=8),
    "subclass": lambda: Sub(int=7),
    "int": lambda: 7,
    "str": lambda: "00000000-0000-0000-0000-000000000007",
    "None": lambda: None,
    "claimant": lambda: Claimant(7),
}


@pytest.mark.parametrize("other", OTHERS)
@pytest.mark.parametrize("name", sorted(BINARY))
def test_binary_operations_match_the_standard_library(name, other, probe):
    u = uuid.UUID(int=7)
    operation = OPERATIONS[name]
    expected = outcome(lambda: operation(u, OTHERS[other]()))
    korvane.install()
    got = outcome(lambda: operation(u, OTHERS[other]()))
    assert got == expected
    if other in ("equal", "greater"):
        probe.native(lambda: operation(u, OTHERS[other]()))


class Verdict:
    """An answer of == that is neither a bool nor NotImplemented; None for
    one whose truth cannot be told."""

    def __init__(self, truth):
        self.truth = truth

    def __bool__(self):
        if self.truth is None:
            raise ZeroDivisionError("no verdict")
        return self.truth


class Judge:
    """An int slot's occupant whose == answers with a Verdict."""

    def __init__(self, truth):
        self.truth = truth

    def __eq__(self, other):
        return Verdict(self.truth)

    __hash__ = None


@pytest.mark.parametrize("truth", [True, False, None], ids=["truthy", "falsy", "no-truth"])
def test_ne_inverts_the_truth_of_an_eq_answer_that_is_not_a_bool(truth):
    # UUID has no __ne__: object's, which != runs, inverts the truth of
    # whatever __eq__ gives, and raises what asking for it raises.
    u, v = odd_instance(Judge(truth)), uuid.UUID(int=7)
    expected = outcome(lambda: u != v)
    korvane.install()
    assert outcome(lambda: u != v) == expected


@pytest.mark.parametrize("name", ["hash", "str", "repr", "format"])
def test_unary_operations_match_the_standard_library_and_run_natively(name, probe):
    u = uuid.uuid4()
    operation = OPERATIONS[name]
    expected = operation(u)
    korvane.install()
    assert probe.native(lambda: operation(u)) == expected
    assert hash(u) == hash(u.int)


@pytest.mark.parametrize("slot", SLOTS)
def test_a_method_assigned_while_installed_is_what_user_code_gets(slot, native_slots):
    method = METHOD_OF_SLOT[slot]
    korvane.install()
    calls = []

    def replacement(self, *args):
        calls.append(args)
        return {"__hash__": 42, "__eq__": True, "__str__": "s", "__repr__": "r"}[method]

    setattr(uuid.UUID, method, replacement)
    assert slot not in native_slots(uuid.UUID)
    u, v = uuid.UUID(int=1), uuid.UUID(int=2)
    result = {"__hash__": hash, "__eq__": operator.eq, "__str__": str, "__repr__": repr}[method](
        *((u, v) if method == "__eq__" else (u,))
    )
    assert result == {"__hash__": 42, "__eq__": True, "__str__": "s", "__repr__": "r"}[method]
    assert calls
    # uninstall() leaves the slot the interpreter made for the assignment.
    korvane.uninstall()
    assert native_slots(uuid.UUID) == []


def test_ne_defined_on_the_class_keeps_the_generic_comparisons(native_slots):
    uuid.UUID.__ne__ = lambda self, other: "mine"
    korvane.install()
    assert "tp_richcompare" not in native_slots(uuid.UUID)
    assert (uuid.UUID(int=1) != uuid.UUID(int=1)) == "mine"
    assert uuid.UUID(int=1) == uuid.UUID(int=1)


@pytest.mark.parametrize("created", ["before install", "while installed"])
def test_subclasses_never_hold_korvanes_slots(created, native_slots):
    def make():
        class Child(uuid.UUID):
            pass

        class Overriding(uuid.UUID):
            def __str__(self):
                return "own"

            def __hash__(self):
                return 1

        return Child, Overriding

    classes = make() if created == "before install" else None
    korvane.install()
    if classes is None:
        classes = make()
    child, overriding = classes
    for cls in classes:
        assert native_slots(cls) == []
    assert str(overriding(int=1)) == "own" and hash(overriding(int=1)) == 1
    assert str(child(int=1)) == str(uuid.UUID(int=1)) and hash(child(int=1)) == hash(1)
    assert child(int=1) == uuid.UUID(int=1) and child(int=1) != uuid.UUID(int=2)
    korvane.uninstall()
    for cls in classes:
        assert native_slots(cls) == []


def test_empty_int_slot_raises_korvanes_error_through_the_slot(installed):
    u = uuid.UUID.__new__(uuid.UUID)
    with pytest.raises(RuntimeError, match="korvane: UUID int slot is null"):
        hash(u)


def test_class_call_follows_a_reassigned_init_and_new():
    # A __new__ once set on a class cannot be taken back off it: a fresh process.
    run_python(
        """
        import uuid, korvane
        korvane.install()
        for _ in range(3):
            assert uuid.UUID("00000000-0000-0000-0000-000000000001").int == 1
        original = uuid.UUID.__init__
        def init(self, *args, **kwargs):
            original(self, int=5)
        uuid.UUID.__init__ = init
        assert uuid.UUID("00000000-0000-0000-0000-000000000001").int == 5
        uuid.UUID.__init__ = original
        assert uuid.UUID("00000000-0000-0000-0000-000000000001").int == 1
        korvane.uninstall()
        assert uuid.UUID("00000000-0000-0000-0000-000000000002").int == 2
        korvane.install()
        uuid.UUID.__new__ = lambda cls, *args, **kwargs: 7
        assert uuid.UUID("00000000-0000-0000-0000-000000000001") == 7
        """
    )


@pytest.mark.parametrize(
    "keyword, value",
    [
        ("bytes", bytes(range(16))),
        ("bytes_le", bytes(range(16))),
        ("int", 2**128 - 1),
        ("hex", "0" * 32),
    ],
)
def test_single_keyword_construction_is_native(keyword, value, probe):
    expected = uuid.UUID(**{keyword: value})
    korvane.install()
    got = probe.native(lambda: uuid.UUID(**{keyword: value}))
    assert (type(got), got.int, got.is_safe) == (uuid.UUID, expected.int, expected.is_safe)


SHT_DYNSYM, SHT_GNU_VERNEED, SHT_GNU_VERSYM = 11, 0x6FFFFFFE, 0x6FFFFFFF


def dynamic_imports(path):
    """The symbols an ELF64 shared object takes from others, each as "name" or
    "name@version", as `nm -D --undefined-only` lists them; read here because
    not every test environment has binutils (the arm64 one has none)."""
    data, sections = elf_sections(path)
    by_type = {section[1]: section for section in sections}
    versions = {}
    if SHT_GNU_VERNEED in by_type:
        _, _, _, _, at, _, strings, needed, _, _ = by_type[SHT_GNU_VERNEED]
        for _ in range(needed):
            _, count, _, entry, following = struct.unpack_from("<HHIII", data, at)
            entry += at
            for _ in range(count):
                _, _, index, name, following_entry = struct.unpack_from("<IHHII", data, entry)
                versions[index] = elf_string(data, sections[strings][4], name)
                entry += following_entry
            at += following
    _, _, _, _, offset, size, strings, _, _, symbol_size = by_type[SHT_DYNSYM]
    version_table = by_type.get(SHT_GNU_VERSYM)
    imports = []
    for i, at in enumerate(range(offset, offset + size, symbol_size)):
        name, _, _, section, _, _ = struct.unpack_from("<IBBHQQ", data, at)
        if section != 0 or name == 0:  # defined here, or the null symbol
            continue
        imported = elf_string(data, sections[strings][4], name)
        if version_table:
            (index,) = struct.unpack_from("<H", data, version_table[4] + 2 * i)
            if index & 0x7FFF in versions:
                imported += "@" + versions[index & 0x7FFF]
        imports.append(imported)
    return imports


def test_the_module_needs_nothing_beyond_libc_and_the_interpreter():
    """Loading the C++ runtime is most of an import's cost; korvane uses none of it."""
    imports = dynamic_imports(korvane.__file__)
    if any(name.startswith("__asan_") for name in imports):
        pytest.skip("the sanitizer build checks the C++ library's assertions, so it links it")
    runtime = [
        name
        for name in imports
        if "GLIBCXX" in name or "CXXABI" in name or "__cxa_" in name.replace("__cxa_finalize", "")
    ]
    assert runtime == []
    assert sys.modules["korvane"] is korvane


# --- freeing ---------------------------------------------------------------------------


def test_freeing_keeps_weak_references_and_their_callbacks(installed):
    called = []
    u = uuid.uuid4()
    reference = weakref.ref(u, lambda ref: called.append(ref))
    del u
    assert reference() is None and called == [reference]


class Finalised(uuid.UUID):
    finalised = []

    def __del__(self):
        Finalised.finalised.append(self.int)


@pytest.mark.parametrize("created", ["before install", "while installed"])
def test_subclass_instances_are_freed_as_before(created):
    def make():
        class Child(uuid.UUID):
            pass

        return Child(int=3), Finalised(int=4)

    made = make() if created == "before install" else None
    korvane.install()
    child, finalised = made or make()
    called = []
    references = [weakref.ref(u, called.append) for u in (child, finalised)]
    Finalised.finalised.clear()
    del made, child, finalised
    gc.collect()
    assert [r() for r in references] == [None, None]
    assert sorted(called, key=id) == sorted(references, key=id)
    assert Finalised.finalised == [4]


def test_a_finaliser_given_to_uuid_while_installed_runs(native_slots):
    finalised = []
    korvane.install()
    assert "tp_dealloc" in native_slots(uuid.UUID)
    uuid.UUID.__del__ = lambda self: finalised.append(self.int)
    u = uuid.UUID(int=9)
    del u
    assert finalised == [9]
    del uuid.UUID.__del__
    korvane.uninstall()
    assert "tp_dealloc" not in native_slots(uuid.UUID)


def test_long_chains_held_in_slots_are_freed_without_exhausting_the_stack(installed):
    # Each UUID holds the next in its slot: freeing the first frees them all,
    # which only the interpreter's deallocator spreads over its trashcan.
    head = uuid.uuid4()
    for _ in range(200_000):
        u = uuid.uuid4()
        object.__setattr__(u, "is_safe", head)
        head = u
    reference = weakref.ref(head)
    del head, u
    assert reference() is None


def test_uninstall_from_a_weak_reference_callback_while_freeing(native_slots):
    korvane.install()
    u = uuid.uuid4()
    object.__setattr__(u, "is_safe", [])  # freed by the interpreter's deallocator
    reference = weakref.ref(u, lambda ref: korvane.uninstall())
    del u
    assert reference() is None and not korvane.installed()
    assert "tp_dealloc" not in native_slots(uuid.UUID)
    v = uuid.uuid4()
    del v
