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
one). tests/, tools/, bench/ and fuzz/ may include anything and are not
read.

It also checks the CMake side of public headers: a header (.h) of a library
target may include only headers of libraries that the target links PUBLIC
or INTERFACE, directly or through them (generated "*.pb.h" headers belong
to vk_proto). A file belongs to the one library that the CMakeLists.txt of
its folder, or of the nearest folder above with one, adds.

Usage: check-includes.py [ROOT]   (ROOT: the source tree, default: the
folder above this script)
"""

import os
import re
import sys

LIBRARY_RE = re.compile(r"add_library\(\s*([A-Za-z0-9_]+)")
LINK_RE = re.compile(r"target_link_libraries\(\s*([A-Za-z0-9_]+)([^)]*)\)", re.S)
GENEX_RE = re.compile(r"\$<TARGET_NAME_IF_EXISTS:([A-Za-z0-9_:]+)>")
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


def read_libraries(root):
    """Returns ({folder relative to root: library}, {library: public links})."""
    folder_library = {}
    public_links = {}
    lists = [os.path.join(root, "proto", "CMakeLists.txt")]
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, "src")):
        dirnames.sort()
        if "CMakeLists.txt" in filenames:
            lists.append(os.path.join(dirpath, "CMakeLists.txt"))
    for path in lists:
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8") as f:
            text = re.sub(r"#[^\n]*", "", f.read())
        libraries = LIBRARY_RE.findall(text)
        if len(libraries) == 1:
            folder = os.path.relpath(os.path.dirname(path), root).replace(os.sep, "/")
            folder_library[folder] = libraries[0]
        for target, body in LINK_RE.findall(text):
            mode = "PUBLIC"  # the plain signature links publicly
            for word in GENEX_RE.sub(r"\1", body).split():
                if word in ("PUBLIC", "PRIVATE", "INTERFACE"):
                    mode = word
                elif mode != "PRIVATE":
                    public_links.setdefault(target, set()).add(word)
    return folder_library, public_links


def library_of(path, folder_library):
    """The library that holds `path` (relative to the root), or None."""
    folder = os.path.dirname(path)
    while folder:
        if folder in folder_library:
            return folder_library[folder]
        folder = os.path.dirname(folder)
    return None


def linked_publicly(library, public_links):
    seen = {library}
    todo = [library]
    while todo:
        for dep in public_links.get(todo.pop(), ()):
            if dep not in seen:
                seen.add(dep)
                todo.append(dep)
    return seen


def check_public_headers(root, headers):
    """Faults for headers that include what their library does not link publicly."""
    faults = []
    folder_library, public_links = read_libraries(root)
    for rel, number, target in headers:
        library = library_of("src/" + rel, folder_library)
        if library is None:
            continue
        if target.endswith(".pb.h"):
            needed = "vk_proto"
        else:
            needed = library_of("src/" + target, folder_library)
        if needed is None or needed in linked_publicly(library, public_links):
            continue
        faults.append(f"src/{rel}:{number}: the public header of {library} includes \"{target}\" "
                      f"of {needed}, which {library} does not link PUBLIC")
    return faults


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

    headers = []  # (file under src/, line, include) of every header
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
                    if filename.endswith(".h"):
                        headers.append((rel, number, target))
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
    faults.extend(check_public_headers(root, headers))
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
