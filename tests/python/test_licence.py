# SPDX-License-Identifier: MIT
"""Every source file names its licence in its first lines, and the licence text is in the tree."""
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TAG = "SPDX-License-Identifier: MIT"
SOURCE_FOLDERS = ["src", "include", "drivers", "tools", "tests", "bench", "bindings", "examples",
                  "scripts", "cmake", "doc", ".ci"]
SOURCE_SUFFIXES = {".cpp", ".h", ".c", ".py", ".cmake", ".sh", ".def", ".map", ".in", ".1", ".3", ".js", ".css", ".html",
                   ".yaml"}
SKIPPED = ["tests/fuzz/corpus", "tests/fuzz/crashes"]


def source_files():
    yield ROOT / "CMakeLists.txt"
    for folder in SOURCE_FOLDERS:
        for path in sorted((ROOT / folder).rglob("*")):
            relative = path.relative_to(ROOT).as_posix()
            if not path.is_file() or any(relative.startswith(s) for s in SKIPPED):
                continue
            if "__pycache__" in relative:
                continue
            is_script = relative.startswith(("scripts/", ".ci/")) and path.suffix == ""
            if path.suffix in SOURCE_SUFFIXES or path.name == "CMakeLists.txt" or is_script:
                yield path


def test_every_source_file_names_its_licence():
    missing = []
    for path in source_files():
        head = path.read_text(encoding="utf-8", errors="replace").splitlines()[:3]
        if not any(TAG in line for line in head):
            missing.append(path.relative_to(ROOT).as_posix())
    assert not missing, "no SPDX line in the first lines of: " + ", ".join(missing)


def test_licence_text_is_mit():
    text = (ROOT / "LICENSE").read_text(encoding="utf-8")
    assert text.startswith("MIT License")
    assert "Copyright (c)" in text
