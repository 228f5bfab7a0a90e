#!/usr/bin/env python3
"""The include checker on small source trees made for each case.

Usage: check_includes_test.py PATH/TO/check-includes.py
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECKER = None

TABLE = """\
# Architecture

<!-- include-table -->
| Module | Folder | May include |
|---|---|---|
| `core` | `src/core/` | \u2014 |
| `data` | `src/data/` | core |
| `backend/log` | `src/backend/log/` | core |
| `backend` | `src/backend/` | core, data, backend/log, proto |
| `main` | `src/main/` | any |
| `proto` | `proto/` | \u2014 |
<!-- /include-table -->
"""

BACKEND_LISTS = """\
add_library(vk_backend STATIC adapters.cc)
# The adapters' header names the generated service.
target_link_libraries(vk_backend
  PUBLIC vk_data $<TARGET_NAME_IF_EXISTS:vk_backend_log> vk_proto
  PRIVATE vk_core)
"""

# Files every case starts from; all their edges are allowed.
BASE_FILES = {
    "src/core/error.h": "#pragma once\n#include <string>\n",
    "src/core/error.cc": '#include "core/error.h"\n',
    "src/data/frame.h": '#pragma once\n#include "core/error.h"\n',
    "src/backend/log/log.h": '#pragma once\n#include "core/error.h"\n',
    "src/backend/adapters.h": '#pragma once\n#include "backend.grpc.pb.h"\n#include "backend/log/log.h"\n',
    "src/backend/records.h": '#pragma once\n#include "data/frame.h"\n',
    "src/main/main.cc": '#include "backend/adapters.h"\n#include "data/frame.h"\n',
    "tests/backend/anything_test.cc": '#include "main/nowhere.h"\n',
    "proto/CMakeLists.txt": "add_library(vk_proto STATIC gen.cc)\n",
    "src/core/CMakeLists.txt": "add_library(vk_core STATIC error.cc)\n",
    "src/data/CMakeLists.txt": "add_library(vk_data STATIC frame.cc)\ntarget_link_libraries(vk_data PUBLIC vk_core)\n",
    "src/backend/log/CMakeLists.txt": ("add_library(vk_backend_log STATIC log.cc)\n"
                                       "target_link_libraries(vk_backend_log PUBLIC vk_core)\n"),
    "src/backend/CMakeLists.txt": BACKEND_LISTS,
}


def run_checker(files, table=TABLE):
    with tempfile.TemporaryDirectory() as root:
        tree = dict(BASE_FILES)
        tree.update(files)
        if table is not None:
            tree["ARCHITECTURE.md"] = table
        for path, text in tree.items():
            if text is None:
                continue
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        return done.returncode, done.stderr


class CheckIncludesTest(unittest.TestCase):
    def test_allowed_edges_pass(self):
        code, err = run_checker({})
        self.assertEqual(code, 0, err)

    def test_faults(self):
        cases = [
            ("an edge against the layers",
             {"src/data/bad.h": '#pragma once\n#include "backend/records.h"\n'},
             None, ['src/data/bad.h:2: data may not include backend ("backend/records.h")']),
            ("a sub-module is not its parent module",
             {"src/backend/log/bad.cc": '#include "backend/records.h"\n'},
             None, ["src/backend/log/bad.cc:1: backend/log may not include backend"]),
            ("generated headers only where the table allows them",
             {"src/data/wire.cc": '  #  include "plugin/grpc_stdio.grpc.pb.h"\n'},
             None, ["src/data/wire.cc:1: data may not include proto"]),
            ("an include of a file no module holds",
             {"src/core/x.cc": '#include "core/missing.h"\n'},
             None, ['src/core/x.cc:1: includes "core/missing.h", which no module holds']),
            ("a folder without a row",
             {"src/newmod/a.cc": '#include "core/error.h"\n'},
             None, ["src/newmod/a.cc: no module of the include table holds this file"]),
            ("a cycle in the table",
             {}, TABLE.replace("| `core` | `src/core/` | \u2014 |", "| `core` | `src/core/` | data |"),
             ["the include table has a cycle: core -> data -> core"]),
            ("a row naming an unknown module",
             {}, TABLE.replace("| core, data, backend/log, proto |", "| core, data, backend/log, proto, jsonata |"),
             ["module backend may include jsonata, which has no row"]),
            ("a row for a folder that is gone",
             {}, TABLE.replace("| `main` |", "| `old` | `src/old/` | core |\n| `main` |"),
             ["the folder of module old does not exist: src/old"]),
            ("a public header needs a public link",
             {"src/backend/CMakeLists.txt": BACKEND_LISTS.replace("vk_proto\n  PRIVATE", "\n  PRIVATE vk_proto")},
             None, ['src/backend/adapters.h:2: the public header of vk_backend includes "backend.grpc.pb.h" '
                    "of vk_proto, which vk_backend does not link PUBLIC"]),
            ("a private link does not reach the users of the headers",
             {"src/data/CMakeLists.txt": "add_library(vk_data STATIC frame.cc)\n"
                                         "target_link_libraries(vk_data PRIVATE vk_core)\n"},
             None, ['src/data/frame.h:2: the public header of vk_data includes "core/error.h" of vk_core']),
            ("no table",
             {}, "# Architecture\n", ["no include table"]),
        ]
        for name, files, table, want in cases:
            with self.subTest(name):
                code, err = run_checker(files, table if table is not None else TABLE)
                self.assertEqual(code, 1, err)
                for line in want:
                    self.assertIn(line, err)

    def test_not_edges(self):
        # Comments and system headers are not edges; a source file (not a
        # header) may include what its library links privately.
        code, err = run_checker({
            "src/data/ok.cc": '// #include "backend/records.h" is not an edge\n#include <grpcpp/grpcpp.h>\n',
            "src/backend/private.cc": '#include "core/error.h"\n',
        })
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(textwrap.dedent(__doc__), file=sys.stderr)
        sys.exit(2)
    CHECKER = sys.argv.pop(1)
    unittest.main()
