#!/usr/bin/env python3
"""Checks of tools/debian-archive's library resolution on a made-up tree of
this machine's own programs and libraries (no packages are fetched)."""

import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
loader = importlib.machinery.SourceFileLoader("debian_archive", os.path.join(HERE, "debian-archive"))
spec = importlib.util.spec_from_loader("debian_archive", loader)
da = importlib.util.module_from_spec(spec)
loader.exec_module(da)

LIBDIR = "/lib/x86_64-linux-gnu"
LOADER = LIBDIR + "/ld-linux-x86-64.so.2"


class Resolve(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.root = os.path.join(self.tmp, "root")
        self.tree = da.Tree(self.root)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def put(self, guest, src):
        dst = self.tree.host(guest)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy(src, dst)

    def link(self, guest, target):
        dst = self.tree.host(guest)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        os.symlink(target, dst)

    def libc_tree(self):
        self.put("/usr/bin/prog", "/usr/bin/true")
        self.put(LIBDIR + "/libc.so.6", os.path.realpath(LIBDIR + "/libc.so.6"))
        self.put(LOADER, os.path.realpath(LOADER))
        self.link("/lib64/ld-linux-x86-64.so.2", LOADER)
        # A directory link on the way to the program.
        self.link("/bin", "usr/bin")

    def test_program_libraries_and_loader(self):
        self.libc_tree()
        files, links, missing = da.closure(self.tree, ["/bin/prog"])
        self.assertEqual(missing, {})
        self.assertEqual(files, {"/usr/bin/prog", LIBDIR + "/libc.so.6", LOADER})
        self.assertEqual(links, {"/bin": "usr/bin", "/lib64/ld-linux-x86-64.so.2": LOADER})

    def test_missing_library_is_reported(self):
        self.libc_tree()
        os.unlink(self.tree.host(LIBDIR + "/libc.so.6"))
        _, _, missing = da.closure(self.tree, ["/usr/bin/prog"])
        self.assertEqual(missing, {"libc.so.6": "/usr/bin/prog"})

    def test_missing_program_fails(self):
        self.libc_tree()
        with self.assertRaises(da.Failure):
            da.closure(self.tree, ["/usr/bin/none"])

    def test_run_path_from_origin_through_a_versioned_link(self):
        self.libc_tree()
        src = os.path.join(self.tmp, "v.c")
        with open(src, "w") as f:
            f.write("int v(void) { return 1; }\n")
        lib = os.path.join(self.tmp, "libvx.so.1.0")
        subprocess.run(["gcc", "-shared", "-fPIC", "-Wl,-soname,libvx.so.1", "-o", lib, src], check=True)
        main = os.path.join(self.tmp, "m.c")
        with open(main, "w") as f:
            f.write("int v(void);\nint main(void) { return v(); }\n")
        prog = os.path.join(self.tmp, "m")
        subprocess.run(["gcc", "-o", prog, main, lib, "-Wl,-rpath,$ORIGIN/../lib/vx"], check=True)
        self.put("/opt/bin/m", prog)
        self.put("/opt/lib/vx/libvx.so.1.0", lib)
        self.link("/opt/lib/vx/libvx.so.1", "libvx.so.1.0")
        files, links, missing = da.closure(self.tree, ["/opt/bin/m"])
        self.assertEqual(missing, {})
        self.assertIn("/opt/lib/vx/libvx.so.1.0", files)
        self.assertEqual(links["/opt/lib/vx/libvx.so.1"], "libvx.so.1.0")


class Built(unittest.TestCase):
    """--built is checked before anything is fetched."""

    def test_bad_forms_are_refused(self):
        tmp = tempfile.mkdtemp()
        try:
            args = ["--work", tmp, "-o", os.path.join(tmp, "a.cpio.gz"), "libc6"]
            for bad in ["usr/bin/x=/usr/bin/true", "/usr/bin/x", "/usr/bin/x="]:
                with self.assertRaises(SystemExit):
                    da.main(args + ["--built", bad])
            with self.assertRaises(da.Failure):
                da.main(args + ["--built", "/usr/bin/x=" + os.path.join(tmp, "none")])
            self.assertFalse(os.path.exists(os.path.join(tmp, "a.cpio.gz")))
        finally:
            shutil.rmtree(tmp)


if __name__ == "__main__":
    unittest.main()
