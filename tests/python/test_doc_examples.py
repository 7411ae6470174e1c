# SPDX-License-Identifier: MIT
"""The runner of the documentation's examples (tests/docs/run_examples.py): which blocks it takes,
and that a failing command fails its example with the command's line in the document."""
import subprocess
import sys

from conftest import SOURCE_DIR

RUNNER = SOURCE_DIR / "tests" / "docs" / "run_examples.py"

MARKDOWN = """# Title

<!-- example: not run -->
```sh
exit 9
```

<!-- example: file hello.txt -->
```text
hello from the document
```

```sh
grep -qx "hello from the document" hello.txt
test -z "$(ls ../sim)"
test -f "$ZUMF32_REGISTRY" && grep -q '"DefaultPortNum"="0"' "$ZUMF32_REGISTRY"
```

```sh
true
false | cat
echo never
```

```json
{"not": "run"}
```

1. In a list:

   ```sh
   test "$(printf 'a\\n')" = a
   ```
"""

ROFF = r""".TH X 1
.SH EXAMPLES
.EX
printf '%s\en' "a\-b" | grep \-qx '\fBa\fP-b'
.EE
.\" example: not run
.EX
exit 3
.EE
"""


def runner(*args, cwd):
    return subprocess.run([sys.executable, str(RUNNER), *args], cwd=cwd, capture_output=True, text=True,
                          timeout=120)


def test_examples_are_listed_and_a_failure_names_its_line(tmp_path):
    (tmp_path / "doc.md").write_text(MARKDOWN)
    (tmp_path / "page.1").write_text(ROFF)
    listed = runner("list", "doc.md", "page.1", cwd=tmp_path)
    assert listed.returncode == 0, listed.stderr
    assert listed.stdout.split() == ["doc.md:14", "doc.md:20", "doc.md:32", "page.1:4"]

    common = ["run", "--bin", str(tmp_path), "--simulator", "/nowhere/libskeinsim.so"]
    passed = runner(*common, "doc.md:14", "doc.md:32", "page.1:4", cwd=tmp_path)
    assert passed.returncode == 0, passed.stdout
    failed = runner(*common, "doc.md", cwd=tmp_path)
    assert failed.returncode == 1
    assert "ok   doc.md:14" in failed.stdout
    assert "doc.md:21: command failed with exit 1: false | cat" in failed.stdout, failed.stdout
    assert "never" not in failed.stdout
