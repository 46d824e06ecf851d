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
