"""Reading the text forms of a UUID: each routine (portable, AVX2, NEON) on its own.

The installed UUID() goes through whichever routine the processor runs
(test_constructor.py and test_differential.py hold it to uuid.py); these
tests run every routine by name, so the one this machine does not choose is
held to the same results.
"""

import random
import re

import pytest

from support import Text

HEX = "0123456789abcdefABCDEF"
DIGITS_32 = "0123456789abcdefABCDEF0123456789"

# The forms korvane reads itself; uuid.py reads these and more (the rest are
# handed to it), so what a routine gives is exactly what these patterns match.
_DIGIT = "[0-9a-fA-F]"
_HYPHENATED = "-".join(f"{_DIGIT}{{{count}}}" for count in (8, 4, 4, 4, 12))
NATIVE_FORMS = [
    re.compile(pattern, re.ASCII)
    for pattern in (f"{_DIGIT}{{32}}", _HYPHENATED, rf"\{{{_HYPHENATED}\}}", f"urn:uuid:{_HYPHENATED}")
]


def native_reading(text):
    """The value a routine must give for `text`, or None where it must hand on."""
    if not isinstance(text, str) or not any(form.fullmatch(text) for form in NATIVE_FORMS):
        return None
    return int(re.sub("[^0-9a-fA-F]", "", text.removeprefix("urn:uuid:")), 16)


def hyphenated(digits):
    return "-".join((digits[:8], digits[8:12], digits[12:16], digits[16:20], digits[20:]))


FORMS = {
    "plain": lambda digits: digits,
    "hyphenated": hyphenated,
    "braced": lambda digits: "{" + hyphenated(digits) + "}",
    "urn": lambda digits: "urn:uuid:" + hyphenated(digits),
}


@pytest.fixture
def routine(text_routine, hooks):
    return lambda text: hooks.parse_uuid_text(text, text_routine)


def test_the_pattern_reference_agrees_with_known_texts():
    digits = "a8098c1af86e11dabd1a00112444be1e"
    value = 0xA8098C1A_F86E_11DA_BD1A_00112444BE1E
    assert [native_reading(form(digits)) for form in FORMS.values()] == [value] * 4
    for handed_on in ("{" + digits + "}", "URN:UUID:" + hyphenated(digits), digits + "\n"):
        assert native_reading(handed_on) is None


@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
def test_every_digit_value_at_every_position(routine, form):
    # Each position holds, in turn, each of the 22 hex characters: a digit
    # read from the wrong place, or a character given the wrong value, shows.
    for position in range(32):
        for char in HEX:
            digits = "0" * position + char + "0" * (31 - position)
            assert routine(form(digits)) == int(digits, 16), (position, char)


@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
def test_every_ascii_character_at_every_position(routine, form):
    # Every character from 0 to 127 at every place of each form, hyphens and
    # prefix included: the ones next to the digits ('/', ':', '@', 'G', '`',
    # 'g') are where a classification by ranges goes wrong.
    base = form(DIGITS_32)
    for position in range(len(base)):
        for code in range(128):
            text = base[:position] + chr(code) + base[position + 1 :]
            assert routine(text) == native_reading(text), (position, chr(code))


def test_random_values_in_mixed_case(routine):
    rng = random.Random(4122)
    for _ in range(2000):
        value = rng.getrandbits(128)
        digits = "".join(
            char.upper() if rng.random() < 0.5 else char for char in f"{value:032x}"
        )
        for name, form in FORMS.items():
            assert routine(form(digits)) == value, (name, digits)


@pytest.mark.parametrize(
    "text",
    [
        "",
        "0" * 31,
        "0" * 33,
        "0" * 35,
        hyphenated("0" * 32) + "0",
        "{" + hyphenated("0" * 32),
        hyphenated("0" * 32) + "}",
        "(" + hyphenated("0" * 32) + ")",
        "urn:uuid:" + "0" * 32,
        "URN:UUID:" + hyphenated("0" * 32),
        "uuid:" + hyphenated("0" * 32),
        "0x" + "0" * 30,
        "+" + "0" * 31,
        "_".join(["0" * 16, "0" * 15]),
        " " + "0" * 31,
        "0" * 8 + "-" + "0" * 27,
        "-".join(["0" * 8, "0" * 4, "0" * 4, "0" * 4, "0" * 11, ""]),
        "٠" * 32,  # Arabic-Indic zeros: int() reads them, korvane hands them on
        "0" * 31 + "\udc80",
        "0" * 31 + "é",
    ],
)
def test_texts_handed_on(routine, text):
    assert native_reading(text) is None
    assert routine(text) is None


@pytest.mark.parametrize(
    "text, expected",
    [
        (Text("0" * 31 + "1"), 1),
        (Text(hyphenated("0" * 31 + "2")), 2),
        (b"0" * 32, None),
        (bytearray(b"0" * 32), None),
        (2**127, None),
        (None, None),
    ],
    ids=["str-subclass", "str-subclass-hyphenated", "bytes", "bytearray", "int", "none"],
)
def test_objects_other_than_str_are_read_by_value_or_not_at_all(routine, text, expected):
    assert routine(text) == expected
