"""korvane in pure Python: what the package offers where its native module is
absent or refuses the interpreter (another platform, a free-threaded build,
PyPy, a CPython older than 3.12).

install() patches nothing here: uuid keeps the standard library's speed and
behaviour, and installed() says so. uuid6(), uuid7(), uuid8() and reseed_rng()
keep the native module's layouts, argument handling, errors and guarantees:
uuid7() increases across all threads of a process, and a child after fork
never repeats its parent's values. Runs on CPython 3.9 and later and on PyPy.

NATIVE_REASON says why the native module is not in use; take_over() sets it
as it makes the package this module's, and install() reads it when it is
called. With KORVANE_REQUIRE_NATIVE=1 in the
environment, install() raises ImportError(NATIVE_REASON) instead of doing
nothing; otherwise nothing is printed or warned.

Shared state and what protects it: the uuid7 position, the clock sequence
counter, the last explicit uuid6 timestamp and the pool of random words are
changed only while _lock is held. A lock and not the interpreter lock: a
free-threaded build has none, and even with it a thread may be switched out
between reading a position and storing the next one. The lock is reentrant,
because the thread holding it may run other Python code in the middle, a
signal handler or a finalizer run by the garbage collector, which may call
these functions again: a plain lock would deadlock there. Such a nested call
would read the state its interrupted caller is about to replace, and both
would hand out the same position; _busy marks the steps from reading a
position to storing the next one, and a call nested there raises RuntimeError
instead. The pool is consumed through an iterator, whose next() takes each
word once whoever calls it, nested calls included.
"""

import os
import struct
import threading
import time
import uuid as _uuid

__all__ = [
    "NATIVE",
    "NATIVE_REASON",
    "install",
    "installed",
    "reseed_rng",
    "uninstall",
    "uuid6",
    "uuid7",
    "uuid8",
]

NATIVE = False
NATIVE_REASON = "the native module is not installed"

INVALID_ARGUMENTS = "invalid uuid function arguments"
UUID7_ARGUMENTS = "uuid7() takes no arguments"
GETNODE_MISSING = "korvane: uuid.getnode is missing"

_UINT128_LIMIT = 1 << 128
_NODE_MASK = (1 << 48) - 1
_CLOCK_SEQ_MASK = 0x3FFF
# 100-ns intervals from 1582-10-15 00:00:00 to 1970-01-01 00:00:00.
_GREGORIAN_TO_UNIX = 0x01B21DD213814000
_COUNTER_LIMIT = (1 << 42) - 1
# A fresh counter leaves its top bit clear, so that at least 2**41 values fit
# into its millisecond before it overflows.
_FRESH_COUNTER_MASK = (1 << 41) - 1
_VARIANT = 0x8000 << 48
_VERSION_6_FLAGS = 6 << 76 | _VARIANT
_VERSION_7_FLAGS = 7 << 76 | _VARIANT
_VERSION_8_FLAGS = 8 << 76 | _VARIANT

# --- making instances ------------------------------------------------------------------

_UUID = _uuid.UUID
_SAFE_UNKNOWN = _uuid.SafeUUID.unknown


def _from_int_by_init(value):
    return _UUID(int=value)


def _instance_maker():
    """The fastest way this uuid module allows to make a UUID holding an int
    in range: its class's own slots filled directly, as 3.14's UUID._from_int
    does without the call and the assertion, wherever UUID is the class of
    uuid.py; UUID(int=...) otherwise, a way every version keeps."""
    try:
        set_int = _UUID.__dict__["int"].__set__
        set_is_safe = _UUID.__dict__["is_safe"].__set__
        new = object.__new__

        def from_int(value):
            u = new(_UUID)
            set_int(u, value)
            set_is_safe(u, _SAFE_UNKNOWN)
            return u

        probe = (1 << 127) | 0x1234
        made = from_int(probe)
        if type(made) is _UUID and made == _UUID(int=probe) and made.is_safe is _SAFE_UNKNOWN:
            return from_int
    except Exception:
        pass
    return _from_int_by_init


_from_int = _instance_maker()

# --- the shared state and the random source ---------------------------------------------

_lock = threading.RLock()
_busy = False
REENTERED = "korvane: uuid6() or uuid7() called while it ran in the same thread"
# The uuid7 millisecond and counter last handed out, one tuple so that one
# store changes both: a fork sees them as one.
_position = (0, 0)
_last_explicit_timestamp = 0
_POOL_BYTES = 4096
_unpack_pool = struct.Struct("<%dQ" % (_POOL_BYTES // 8)).unpack
# 64-bit words from os.urandom, read a pool at a time: one system call per 512
# words rather than one a call, which costs more than the rest of uuid7().
_random_words = iter(())


def _refill():
    """A random word from a pool read anew. Called with the lock held."""
    global _random_words
    _random_words = iter(_unpack_pool(os.urandom(_POOL_BYTES)))
    return next(_random_words)


def _random_word():
    word = next(_random_words, None)
    return word if word is not None else _refill()


def _new_clock_seqs():
    # Successive calls that give no clock sequence take successive values from
    # a random start, which keeps values of one clock tick apart.
    import itertools

    return itertools.count(int.from_bytes(os.urandom(2), "big"))


_clock_seqs = _new_clock_seqs()


def reseed_rng():
    """Reseed the module's random number generator from the operating system."""
    # Here the source is one pool of os.urandom bytes that every thread of the
    # process draws from: dropping what it holds makes the calling thread's
    # next values, and every other thread's, come from a fresh read.
    global _random_words
    _random_words = iter(())


def _after_fork_in_child():
    global _lock, _busy, _random_words, _position, _clock_seqs
    # Another thread of the parent may have held the lock at the fork; it does
    # not exist here to release it.
    _lock = threading.RLock()
    _busy = False
    # The pool copied from the parent holds the words the parent draws next.
    _random_words = iter(())
    _clock_seqs = _new_clock_seqs()
    # The parent goes on from the same millisecond and counter. A child that
    # went on from them too would give values equal to the parent's in all
    # but their 32 random bits. A counter at its limit makes the child's next
    # value in this millisecond move on to the next one with a fresh random
    # counter, which is what the parent does when its clock gets there: both
    # then count up from independent random starts, and their values stay
    # above every value made before the fork.
    _position = (_position[0], _COUNTER_LIMIT)


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)

# --- uuid7 -------------------------------------------------------------------------------

_time_ns = time.time_ns


# Not the standard library's uuid7() of 3.14, even under the interpreter
# lock: it stores the next millisecond and counter only after calling
# os.urandom and UUID._from_int, where another thread may run. A thread
# switched out there stores an older position over newer ones, and later
# values repeat positions and go back: the thread test of tests/test_pure.py
# fails on it within one thread already.
def uuid7(*args, **kwargs):
    """Generate a version 7 UUID."""
    global _position, _busy
    if args or kwargs:
        raise TypeError(UUID7_ARGUMENTS)
    # The clock is read before the lock is taken and is then only compared: a
    # millisecond that is not later than the stored one (the same one, or a
    # clock gone back) continues the stored counter, which keeps values
    # increasing.
    now = _time_ns() // 1_000_000
    with _lock:
        if _busy:
            raise RuntimeError(REENTERED)
        _busy = True
        try:
            tail = next(_random_words, None)
            if tail is None:
                tail = _refill()
            millisecond, counter = _position
            if now > millisecond:
                millisecond = now
                counter = _random_word() & _FRESH_COUNTER_MASK
            else:
                counter += 1
                if counter > _COUNTER_LIMIT:
                    millisecond += 1
                    counter = _random_word() & _FRESH_COUNTER_MASK
            _position = (millisecond, counter)
        finally:
            _busy = False
    return _from_int(
        (millisecond & 0xFFFF_FFFF_FFFF) << 80
        | (counter >> 30 & 0xFFF) << 64
        | (counter & 0x3FFF_FFFF) << 32
        | (tail & 0xFFFF_FFFF)
        | _VERSION_7_FLAGS
    )


def _uuid7_signature():
    return uuid7()


# --- binding arguments -------------------------------------------------------------------


def _bind(args, kwargs, names):
    """The values of `names`, None where not given, as the native module binds
    them; TypeError for too many, an unknown keyword or one given twice."""
    given = len(args)
    count = len(names)
    if given > count:
        raise TypeError(INVALID_ARGUMENTS)
    bound = list(args)
    bound.extend([None] * (count - given))
    for name, value in kwargs.items():
        try:
            index = names.index(name)
        except ValueError:
            raise TypeError(INVALID_ARGUMENTS) from None
        if index < given:
            raise TypeError(INVALID_ARGUMENTS)
        bound[index] = value
    return bound


def _is_int(value):
    # type() rather than isinstance(), which believes a __class__ that lies.
    return issubclass(type(value), int)


# int's own arithmetic reads an int subclass's value without asking the
# subclass: PyPy's int.__int__ and int.__index__ call an override.
_int_or = int.__or__
_int_and = int.__and__
_int_rand = int.__rand__


def _u128(value):
    """The value of an int (or subclass) from 0 to 2**128 - 1; TypeError for
    anything else."""
    if _is_int(value):
        number = _int_or(value, 0)
        if 0 <= number < _UINT128_LIMIT:
            return number
    raise TypeError(INVALID_ARGUMENTS)


# --- uuid6 -------------------------------------------------------------------------------


def _default_node():
    getnode = _uuid.__dict__.get("getnode")
    if getnode is None:
        raise RuntimeError(GETNODE_MISSING)
    try:
        node = getnode()
    except (MemoryError, RecursionError):
        raise
    except Exception:
        # The native module hands such a call on, which its own functions
        # refuse: the same answer here.
        raise TypeError(INVALID_ARGUMENTS) from None
    if not _is_int(node):
        raise TypeError(INVALID_ARGUMENTS)
    # The low 48 bits, two's complement for a negative node, as uuid.py keeps.
    return _int_and(node, _NODE_MASK)


def uuid6(*args, **kwargs):
    """Generate a version 6 UUID."""
    global _last_explicit_timestamp, _busy
    if kwargs or len(args) > 2:
        node, clock_seq = _bind(args, kwargs, ("node", "clock_seq"))
    else:
        node, clock_seq = args + (None,) * (2 - len(args))
    # uuid.py reads the clock sequence before the node: an unusable one is
    # refused before getnode() runs.
    if clock_seq is not None:
        clock_seq = _u128(clock_seq) & _CLOCK_SEQ_MASK
    node = _default_node() if node is None else _u128(node) & _NODE_MASK
    nanoseconds = _time_ns()
    timestamp = nanoseconds // 100 + _GREGORIAN_TO_UNIX
    if clock_seq is None:
        # next() is one step, which a nested call cannot split.
        with _lock:
            clock_seq = next(_clock_seqs) & _CLOCK_SEQ_MASK
    elif nanoseconds < 0:
        raise TypeError(INVALID_ARGUMENTS)
    else:
        # Calls with an explicit clock sequence may repeat node and sequence,
        # so only time separates them: each takes a timestamp later than every
        # one taken before.
        with _lock:
            if _busy:
                raise RuntimeError(REENTERED)
            _busy = True
            try:
                last = _last_explicit_timestamp
                timestamp = timestamp if timestamp > last else last + 1
                _last_explicit_timestamp = timestamp
            finally:
                _busy = False
    return _from_int(
        (timestamp >> 12 & 0xFFFF_FFFF_FFFF) << 80
        | (timestamp & 0xFFF) << 64
        | clock_seq << 48
        | node
        | _VERSION_6_FLAGS
    )


def _uuid6_signature(node=None, clock_seq=None):
    return uuid6(node, clock_seq)


# --- uuid8 -------------------------------------------------------------------------------

def _masks_like_int(value):
    """Whether `value & mask` is int's own masking: for int, bool and
    subclasses that keep int's `&` and reflected `&`."""
    kind = type(value)
    return (
        kind is int
        or kind is bool
        or (issubclass(kind, int) and kind.__and__ is _int_and and kind.__rand__ is _int_rand)
    )


def uuid8(*args, **kwargs):
    """Generate a version 8 UUID."""
    if kwargs or len(args) > 3:
        a, b, c = _bind(args, kwargs, ("a", "b", "c"))
    else:
        a, b, c = args + (None,) * (3 - len(args))
    # Every given field is checked before any default is drawn, and defaults
    # come from random.getrandbits, a then b then c, as uuid.py draws them:
    # random.seed() makes them repeat as it does for the standard library.
    for field in (a, b, c):
        if field is not None and not _masks_like_int(field):
            raise TypeError(INVALID_ARGUMENTS)
    if a is None or b is None or c is None:
        import random

        if a is None:
            a = random.getrandbits(48)
        if b is None:
            b = random.getrandbits(12)
        if c is None:
            c = random.getrandbits(62)
    return _from_int(
        (a & 0xFFFF_FFFF_FFFF) << 80
        | (b & 0xFFF) << 64
        | (c & 0x3FFF_FFFF_FFFF_FFFF)
        | _VERSION_8_FLAGS
    )


def _uuid8_signature(a=None, b=None, c=None):
    return uuid8(a, b, c)


# inspect.signature() follows __wrapped__: each public generator takes every
# call itself, to refuse the ones it does not settle with the native module's
# error, and shows the parameters it binds.
uuid6.__wrapped__ = _uuid6_signature
uuid7.__wrapped__ = _uuid7_signature
uuid8.__wrapped__ = _uuid8_signature

# --- install -----------------------------------------------------------------------------


def _native_required():
    return os.environ.get("KORVANE_REQUIRE_NATIVE", "") not in ("", "0")


def install():
    """Do nothing: without the native module uuid keeps the standard library's
    code. With KORVANE_REQUIRE_NATIVE=1 in the environment, raise ImportError
    saying why the native module is not in use."""
    if _native_required():
        raise ImportError(NATIVE_REASON)


def uninstall():
    """Do nothing: install() patched nothing."""


def installed():
    """Return whether uuid vectorcall patches are installed: never, here."""
    return False



def take_over(module, reason):
    """Makes `module`, the package korvane, this module's names, keeping why
    the native module is not the one running."""
    global NATIVE_REASON
    NATIVE_REASON = reason
    for name in ("install", "uninstall", "installed", "uuid6", "uuid7", "uuid8", "reseed_rng"):
        setattr(module, name, globals()[name])
    module.__version__ = __version__
    module.NATIVE = False
    module.NATIVE_REASON = reason
    # A test build of the native module has its hooks there too.
    if hasattr(module, "_testing"):
        del module._testing


from korvane._version import __version__  # noqa: E402
