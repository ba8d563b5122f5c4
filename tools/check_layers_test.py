#!/usr/bin/env python3
"""Tests of tools/check_layers.py on small trees made for each case."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")


def run_check(files):
    """Writes the files (path -> text) into a new tree and checks it."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True,
                              check=False)
        return done.returncode, done.stdout


PUBLIC = "# the public headers\nengine/isam/isam.h\nengine/core/status.h\n"


class CheckLayersTest(unittest.TestCase):
    def test_public_headers_only_reaching_each_other_pass(self):
        code, out = run_check({
            "engine/public_headers.txt": PUBLIC,
            "engine/isam/isam.h": '#include "engine/core/status.h"\n',
            "engine/core/status.h": "#include <cstdint>\n",
            "rebuild/rebuild.cc": '#include "engine/isam/isam.h"\n',
        })
        self.assertEqual(code, 0, out)

    def test_a_public_header_reaching_an_internal_one_fails(self):
        code, out = run_check({
            "engine/public_headers.txt": PUBLIC,
            "engine/isam/isam.h": '#include "engine/core/status.h"\n',
            "engine/core/status.h": '#include "engine/core/engine_state.h"\n',
            "engine/core/engine_state.h": "\n",
            "rebuild/rebuild.cc": '#include "engine/isam/isam.h"\n',
        })
        self.assertEqual(code, 1)
        self.assertIn("engine/isam/isam.h: reaches engine/core/engine_state.h", out)
        self.assertIn("engine/isam/isam.h -> engine/core/status.h -> engine/core/engine_state.h",
                      out)

    def test_an_internal_header_included_from_above_the_engine_fails(self):
        for layer in ("rebuild", "frontend", "checker", "dump", "tools", "bench", "examples",
                      "host"):
            with self.subTest(layer=layer):
                code, out = run_check({
                    "engine/public_headers.txt": PUBLIC,
                    "engine/isam/isam.h": "\n",
                    "engine/core/status.h": "\n",
                    "engine/data/database.h": "\n",
                    layer + "/x.cc": '#include "engine/data/database.h"\n',
                })
                self.assertEqual(code, 1)
                self.assertIn(layer + "/x.cc:1: includes engine/data/database.h "
                              "(not a public engine header)", out)

    def test_a_listed_header_that_does_not_exist_fails(self):
        code, out = run_check({
            "engine/public_headers.txt": PUBLIC,
            "engine/isam/isam.h": "\n",
        })
        self.assertEqual(code, 1)
        self.assertIn("engine/core/status.h does not exist", out)


if __name__ == "__main__":
    unittest.main()
