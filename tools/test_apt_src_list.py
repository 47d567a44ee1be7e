#!/usr/bin/env python3
"""Checks of tools/apt-src-list on made-up apt source files."""

import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "apt-src-list")


class AptSrcList(unittest.TestCase):
    def run_tool(self, main_list, parts):
        with tempfile.TemporaryDirectory() as tmp:
            lst = os.path.join(tmp, "sources.list")
            if main_list is not None:
                with open(lst, "w") as f:
                    f.write(main_list)
            pdir = os.path.join(tmp, "parts")
            os.makedirs(pdir)
            for name, text in parts.items():
                with open(os.path.join(pdir, name), "w") as f:
                    f.write(text)
            out = os.path.join(tmp, "out")
            p = subprocess.run([sys.executable, TOOL, out, "--list", lst, "--parts", pdir],
                               capture_output=True, text=True)
            got = {}
            d = os.path.join(out, "sources.list.d")
            for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
                with open(os.path.join(d, name)) as f:
                    got[name] = f.read()
            return p.returncode, got

    def test_cases(self):
        d822 = ("Types: deb\n# a comment\nURIs: http://mirror.example/debian\n"
                "Suites: stable stable-updates\nComponents: main\n"
                "Signed-By: /usr/share/keyrings/k.gpg\n\n"
                "Types: deb\nURIs: http://off.example/x\nSuites: s\nEnabled: no\n\n"
                "Types: deb-src\nURIs: http://src-only.example/x\nSuites: s\n")
        cases = [
            ("one-line, options kept, comments and deb-src left out",
             "deb [signed-by=/k.gpg] http://m.example/d stable main contrib\n"
             "# deb http://old.example/d stable main\ndeb-src http://m.example/d stable main\n"
             "deb http://m.example/d stable main contrib # trailing\n",
             {}, 0,
             {"sources.list": "deb-src [signed-by=/k.gpg] http://m.example/d stable main contrib\n"
                              "deb-src http://m.example/d stable main contrib\n"}),
            ("deb822: fields kept, disabled and source-only stanzas left out", None,
             {"debian.sources": d822}, 0,
             {"sources.sources": "Types: deb-src\nURIs: http://mirror.example/debian\n"
                                 "Suites: stable stable-updates\nComponents: main\n"
                                 "Signed-By: /usr/share/keyrings/k.gpg\n"}),
            ("files apt would not read are not read", None,
             {"x.list.disabled": "deb http://no.example/d s main\n",
              "y.list": "deb http://yes.example/d s main\n"}, 0,
             {"sources.list": "deb-src http://yes.example/d s main\n"}),
            ("nothing to derive", "# empty\n", {}, 1, {}),
        ]
        for what, main_list, parts, rc, want in cases:
            with self.subTest(what):
                got_rc, got = self.run_tool(main_list, parts)
                self.assertEqual(got_rc, rc)
                self.assertEqual(got, want)


if __name__ == "__main__":
    unittest.main()
