"""docs/design.md, which maps src/ for a newcomer, names every source file there
by its path and no file that is not there."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).parent.parent
SOURCE = ROOT / "src"
DESIGN = ROOT / "docs" / "design.md"


@pytest.mark.skipif(not SOURCE.is_dir(), reason="the source tree is not here")
def test_design_doc_names_exactly_the_files_of_src():
    named = set(re.findall(r"\bsrc/(\w+\.[ch]pp)\b", DESIGN.read_text()))
    present = {path.name for path in SOURCE.glob("*.[ch]pp")}
    assert not present - named, f"docs/design.md does not name {sorted(present - named)}"
    assert not named - present, f"docs/design.md names {sorted(named - present)}, not in src/"


def floors_table():
    """The rows of the units table: {unit: (floor, the units it stands on)}."""
    section = DESIGN.read_text().split("## Units and floors", 1)[1].split("\n## ", 1)[0]
    rows = {}
    for line in section.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) == 5 and cells[0].isdigit():
            floor, unit, _, stands_on, _ = cells
            rows[unit] = (int(floor), {name for name in stands_on.split(", ") if "<" not in name})
    return rows


def quoted_includes():
    """{unit: the units its files name in `#include "..."` lines}, its own
    header aside."""
    includes = {}
    for path in SOURCE.glob("*.[ch]pp"):
        named = re.findall(r'^\s*#\s*include\s+"(\w+)\.hpp"', path.read_text(), re.MULTILINE)
        includes.setdefault(path.stem, set()).update(set(named) - {path.stem})
    return includes


@pytest.mark.skipif(not SOURCE.is_dir(), reason="the source tree is not here")
def test_each_unit_stands_on_its_includes_one_floor_above_the_highest():
    table = floors_table()
    includes = quoted_includes()
    assert set(table) == set(includes), "the table's units are not src/'s"
    problems = []
    for unit, (floor, stands_on) in sorted(table.items()):
        if stands_on != includes[unit]:
            problems.append(f"{unit} stands on {sorted(includes[unit])}, not {sorted(stands_on)}")
        higher = sorted(name for name in includes[unit] if table[name][0] >= floor)
        if higher:
            problems.append(f"{unit} (floor {floor}) includes {higher}, not on a lower floor")
        expected = 1 + max((table[name][0] for name in includes[unit]), default=-1)
        if floor != expected:
            problems.append(f"{unit} is on floor {floor}, one above its highest is {expected}")
    assert not problems, "\n".join(problems)
