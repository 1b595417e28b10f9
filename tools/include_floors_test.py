#!/usr/bin/env python3
"""The floor check on small made-up source trees."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

TOOL = pathlib.Path(__file__).resolve().parent / "include_floors.py"


def check(files):
    with tempfile.TemporaryDirectory() as root:
        src = pathlib.Path(root) / "src"
        for name, text in files.items():
            path = src / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        done = subprocess.run([sys.executable, str(TOOL), str(src)], capture_output=True, text=True)
        return done.returncode, done.stdout


class IncludeFloors(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (what, files, exit code, text the answer holds)
            ("down and within a folder", {
                "app/data_dir.cpp": '#include "app/data_dir.hpp"\n#include "core/json.hpp"\n',
                "shell/run.cpp": '#include "gateway_client/gateway_client.hpp"\n#include "app/logger.hpp"\n',
                "main.cpp": '#include "shell/run.hpp"\n',
            }, 0, "0 running up or sideways"),
            ("up", {
                "gateway_client/commands.cpp": '#include <vector>\n\n#include "shell/data_dir.hpp"\n',
            }, 1, "gateway_client -> shell (1): runs up\n    src/gateway_client/commands.cpp:3"),
            ("up from a header, indented", {
                "core/json.hpp": '#pragma once\n  #  include "app/product.hpp"\n',
            }, 1, "core -> app (1): runs up"),
            ("sideways", {
                "host/app.cpp": '#include "gateway_protocol/frames.hpp"\n',
            }, 1, "host -> gateway_protocol (1): runs sideways"),
            ("a folder the table does not place", {
                "newthing/a.cpp": '#include "core/json.hpp"\n',
            }, 1, "newthing stands on no floor"),
            ("an include of a folder the table does not place", {
                "app/a.cpp": '#include "support/fake.hpp"\n',
            }, 1, "support stands on no floor"),
            ("system headers and commented lines do not count", {
                "core/a.cpp": '#include <boost/asio.hpp>\n// #include "shell/run.hpp" once\n',
            }, 0, "0 arrows between folders"),
        ]
        for what, files, code, text in cases:
            with self.subTest(what):
                got_code, out = check(files)
                self.assertEqual(got_code, code, out)
                self.assertIn(text, out)


if __name__ == "__main__":
    unittest.main()
