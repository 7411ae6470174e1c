# SPDX-License-Identifier: MIT
"""The public header documents every exported function, and the library's manual page lists them."""
import re

from conftest import include_dir, man_page


def exported_functions():
    """(name, line index) of every exported declaration in zumf32.h."""
    lines = (include_dir() / "zumf32.h").read_text().splitlines()
    found = []
    for i, line in enumerate(lines):
        match = re.match(r"ZUMF32_EXPORT \w+ QXAPI (\w+)\(", line)
        if match:
            found.append((match.group(1), i))
    return lines, found


def test_every_export_has_a_comment_above_it_or_its_group():
    lines, found = exported_functions()
    assert len(found) >= 59
    undocumented = []
    for name, i in found:
        j = i - 1
        # Declarations of one group share the comment above the group.
        while j >= 0 and (lines[j].startswith("ZUMF32_EXPORT") or lines[j].startswith(" " * 8)):
            j -= 1
        if j < 0 or not lines[j].rstrip().endswith("*/"):
            undocumented.append(name)
    assert undocumented == []


def test_library_manual_page_names_every_export():
    _, found = exported_functions()
    text = man_page("zumf32", 3).read_text()
    missing = [name for name, _ in found if not re.search(r"\b%s\b" % name, text)]
    assert missing == []
