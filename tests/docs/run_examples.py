#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the examples of the documentation as scripts, so they cannot drift from what the tools do.

Examples are every fenced ```sh (or bash, shell) block of a Markdown file and every .EX/.EE block of a manual page,
except one preceded by the line `<!-- example: not run -->` (Markdown) or `.\\" example: not run`
(roff). A block of any language preceded by `<!-- example: file NAME -->` is not run but written
as NAME into the folder of every example of that document (a C program the example builds).

    run_examples.py list FILE...        the examples, one FILE:LINE a line (LINE: the block's first)
    run_examples.py run [options] FILE:LINE...

Each example runs as one bash script (errexit, pipefail) in a fresh scratch folder, with zumf on
PATH, ZUMF32_REGISTRY naming a registry file that maps TYPE1 to the simulator (default port 1:0)
and SKEINSIM_DIR an empty folder; with --prefix (an installed tree) PKG_CONFIG_PATH, MANPATH and
PYTHONPATH reach that tree. A failing command fails the example with its line in the document.
"""
import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

NOT_RUN_MD = "<!-- example: not run -->"
FILE_MD = re.compile(r"^<!-- example: file (\S+) -->$")
NOT_RUN_ROFF = re.compile(r'^\.\\"\s*example: not run\s*$')
FENCE = re.compile(r"^( *)(`{3,})\s*([\w+-]*)\s*$")
SHELL_LANGUAGES = ("sh", "bash", "shell")
TIMEOUT = 300


class Block:
    def __init__(self, document, line, text, run=True, file_name=None):
        self.document, self.line, self.text, self.run, self.file_name = document, line, text, run, file_name

    @property
    def id(self):
        return f"{self.document}:{self.line}"


def previous_nonblank(lines, index):
    for i in range(index - 1, -1, -1):
        if lines[i].strip():
            return lines[i].strip()
    return ""


def markdown_blocks(path, lines):
    blocks, i = [], 0
    while i < len(lines):
        match = FENCE.match(lines[i])
        if not match:
            i += 1
            continue
        indent, fence, language = match.groups()
        start = i
        i += 1
        body = []
        while i < len(lines) and lines[i].strip() != fence:
            # A block inside a list item is indented as a whole.
            body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i].lstrip())
            i += 1
        if i >= len(lines):
            raise SystemExit(f"{path}:{start + 1}: code block never closed")
        i += 1
        marker = previous_nonblank(lines, start)
        file_match = FILE_MD.match(marker)
        # The block's first line of code is the line after the fence.
        if file_match:
            blocks.append(Block(path, start + 2, "\n".join(body) + "\n", run=False, file_name=file_match.group(1)))
        elif language in SHELL_LANGUAGES:
            blocks.append(Block(path, start + 2, "\n".join(body) + "\n", run=marker != NOT_RUN_MD))
    return blocks


# The escapes the manual pages use in examples, as the reader sees them.
ROFF_FONT = re.compile(r"\\f(?:[BIRP]|\(\w\w|\[\w*\])")
ROFF_ESCAPES = [("\\-", "-"), ("\\(rs", "\\"), ("\\e", "\\"), ("\\(dq", '"'), ("\\(aq", "'"), ("\\(ga", "`"),
                ("\\(ti", "~"), ("\\(ha", "^"), ("\\&", ""), ("\\ ", " "), ("\\~", " ")]


def unroff(text, where):
    text = ROFF_FONT.sub("", text)  # bold and italic words read the same in a shell
    out, i = [], 0
    while i < len(text):
        if text[i] != "\\":
            out.append(text[i])
            i += 1
            continue
        for escape, plain in ROFF_ESCAPES:
            if text.startswith(escape, i):
                out.append(plain)
                i += len(escape)
                break
        else:
            raise SystemExit(f"{where}: escape {text[i:i + 3]!r} in an example is not understood by {sys.argv[0]}")
    return "".join(out)


def roff_blocks(path, lines):
    blocks, i = [], 0
    while i < len(lines):
        if lines[i].strip() != ".EX":
            i += 1
            continue
        start = i
        i += 1
        body = []
        while i < len(lines) and lines[i].strip() != ".EE":
            line = lines[i]
            if line.startswith('.\\"'):
                body.append("")  # a comment line keeps the numbering
            elif line.startswith(".") and not line.startswith(".\\"):
                raise SystemExit(f"{path}:{i + 1}: request {line.split()[0]} inside an example")
            else:
                body.append(unroff(line, f"{path}:{i + 1}"))
            i += 1
        if i >= len(lines):
            raise SystemExit(f"{path}:{start + 1}: .EX without .EE")
        i += 1
        run = not NOT_RUN_ROFF.match(previous_nonblank(lines, start))
        blocks.append(Block(path, start + 2, "\n".join(body) + "\n", run=run))
    return blocks


def blocks_of(path, root):
    lines = (root / path).read_text().splitlines()
    return markdown_blocks(path, lines) if path.endswith(".md") else roff_blocks(path, lines)


def write_registry(path, simulator, native):
    values = [f'"TYPE1"="{simulator}"']
    if native:
        values.append(f'"TYPE2"="{native}"')
    path.write_text("Windows Registry Editor Version 5.00\n\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00]\n"
                    + "\n".join(values) + '\n"DefaultPortType"="1"\n"DefaultPortNum"="0"\n')


def run_block(block, files, args):
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="zumf-example-"))
    try:
        work, home, sim = scratch / "work", scratch / "home", scratch / "sim"
        for folder in (work, home, sim):
            folder.mkdir()
        for file_block in files:
            (work / file_block.file_name).write_text(file_block.text)
        registry = scratch / "registry.reg"
        write_registry(registry, args.simulator, args.native_simulator)
        env = {key: value for key, value in os.environ.items()
               if key not in ("ZUMF32_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH", "PKG_CONFIG_PATH", "MANPATH",
                              "ZUMF_TOOL", "CDPATH", "BASH_ENV", "ENV")}
        env.update(PATH=os.pathsep.join([args.bin, env.get("PATH", "/usr/bin:/bin")]), HOME=str(home),
                   ZUMF32_REGISTRY=str(registry), SKEINSIM_DIR=str(sim), XDG_STATE_HOME=str(home / ".state"),
                   LC_ALL="C.UTF-8", MANWIDTH="80", MANPAGER="cat", PAGER="cat")
        if args.prefix:
            prefix = pathlib.Path(args.prefix)
            env.update(PKG_CONFIG_PATH=str(prefix / "lib" / "pkgconfig"), MANPATH=str(prefix / "share" / "man") + ":",
                       PYTHONPATH=str(prefix / "lib" / "python3" / "dist-packages"))
        # Where a command fails: the script's line, mapped back to the document below.
        prelude = ['trap \'echo "$LINENO $?" > "$ZUMF_EXAMPLE_FAILED"\' ERR', "set -Eeo pipefail"]
        script = scratch / "example.sh"
        script.write_text("\n".join(prelude) + "\n" + block.text)
        failed = scratch / "failed"
        env["ZUMF_EXAMPLE_FAILED"] = str(failed)
        try:
            result = subprocess.run(["bash", "--noprofile", "--norc", str(script)], cwd=work, env=env,
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT)
        except subprocess.TimeoutExpired as e:
            return False, f"{block.id}: the example did not finish in {TIMEOUT} s\n{e.stdout or ''}{e.stderr or ''}"
        output = result.stdout + result.stderr
        if result.returncode == 0:
            return True, output
        code_lines = block.text.splitlines()
        where = block.id
        if failed.exists():
            script_line, status = (int(v) for v in failed.read_text().split()[:2])
            index = script_line - len(prelude) - 1
            if 0 <= index < len(code_lines):
                where = f"{block.document}:{block.line + index}"
                return False, (f"{where}: command failed with exit {status}: {code_lines[index].strip()}\n"
                               f"(example starting at {block.id})\n{output}")
        return False, f"{where}: the example exited with {result.returncode}\n{output}"
    finally:
        if not args.keep:
            shutil.rmtree(scratch, ignore_errors=True)
        else:
            print(f"kept {scratch}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    listing = sub.add_parser("list")
    listing.add_argument("--root", default=".")
    listing.add_argument("files", nargs="+")
    running = sub.add_parser("run")
    running.add_argument("--root", default=".", help="the folder the document names are relative to")
    running.add_argument("--bin", required=True, help="folder holding zumf")
    running.add_argument("--simulator", required=True, help="the simulator driver TYPE1 names")
    running.add_argument("--native-simulator", default="", help="the driver TYPE2 names")
    running.add_argument("--prefix", default="", help="an installed tree for C builds, man and Python")
    running.add_argument("--keep", action="store_true", help="keep the scratch folders")
    running.add_argument("examples", nargs="+", help="FILE:LINE, or FILE for all its examples")
    args = parser.parse_args()
    root = pathlib.Path(args.root)
    if args.command == "run":  # the examples run elsewhere
        args.bin = str(pathlib.Path(args.bin).resolve())
        args.prefix = str(pathlib.Path(args.prefix).resolve()) if args.prefix else ""

    if args.command == "list":
        for path in args.files:
            for block in blocks_of(path, root):
                if block.run and not block.file_name:
                    print(block.id)
        return 0

    failures = 0
    for example in args.examples:
        path, _, line = example.rpartition(":") if re.search(r":\d+$", example) else (example, "", "")
        blocks = blocks_of(path, root)
        files = [b for b in blocks if b.file_name]
        chosen = [b for b in blocks if b.run and not b.file_name and (not line or b.line == int(line))]
        if not chosen:
            print(f"{example}: no example there (the document changed: re-run cmake)")
            failures += 1
            continue
        for block in chosen:
            ok, output = run_block(block, files, args)
            print(("ok   " if ok else "FAIL ") + block.id)
            if not ok:
                print(output)
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
