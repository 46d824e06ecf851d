"""The table of korvane's entry points called on instances it must not read
as it reads a UUID (tests/foreign_types.py): each case's outcome with korvane
installed against its outcome with korvane uninstalled, the standard
library's. The cases run in a fresh interpreter per group, so that a crash is
a failing case and not a dead test run:

    python foreign_cases.py TABLE GROUP START

prints a line per case from START on, [index, label, stdlib, korvane], each
outcome written out by value; run_table() runs it and starts it again past a
case that killed it."""

import copy
import json
import operator
import os
import pickle
import signal
import subprocess
import sys
import uuid

import foreign_types
from support import PROPERTIES

VALUE = 0x972CE4EBA95F4A56933968C208A76F18
TEXT = "972ce4eb-a95f-4a56-9339-68c208a76f18"
COMPARISONS = {"==": (operator.eq, "__eq__"), "!=": (operator.ne, "__ne__"),
               "<": (operator.lt, "__lt__"), "<=": (operator.le, "__le__"),
               ">": (operator.gt, "__gt__"), ">=": (operator.ge, "__ge__")}  # fmt: skip

SUBCLASSES = foreign_types.subclasses(uuid)


def made_with_unknown_safety(kind):
    make = foreign_types.instance_kinds(uuid, foreign=False)[kind]
    return lambda value: make(value, uuid.SafeUUID.unknown)


plain = made_with_unknown_safety("UUID")


def own_layout_kinds(table):
    """name: make(value) for the types of their own layout in a table."""
    if table == "subclasses":
        return {}
    if table == "asyncpg":
        from asyncpg.pgproto.pgproto import UUID as PgUUID

        return {"PgUUID": lambda value: PgUUID(value.to_bytes(16, "big"))}
    extension = foreign_types.extension()
    static, heap = extension.patch_under(uuid.UUID), extension.heap_type_under(uuid.UUID)
    return {
        "ForeignUUID": lambda value: static(value.to_bytes(16, "big")),
        "HeapForeignUUID": lambda value: heap(value.to_bytes(16, "big")),
    }


def made_in_c(table):
    """name: class, for the subclasses of UUID made in C, of UUID's layout,
    that a table meets."""
    if table != "foreign":
        return {}
    return {"CSubclassUUID": foreign_types.extension().c_subclass_of(uuid.UUID)}


def made_in_c_kinds(table):
    def make(cls):
        def made(value):
            u = cls.__new__(cls)  # object.__new__ refuses to make it
            uuid.UUID.int.__set__(u, value)
            uuid.UUID.is_safe.__set__(u, uuid.SafeUUID.unknown)
            return u

        return made

    return {name: make(cls) for name, cls in made_in_c(table).items()}


def subclass_kinds():
    return {name: made_with_unknown_safety(name) for name in SUBCLASSES}


# --- the table -----------------------------------------------------------------------------


def cases(table, group):
    """(label, call) for every case of a group, in a fixed order."""
    own = own_layout_kinds(table)
    subjects = {**own, **made_in_c_kinds(table),
                **(subclass_kinds() if table != "asyncpg" else {})}  # fmt: skip
    # What the subjects meet in binary operations, besides their own kind.
    peers = {"UUID": plain, **subclass_kinds()}
    # The classes the construction rows call, and give to _from_int.
    classes = {"own layout": {kind: type(make(VALUE)) for kind, make in own.items()},
               "UUID's layout": {**SUBCLASSES, **made_in_c(table)}}  # fmt: skip
    return list(GROUPS[group](subjects, peers, classes))


def compare_cases(subjects, peers, classes):
    for kind, make in subjects.items():
        for peer_kind, make_peer in {**peers, kind: make}.items():
            for peer_value in (VALUE, VALUE + 1):
                for swapped in (False, True):
                    def operands(make=make, make_peer=make_peer, peer_value=peer_value,
                                 swapped=swapped):
                        pair = (make(VALUE), make_peer(peer_value))
                        return pair[::-1] if swapped else pair

                    names = (f"{kind}", f"{peer_kind}({'same' if peer_value == VALUE else '+1'})")
                    left, right = names[::-1] if swapped else names
                    for symbol, (function, dunder) in COMPARISONS.items():
                        yield f"{left} {symbol} {right}", (
                            lambda f=function, o=operands: f(*o()))
                        yield f"{left}.{dunder}({right})", (
                            lambda d=dunder, o=operands: (lambda a, b: getattr(a, d)(b))(*o()))
                        yield f"UUID.{dunder}({left}, {right})", (
                            lambda d=dunder, o=operands: getattr(uuid.UUID, d)(*o()))
        yield f"{kind} == 5", lambda make=make: make(VALUE) == 5
        yield f"{kind} < 5", lambda make=make: make(VALUE) < 5
        yield f"UUID.__eq__({kind}, 5)", lambda make=make: uuid.UUID.__eq__(make(VALUE), 5)


def unary_cases(subjects, peers, classes):
    for kind, make in subjects.items():
        calls = {
            "hash()": hash, "__hash__()": lambda u: u.__hash__(),
            "UUID.__hash__": uuid.UUID.__hash__,
            "int()": int, "__int__()": lambda u: u.__int__(), "UUID.__int__": uuid.UUID.__int__,
            "str()": str, "__str__()": lambda u: u.__str__(), "UUID.__str__": uuid.UUID.__str__,
            "repr()": repr, "__repr__()": lambda u: u.__repr__(),
            "UUID.__repr__": uuid.UUID.__repr__, "format()": lambda u: f"{u}",
        }  # fmt: skip
        for name in PROPERTIES:
            calls[f".{name}"] = (lambda name: lambda u: getattr(u, name))(name)
            calls[f"UUID.{name}.fget"] = uuid.UUID.__dict__[name].fget
        for label, call in calls.items():
            yield f"{label} of {kind}", lambda call=call, make=make: call(make(VALUE))


def after(call):
    """What a call that changes its instance gives, and the instance after it,
    which held another value before, so that a store shows."""
    return lambda make: (lambda u: (call(u), u))(make(VALUE + 2))


def state_cases(subjects, peers, classes):
    for kind, make in subjects.items():
        calls = {
            "__getstate__()": lambda make: make(VALUE).__getstate__(),
            "UUID.__getstate__": lambda make: uuid.UUID.__getstate__(make(VALUE)),
            "copy.copy": lambda make: copy.copy(make(VALUE)),
            "copy.deepcopy": lambda make: copy.deepcopy(make(VALUE)),
            "__setstate__({'int': 1})": after(lambda u: u.__setstate__({"int": 1})),
            "UUID.__setstate__({'int': 1, 'is_safe': 0})": after(
                lambda u: uuid.UUID.__setstate__(u, {"int": 1, "is_safe": 0})),
            "UUID.__setstate__({})": after(lambda u: uuid.UUID.__setstate__(u, {})),
            "UUID.__setattr__('int', 1)": after(lambda u: uuid.UUID.__setattr__(u, "int", 1)),
            "__setattr__('x', 1)": after(lambda u: u.__setattr__("x", 1)),
        }
        if kind != "HeapForeignUUID":  # pickle finds a class by its name
            calls["pickle round trip"] = lambda make: pickle.loads(pickle.dumps(make(VALUE)))
        for label, call in calls.items():
            yield f"{label} of {kind}", lambda call=call, make=make: call(make)


def construct_cases(subjects, peers, classes):
    data = VALUE.to_bytes(16, "big")
    arguments = {
        "int=": ((), {"int": VALUE}), "text": ((TEXT,), {}), "hex=": ((), {"hex": TEXT}),
        "bytes=": ((), {"bytes": data}), "bytes_le=": ((), {"bytes_le": data}),
        "fields=": ((), {"fields": plain(VALUE).fields}),
        "int=, version=4": ((), {"int": VALUE, "version": 4}),
        "int=, is_safe=": ((), {"int": VALUE, "is_safe": uuid.SafeUUID.safe}),
    }  # fmt: skip
    for name, cls in classes["UUID's layout"].items():
        for label, (args, kwargs) in arguments.items():
            yield f"{name}({label})", lambda cls=cls, a=args, k=kwargs: cls(*a, **k)
    for kind, make in subjects.items():
        for label, (args, kwargs) in arguments.items():
            init = after(lambda u, a=args, k=kwargs: uuid.UUID.__init__(u, *a, **k))
            yield f"UUID.__init__({kind}, {label})", lambda init=init, make=make: init(make)
    if hasattr(uuid.UUID, "_from_int"):
        from_int = uuid.UUID.__dict__["_from_int"].__func__
        for name, cls in {**classes["UUID's layout"], **classes["own layout"]}.items():
            yield f"{name}._from_int", lambda cls=cls: cls._from_int(VALUE)
            yield f"UUID._from_int.__func__({name})", lambda cls=cls: from_int(cls, VALUE)


def name_based_cases(subjects, peers, classes):
    for kind, make in subjects.items():
        yield f"uuid3({kind}, str)", lambda make=make: uuid.uuid3(make(VALUE), "name")
        yield f"uuid5({kind}, bytes)", lambda make=make: uuid.uuid5(make(VALUE), b"name")
        yield f"uuid5(namespace={kind})", lambda make=make: uuid.uuid5(
            namespace=make(VALUE), name="name")


def container_cases(subjects, peers, classes):
    mine = subclass_kinds()["Mine"]
    for kind, make in subjects.items():
        calls = {
            "{UUID: ...}[it]": lambda make: {plain(VALUE): "plain"}[make(VALUE)],
            "{it: ...}[UUID]": lambda make: {make(VALUE): "it"}[plain(VALUE)],
            "{it: ...}[Mine]": lambda make: {make(VALUE): "it"}[mine(VALUE)],
            "it in {Mine}": lambda make: make(VALUE) in {mine(VALUE)},
            "UUID in {it}": lambda make: plain(VALUE) in {make(VALUE)},
            "len({it, UUID, Mine})": lambda make: len({make(VALUE), plain(VALUE), mine(VALUE)}),
            "set(it) == set(UUID)": lambda make: {make(VALUE), make(VALUE + 1)}
            == {plain(VALUE), mine(VALUE + 1)},
            "sorted(mixed)": lambda make: sorted(
                [make(VALUE + 2), plain(VALUE + 1), mine(VALUE - 1), make(VALUE), plain(VALUE)]),
            "sorted(mixed, reverse)": lambda make: sorted(
                [mine(VALUE), make(VALUE + 1), plain(VALUE - 1)], reverse=True),
            "min and max": lambda make: (min(make(VALUE), mine(VALUE + 1)),
                                         max(plain(VALUE - 1), make(VALUE))),
            "[UUID, Mine].index(it)": lambda make: [plain(VALUE - 1), mine(VALUE)].index(
                make(VALUE)),
            "[it, it].count(UUID)": lambda make: [make(VALUE), make(VALUE + 1)].count(
                plain(VALUE)),
        }
        for label, call in calls.items():
            yield f"{label}, it: {kind}", lambda call=call, make=make: call(make)


GROUPS = {
    "comparisons": compare_cases,
    "hash int text and properties": unary_cases,
    "state": state_cases,
    "construction": construct_cases,
    "name-based": name_based_cases,
    "containers": container_cases,
}


# --- outcomes by value -----------------------------------------------------------------------


def shown(value):
    """A result by what it holds, without reading a slot that a foreign
    layout does not have; repr() of it compares across processes."""
    if isinstance(value, uuid.UUID):
        name = type(value).__name__
        if foreign_types.has_own_layout(value):
            return (name, "own layout", bytes(value.bytes))
        slots = []
        for member in (uuid.UUID.int, uuid.UUID.is_safe):
            try:
                slots.append(shown(member.__get__(value)))
            except AttributeError:
                slots.append("unset")
        return (name, *slots, shown(getattr(value, "__dict__", {})))
    if isinstance(value, uuid.SafeUUID):
        return ("SafeUUID", value.name)
    if isinstance(value, (tuple, list)):
        return type(value)(shown(item) for item in value)
    if isinstance(value, dict):
        return {key: shown(item) for key, item in value.items()}
    if isinstance(value, type):
        return ("type", value.__qualname__)
    if isinstance(value, int) and type(value) not in (int, bool):
        return (type(value).__name__, int.__int__(value))
    return value


def outcome(call):
    try:
        return repr(("value", shown(call())))
    except Exception as error:  # noqa: BLE001 - any error is part of the outcome
        return repr(("raises", type(error).__name__, str(error)))


def main(table, group, start):
    import korvane

    table_cases = cases(table, group)[start:]
    expected = [outcome(call) for _, call in table_cases]
    korvane.install()
    for index, ((label, call), stdlib) in enumerate(zip(table_cases, expected), start):
        print(json.dumps(["begin", index, label, stdlib]), flush=True)
        print(json.dumps(["case", index, label, stdlib, outcome(call)]), flush=True)
    print(json.dumps(["end", start + len(table_cases)]), flush=True)


# --- from the test --------------------------------------------------------------------------

def ending(result):
    """How a fresh interpreter ended: its signal or exit status, and its last words."""
    code = result.returncode
    how = f"by {signal.Signals(-code).name}" if code < 0 else f"exit {code}"
    last = result.stderr.strip().splitlines()[-1:]
    return f"{how} {last[0]}" if last else how


def run_table(table, group, env=None, crashes_shown=12):
    """Runs a group in fresh interpreters, past every case that kills one.
    Gives (cases that differ, cases that crashed, number of cases run), each
    case as (label, stdlib, korvane). A group that has crashed crashes_shown
    times is left there: the rest of it tells nothing more."""
    differ, crashed, count, start = [], [], 0, 0
    while True:
        result = subprocess.run(
            [sys.executable, __file__, table, group, str(start)],
            capture_output=True, text=True, timeout=600,
            env={**os.environ, **(env or {})}, cwd=os.path.dirname(__file__),
        )  # fmt: skip
        last_begun, ended = None, False
        for line in result.stdout.splitlines():
            kind, index, *rest = json.loads(line)
            if kind == "begin":
                last_begun = (index, *rest)
            elif kind == "case":
                count += 1
                label, stdlib, got = rest
                if stdlib != got:
                    differ.append((label, stdlib, got))
            else:
                ended = True
        if ended:
            if result.returncode != 0:
                crashed.append(("at exit", "-", ending(result)))
            return differ, crashed, count
        if last_begun is None:
            raise AssertionError(f"the table did not start (exit {result.returncode}):\n"
                                 f"{result.stderr[-4000:]}")
        index, label, stdlib = last_begun
        count += 1
        crashed.append((label, stdlib, f"killed: {ending(result)}"))
        if len(crashed) >= crashes_shown:
            crashed.append(("...", "-", f"the group's cases from {index + 1} on were not run"))
            return differ, crashed, count
        start = index + 1


def report(differ, crashed, count):
    rows = crashed + differ
    lines = [f"{len(differ)} of {count} cases differ from the standard library, "
             f"{len(crashed)} crashed:"]
    for label, stdlib, got in rows[:60]:
        lines.append(f"  {label}\n      stdlib:  {stdlib}\n      korvane: {got}")
    if len(rows) > 60:
        lines.append(f"  ... and {len(rows) - 60} more")
    return "\n".join(lines)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
