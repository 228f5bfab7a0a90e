#!/usr/bin/env python3
"""Checks the include edges between the modules of src/.

The allowed edges are the table of ARCHITECTURE.md between the lines
"<!-- include-table -->" and "<!-- /include-table -->": one row per module,

    | `backend/log` | `src/backend/log/` | core |

with the module's name, its folder and the modules its files may include
(comma-separated; "-" or an em dash for none, "any" for every module). A
file belongs to the module with the longest folder that holds it; an
include "x/y.h" names the module that holds src/x/y.h. The module "proto"
stands for the generated wire headers (any include ending in ".pb.h").

Fails (exit status 1, one line per fault) for an include the table does not
allow, an include of a file that no module holds, a source folder that no
row names, a row whose folder does not exist or that names an unknown
module, and a cycle among the rows (so that a widened table cannot hide
one). tests/, tools/, bench/ and fuzz/ may
include anything and are not read.

Usage: check-includes.py [ROOT]   (ROOT: the source tree, default: the
folder above this script)
"""

import os
import re
import sys

TABLE_START = "<!-- include-table -->"
TABLE_END = "<!-- /include-table -->"
PROTO = "proto"
SOURCE_SUFFIXES = (".h", ".cc", ".cc.in")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def cell_text(cell):
    return cell.strip().strip("`").strip()


def read_table(architecture_path):
    """Returns {module: (folder, allowed set or None for any)} and faults."""
    faults = []
    try:
        with open(architecture_path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        return {}, [f"{architecture_path}: cannot read the include table: {e.strerror}"]
    try:
        start = lines.index(TABLE_START)
        end = lines.index(TABLE_END, start)
    except ValueError:
        return {}, [f"{architecture_path}: no include table between {TABLE_START} and {TABLE_END}"]
    modules = {}
    for number, line in enumerate(lines[start + 1:end], start=start + 2):
        line = line.strip()
        if not line.startswith("|"):
            continue
        cells = [c for c in line.strip("|").split("|")]
        if len(cells) != 3:
            faults.append(f"{architecture_path}:{number}: a row has three cells: module, folder, may include")
            continue
        name, folder, allowed = (cell_text(c) for c in cells)
        if name.lower() == "module" or set(name) <= set("-: "):
            continue  # the heading and the separator row
        if allowed.lower() == "any":
            allowed_set = None
        elif allowed in ("", "-", "\u2014"):
            allowed_set = set()
        else:
            allowed_set = {cell_text(a) for a in allowed.split(",") if cell_text(a)}
        if name in modules:
            faults.append(f"{architecture_path}:{number}: module {name} has two rows")
        modules[name] = (folder.rstrip("/"), allowed_set)
    for name, (_, allowed) in sorted(modules.items()):
        for other in sorted(allowed or ()):
            if other not in modules:
                faults.append(f"{architecture_path}: module {name} may include {other}, which has no row")
    return modules, faults


def find_cycle(modules):
    """A list of modules forming a cycle of allowed edges, or None."""
    state = {}
    stack = []

    def visit(m):
        state[m] = "open"
        stack.append(m)
        for n in sorted(modules[m][1] or ()):
            if n not in modules or n == m:
                continue
            if state.get(n) == "open":
                return stack[stack.index(n):] + [n]
            if n not in state:
                cycle = visit(n)
                if cycle:
                    return cycle
        stack.pop()
        state[m] = "done"
        return None

    for m in sorted(modules):
        if m not in state and modules[m][1] is not None:
            cycle = visit(m)
            if cycle:
                return cycle
    return None


def module_of(path_under_src, prefixes):
    """The module whose folder (relative to src/) holds the path, or None."""
    best = None
    for prefix, name in prefixes:
        if path_under_src == prefix or path_under_src.startswith(prefix + "/"):
            if best is None or len(prefix) > len(best[0]):
                best = (prefix, name)
    return best[1] if best else None


def check(root):
    faults = []
    modules, table_faults = read_table(os.path.join(root, "ARCHITECTURE.md"))
    faults.extend(table_faults)
    if not modules:
        return faults
    cycle = find_cycle(modules)
    if cycle:
        faults.append("ARCHITECTURE.md: the include table has a cycle: " + " -> ".join(cycle))

    src = os.path.join(root, "src")
    prefixes = []
    for name, (folder, _) in modules.items():
        if name == PROTO:
            continue
        if not folder.startswith("src/"):
            faults.append(f"ARCHITECTURE.md: the folder of module {name} must lie in src/: {folder}")
            continue
        if not os.path.isdir(os.path.join(root, folder)):
            faults.append(f"ARCHITECTURE.md: the folder of module {name} does not exist: {folder}")
            continue
        prefixes.append((folder[len("src/"):], name))

    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for filename in sorted(filenames):
            if not filename.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(dirpath, filename)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            owner = module_of(rel, prefixes)
            if owner is None:
                faults.append(f"src/{rel}: no module of the include table holds this file")
                continue
            allowed = modules[owner][1]
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, start=1):
                    m = INCLUDE_RE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    if target.endswith(".pb.h"):
                        target_module = PROTO if PROTO in modules else None
                    else:
                        target_module = module_of(target, prefixes)
                        if target_module is not None and not os.path.isfile(os.path.join(src, target)):
                            target_module = None
                    if target_module is None:
                        faults.append(f"src/{rel}:{number}: includes \"{target}\", which no module holds")
                        continue
                    if target_module == owner or allowed is None or target_module in allowed:
                        continue
                    faults.append(f"src/{rel}:{number}: {owner} may not include {target_module} "
                                  f"(\"{target}\"); allowed: {', '.join(sorted(allowed)) or 'nothing'}")
    return faults


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    faults = check(os.path.abspath(root))
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"include check: {len(faults)} fault(s); the allowed edges are the table in ARCHITECTURE.md",
              file=sys.stderr)
        return 1
    print("include check: every include follows the table in ARCHITECTURE.md")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
