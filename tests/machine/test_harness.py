#!/usr/bin/env python3
"""Checks of run_case.py on canned serial output (no QEMU)."""

import os
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import run_case  # noqa: E402

LOADER_MAP = """loader: e820: 0000000000000000-000000000009fc00 type 1
loader: e820: 000000000009fc00-00000000000a0000 type 2
loader: e820: 0000000000100000-0000000008000000 type 1"""


class E820(unittest.TestCase):
    def test_sanitize(self):
        cases = [
            # The higher type wins where entries overlap.
            ([(0, 0x9F000, 1), (0x9E000, 0xA0000, 2)],
             [(0, 0x9E000, 1), (0x9E000, 0xA0000, 2)]),
            # Abutting ranges of one type merge, empty ones vanish, order
            # does not matter.
            ([(0x200000, 0x300000, 1), (0x100000, 0x200000, 1), (0x400000, 0x400000, 2)],
             [(0x100000, 0x300000, 1)]),
            # A reserved hole inside RAM splits it.
            ([(0, 0x1000000, 1), (0x400000, 0x500000, 2)],
             [(0, 0x400000, 1), (0x400000, 0x500000, 2), (0x500000, 0x1000000, 1)]),
        ]
        for given, want in cases:
            self.assertEqual(run_case.sanitize(given), want)

    def kernel_lines(self, *entries):
        return ["BIOS-provided physical RAM map:"] + [
            "[    0.000000]  BIOS-e820: %016x - %016x %s" % e for e in entries]

    def test_kernel_map_matches(self):
        lines = LOADER_MAP.splitlines() + self.kernel_lines(
            (0, 0x9FC00, "(usable)"), (0x9FC00, 0xA0000, "(reserved)"),
            (0x100000, 0x8000000, "(usable)"), ) + ["later text"]
        self.assertEqual(run_case.check_e820(lines, "kernel"), [])

    def test_kernel_map_differs(self):
        for entries in [
            [(0, 0x9FC00, "(usable)"), (0x9FC00, 0xA0000, "(reserved)")],
            [(0, 0x9FC00, "(usable)"), (0x9FC00, 0xA0000, "type 12"),
             (0x100000, 0x8000000, "(usable)")],
            [(0, 0x9FC00, "(usable)"), (0x9FC00, 0xA0000, "(reserved)"),
             (0x100000, 0x8000000, "(ACPI data)")],
        ]:
            errs = run_case.check_e820(LOADER_MAP.splitlines() + self.kernel_lines(*entries),
                                       "kernel")
            self.assertEqual(len(errs), 1, entries)
            self.assertIn("differs", errs[0])

    def test_only_the_first_map_counts(self):
        lines = LOADER_MAP.splitlines() + self.kernel_lines(
            (0, 0x9FC00, "(usable)"), (0x9FC00, 0xA0000, "(reserved)"),
            (0x100000, 0x8000000, "(usable)")) + self.kernel_lines((0, 0x1000, "(usable)"))
        self.assertEqual(run_case.check_e820(lines, "kernel"), [])

    def test_no_loader_map(self):
        self.assertTrue(run_case.check_e820(["nothing"], "kernel"))


class Runs(unittest.TestCase):
    """Whole runs against a stand-in for qemu-run that prints given text and
    exits with a given status."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.fake = os.path.join(self.tmp.name, "fake-qemu-run")
        with open(self.fake, "w") as f:
            f.write("#!/bin/sh\nprintf '%b' \"$FAKE_OUTPUT\"\n"
                    "[ -n \"$FAKE_HANG\" ] && sleep 30\nexit ${FAKE_STATUS:-0}\n")
        os.chmod(self.fake, stat.S_IRWXU)

    def tearDown(self):
        self.tmp.cleanup()

    def run_case(self, output, *args, status=0, hang=False):
        env = dict(os.environ, FAKE_OUTPUT=output, FAKE_STATUS=str(status))
        if hang:
            env["FAKE_HANG"] = "1"
        p = subprocess.run([sys.executable, os.path.join(HERE, "run_case.py"),
                            "--qemu-run", self.fake, "--timeout", "5", *args, "--"],
                           env=env, capture_output=True, text=True, timeout=60)
        return p.returncode, p.stdout

    def test_outcomes(self):
        boot = "loader: cmdline: a b\\r\\nCommand line: a b\\r\\nthe end\\r\\n"
        cases = [
            ("all expected lines", boot, ["--expect", "^the end$"], 0, 0, "ok"),
            ("missing line", boot, ["--expect", "^never$"], 0, 1, "missing line: ^never$"),
            ("panic", boot + "Kernel panic - not syncing: x\\n", ["--expect", "zzz"], 0, 1,
             "failure text: Kernel panic"),
            ("expected panic", boot + "Kernel panic - not syncing: x\\n",
             ["--expect", "^Kernel panic - not syncing: x$"], 0, 0, "ok"),
            ("early exception", "PANIC: early exception 0e rip 10:0 error 0 cr2 0\\n",
             [], 0, 1, "failure text: PANIC"),
            ("extra reject", boot, ["--reject", "^Command"], 0, 1, "failure text: Command"),
            # Read in one piece with the last expected line: not judged.
            ("done before more text", boot + "more\\nKernel panic - not sync",
             ["--expect", "^the end$"], 0, 0, "ok"),
            ("no expected line: runs to the end", boot, [], 0, 0, "ok (3 lines)"),
            ("time limit", boot, ["--expect", "zzz"], 124, 1, "time limit"),
            ("same", boot, ["--same", "^loader: cmdline: (.*)$", "^Command line: (.*)$"],
             0, 0, "ok"),
            ("not the same", boot + "Command line: x\\n",
             ["--same", "^loader: cmdline: (.*)$", "^Command line: x(.*)$"], 0, 1, "not the same"),
            ("exit status", boot, ["--exit-status", "1"], 3, 1, "exit status 3, expected 1"),
            ("exit status ok", boot, ["--exit-status", "1"], 1, 0, "ok"),
            ("unexpected skip", "ktest: a_test skipped (no device)\\n" + boot,
             ["--expect", "^the end$"], 0, 1, "unexpected skip: ktest: a_test skipped"),
            ("expected skip", "ktest: a_test skipped (no device)\\n" + boot,
             ["--expect", "^the end$", "--may-skip", "a_test", "no device"], 0, 0, "ok"),
            ("skip for another reason", "ktest: a_test skipped (no tick)\\n" + boot,
             ["--expect", "^the end$", "--may-skip", "a_test", "no device"], 0, 1,
             "unexpected skip"),
            ("skip of another test", "ktest: a_test_2 skipped (no device)\\n" + boot,
             ["--expect", "^the end$", "--may-skip", "a_test", "no device"], 0, 1,
             "unexpected skip"),
        ]
        for what, output, args, status, rc, text in cases:
            with self.subTest(what):
                got_rc, out = self.run_case(output, *args, status=status)
                self.assertEqual(got_rc, rc, out)
                self.assertIn(text, out)

    def test_stops_once_everything_was_seen(self):
        rc, out = self.run_case("ready\\n", "--expect", "^ready$", hang=True)
        self.assertEqual(rc, 0, out)

    def test_time_limit_reads_the_stuck_guest(self):
        # A stand-in that hangs and answers on the monitor socket it is
        # given; the NMI makes it print the kernel's report on the console.
        fake = os.path.join(self.tmp.name, "hung-qemu-run")
        log = os.path.join(self.tmp.name, "commands")
        with open(fake, "w") as f:
            f.write("""#!/usr/bin/env python3
import socket, sys, time
path = [a for a in sys.argv if a.startswith("unix:")][0][5:].split(",")[0]
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(path)
srv.listen(1)
print("booting", flush=True)
c, _ = srv.accept()
c.sendall(b"QEMU monitor\\r\\n(qemu) ")
cpu = 0
with open(%r, "w") as log:
    for line in c.makefile("rb"):
        cmd = line.decode().strip()
        log.write(cmd + "\\n")
        log.flush()
        if cmd.startswith("cpu "):
            cpu = int(cmd[4:])
        reply = {"info lapic": "LVTT 0x%%x" %% cpu, "info registers -a": "RIP=idle"}.get(cmd, "")
        c.sendall(reply.encode() + b"\\r\\n(qemu) ")
        if cmd == "nmi":
            print("Uhhuh. NMI received", flush=True)
time.sleep(60)
""" % log)
        os.chmod(fake, stat.S_IRWXU)
        p = subprocess.run([sys.executable, os.path.join(HERE, "run_case.py"), "--qemu-run", fake,
                            "--timeout", "2", "--expect", "never", "--", "--smp", "2"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 1, p.stdout)
        self.assertIn("time limit of 2s reached", p.stdout)
        serial, _, state = p.stdout.partition("---- QEMU's state at the time limit ----")
        self.assertIn("Uhhuh. NMI received", serial)
        for text in ("RIP=idle", "local APIC of CPU 0:", "LVTT 0x0", "local APIC of CPU 1:", "LVTT 0x1",
                     "local APIC of CPU 1 a second later:"):
            self.assertIn(text, state)
        with open(log) as f:
            self.assertEqual(f.read().split("\n")[-2], "nmi")

    def test_early_end_shows_the_emulators_log(self):
        # A stand-in that writes QEMU's log where -D says, then ends.
        fake = os.path.join(self.tmp.name, "resetting-qemu-run")
        with open(fake, "w") as f:
            f.write("""#!/bin/sh
while [ $# -gt 0 ]; do [ "$1" = -D ] && log=$2; shift; done
printf 'CPU Reset (CPU 0)\\nEAX=00000000 EBX=00000000\\n%s' "$FAKE_LOG" > "$log"
echo booting
[ -n "$FAKE_SIGNAL" ] && kill -$FAKE_SIGNAL $$
exit 0
""")
        os.chmod(fake, stat.S_IRWXU)
        cases = [
            ("triple fault", {"FAKE_LOG": "Triple fault\\n"}, ["exit status 0", "Triple fault"]),
            ("powered off", {"FAKE_LOG": "qemu_system_shutdown_request reason=6\\n"},
             ["exit status 0", "reason=6"]),
            ("killed", {"FAKE_SIGNAL": "9"}, ["signal 9", "(nothing in QEMU's log)"]),
        ]
        for what, env, texts in cases:
            with self.subTest(what):
                p = subprocess.run([sys.executable, os.path.join(HERE, "run_case.py"), "--qemu-run", fake,
                                    "--timeout", "5", "--expect", "never", "--"],
                                   env=dict(os.environ, **env), capture_output=True, text=True, timeout=60)
                self.assertEqual(p.returncode, 1, p.stdout)
                _, _, end = p.stdout.partition("---- QEMU ended by itself: ")
                for text in texts:
                    self.assertIn(text, end)
                self.assertNotIn("EAX=", end)

    def test_pattern_ramdisk(self):
        path = os.path.join(self.tmp.name, "rd")
        run_case.pattern_ramdisk(path, 40)
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(len(data), 40)
        self.assertEqual(data[:8], b"VXRD\0\0\0\0")
        self.assertEqual(data[16:24], b"VXRD\1\0\0\0")
        self.assertEqual(data[32:40], b"VXRD\2\0\0\0")


def load_bench_run():
    """bench/run as a module (the file has no .py suffix)."""
    import importlib.machinery
    import importlib.util
    path = os.path.join(os.path.dirname(os.path.dirname(HERE)), "bench", "run")
    loader = importlib.machinery.SourceFileLoader("bench_run", path)
    spec = importlib.util.spec_from_loader("bench_run", loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


class Bench(unittest.TestCase):
    """bench/run's reading of a guest's console and of the baseline."""

    def test_console(self):
        bench = load_bench_run()
        ok = "kbench: a: 12 cycles/op over 100 ops\r\nkbench: b_2: 7 cycles/op over 5 ops\n"
        cases = [
            ("all ran", ok + "kbench: done\n", {"a": (12, 100), "b_2": (7, 5)}, 0, True),
            ("no end", ok, {"a": (12, 100), "b_2": (7, 5)}, 0, False),
            ("skipped", ok + "kbench: c: skipped (needs kernel threads)\nkbench: done\n",
             {"a": (12, 100), "b_2": (7, 5)}, 1, True),
            ("oops", ok + "Oops: 0002 [#1] SMP\n", {"a": (12, 100), "b_2": (7, 5)}, 1, False),
            ("twice", ok + ok + "kbench: done\n", {"a": (12, 100), "b_2": (7, 5)}, 2, True),
        ]
        for what, text, results, nproblems, done in cases:
            with self.subTest(what):
                got, problems, got_done = bench.parse_console(text)
                self.assertEqual(got, results)
                self.assertEqual(len(problems), nproblems, problems)
                self.assertEqual(got_done, done)

    def test_compare(self):
        bench = load_bench_run()
        lines = bench.compare_table({"a": (150, 1), "new": (3, 1)}, {"a": 100, "gone": 9})
        self.assertEqual([l.split() for l in lines[1:]],
                         [["a", "150", "100", "1.500"], ["gone", "-", "9", "not", "run"],
                          ["new", "3", "-", "new"]])

    def test_baseline_file(self):
        bench = load_bench_run()
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "baseline.txt")
            with open(path, "w") as f:
                f.write("# comment\na 10\n\nb 20  # why\n")
            self.assertEqual(bench.read_baseline(path), {"a": 10, "b": 20})
            with open(path, "w") as f:
                f.write("a ten\n")
            with self.assertRaises(SystemExit):
                bench.read_baseline(path)


if __name__ == "__main__":
    unittest.main()
