# SPDX-License-Identifier: MIT
"""The manual pages against what they describe: zumf(1) against the tool's own help (every
argument and option on its command's tag line, the extension range, the families `sim add`
makes), zumf32(3) against the public header (every function with its declaration and results)."""
import re
import shutil
import subprocess

import pytest

from conftest import include_dir, man_page, run_tool, subcommands


def rendered(name, section):
    if not shutil.which("man"):
        pytest.skip("man is not installed")
    result = subprocess.run(["man", "-l", "-P", "cat", str(man_page(name, section))], capture_output=True,
                            text=True, env={"MANWIDTH": "250", "LC_ALL": "C.UTF-8", "PATH": "/usr/bin:/bin"},
                            timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout.replace("\u2010", "-")


def help_of(bus, *path):
    """(positionals, option flags) that `zumf PATH --help` lists; a positional is
    its name, or the words its values are chosen from ("ro, rw, hidden or visible")."""
    text = run_tool(bus, *path, "--help").stdout
    positionals = []
    if "Positionals:" in text:
        block = text.split("Positionals:", 1)[1].split("\n\n")[0]
        for match in re.finditer(r"^  ([A-Z][A-Z_]*) (\S*)[^\n]*(?:\n {20,}([^\n]*))?", block, re.M):
            name, kind, wrapped = match.groups()
            description = match.group(0).split("  ")[-1] if not wrapped else wrapped
            choices = re.findall(r"[a-z]+", kind.split(":", 1)[1]) if ":{" in kind else \
                re.findall(r"[a-z]+", description) if re.fullmatch(r"[a-z]+(, [a-z]+)* or [a-z]+", description.strip()) \
                else []
            positionals.append("|".join(c for c in choices if c != "or") if choices else name)
    options = []
    if "Options:" in text:
        for line in text.split("Options:", 1)[1].split("\n\n")[0].splitlines():
            flags = re.findall(r"--[a-z][a-z-]*", line.split("  ")[1] if line.startswith("  ") else "")
            options += [f for f in flags if f != "--help"]
    return positionals, options


def tag_line(text, command):
    lines = [line for line in text.splitlines() if re.match(r"^ {7}(?: {7})?%s( |$)" % command, line)]
    assert lines, f"no tag line for {command} in zumf(1)"
    return lines[0]


def test_every_argument_and_option_is_on_its_commands_tag_line(bus):
    text = rendered("zumf", 1)
    checked = 0
    paths = [[name] for name in subcommands(bus) if name != "sim"]
    paths += [["sim", name] for name in subcommands(bus, "sim")]
    for path in paths:
        positionals, options = help_of(bus, *path)
        line = tag_line(text, path[-1])
        for name in positionals:
            assert re.search(r"\b%s\b" % re.escape(name), line), f"zumf {' '.join(path)}: {name} is not on '{line.strip()}'"
        for option in options:
            # An option is on the tag line, or is a tag of its own below it (pages).
            assert option in line or re.search(r"^ +%s( |$)" % option, text, re.M), \
                f"zumf {' '.join(path)}: {option} is not in its entry"
        checked += 1
    assert checked >= 20


def test_the_extension_range_is_the_tools(bus):
    text = rendered("zumf", 1)
    tool = re.search(r"extension (\d+)-(\d+)", run_tool(bus, "put", "--help").stdout).groups()
    assert f"extensions {tool[0]}–{tool[1]}" in " ".join(text.split())
    rom = run_tool(bus, "sim", "add", "0C").stdout.split()[-1]
    assert run_tool(bus, "format", rom).returncode == 0
    assert run_tool(bus, "put", rom, f"A.{int(tool[1]) + 1}", "-", stdin="x").returncode == 2
    assert run_tool(bus, "put", rom, f"A.{int(tool[0])}", "-", stdin="x").returncode == 0


def listed_families():
    text = " ".join(rendered("zumf", 1).split())
    match = re.search(r"families ((?:[0-9A-F]{2}, )+[0-9A-F]{2} and [0-9A-F]{2})", text)
    assert match, "zumf(1) lists no families for sim add"
    return re.findall(r"[0-9A-F]{2}", match.group(1))


def test_sim_add_makes_every_family_the_manual_lists_and_others_as_unlisted(bus):
    families = listed_families()
    assert len(families) == len(set(families)) >= 20
    for family in families:
        added = run_tool(bus, "sim", "add", family)
        assert added.returncode == 0, (family, added.stderr)
        rom = added.stdout.split()[-1]
        assert run_tool(bus, "info", rom).returncode == 0, f"zumf info: family {family} is not listed"
    other = next(f"{code:02X}" for code in range(0x7F, 0, -1) if f"{code:02X}" not in families)
    rom = run_tool(bus, "sim", "add", other).stdout.split()[-1]
    line = [l for l in run_tool(bus, "search").stdout.splitlines() if l.startswith(rom)]
    assert line and "family not listed" in line[0]


def header_declarations():
    """name -> declaration as in the header, without export macro and calling convention."""
    declarations = {}
    header = (include_dir() / "zumf32.h").read_text()
    for match in re.finditer(r"ZUMF32_EXPORT ([^;]*?)\bQXAPI (\w+)\(([^;]*)\);", header):
        declarations[match.group(2)] = " ".join(f"{match.group(1)}{match.group(2)}({match.group(3)});".split())
    results = (include_dir() / "zumf32_results.h").read_text()
    for match in re.finditer(r"static inline (const char \*)(zumf_result_\w+)\(([^)]*)\)", results):
        declarations[match.group(2)] = " ".join(f"{match.group(1)}{match.group(2)}({match.group(3)});".split())
    return declarations


def test_zumf32_3_gives_every_function_its_declaration_and_results():
    declarations = header_declarations()
    assert len(declarations) >= 60
    source = man_page("zumf32", 3).read_text()
    section = source.split(".SH FUNCTIONS", 1)[1].split("\n.SH ", 1)[0]
    entries = {}
    for entry in section.split("\n.TP\n")[1:]:
        head, _, body = entry.partition("\n")
        name = re.search(r"(\w+)\(", head).group(1)
        entries[name] = (" ".join(head[3:].split()), body)
    assert set(entries) == set(declarations)
    for name, (declaration, body) in entries.items():
        assert declaration == declarations[name], name
        assert "Returns" in body, f"{name}: no results"
    groups = re.findall(r'^\.\\" group: (\S+) ', section, re.M)
    assert len(groups) >= 6 and len(set(groups)) == len(groups)
