# The memory devices from a user program (tests/user/tty): null, zero, full,
# urandom reads of several sizes and a non-blocking random read,
# the log writer, the empty minors, and the raw-memory devices refused to an
# unprivileged task (their nodes are 0666 here so that the capability check,
# not the mode, is what refuses).
vorix_user_program(NAME tty-memdev SOURCES ${VORIX_USER_SRC}/tty/memdev.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME tty-memdev INIT tty-memdev
  LINES "nod /dev/zero 0666 c 1 5" "nod /dev/full 0666 c 1 7" "nod /dev/mem 0666 c 1 1"
        "nod /dev/kmem 0666 c 1 2" "nod /dev/port 0666 c 1 4" "nod /dev/kmsg 0600 c 1 11"
        "nod /dev/mem6 0600 c 1 6" "nod /dev/mem12 0600 c 1 12" "nod /dev/misc201 0600 c 10 201")
vorix_machine_test(NAME tty-memdev IMAGE vorix ARCHIVE tty-memdev MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[hello]]
  REJECT [[^vt: .* FAILED]])
# The same with RAM above 4G: /dev/mem reaches the hole below 4G.
vorix_machine_test(NAME tty-memdev-5g IMAGE vorix ARCHIVE tty-memdev MACHINES q35 ACCELS tcg MEMORY 5G
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[hello]]
  REJECT [[^vt: .* FAILED]])

# A session on the serial console, typed through QEMU's serial port: the
# console hands over from the early console to ttyS0, the shell has the
# line as controlling terminal, N_TTY edits a line for cat (erase, kill,
# word erase, ^D), ^C ends a foreground job, ^Z stops one and fg resumes it.
# Each marker ("reading", ...) is printed by the job itself, so the keys
# arrive once it owns the terminal. (\x5b stands for "[": list splitting
# would take an unmatched bracket as a group.)
set(tty_prompt [[/ # (\x1b\x5b6n)?$]])
vorix_machine_test(NAME tty-shell IMAGE vorix ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY}"
  EXPECT [[console \[ttyS0\] enabled, bootconsole disabled]] [[^serial8250: ttyS0 at I/O 0x3f8 \(irq = 4\) is a 16550A$]]
         [[^hello-tty$]] [[^abc$]] [[^ok$]] [[^one three$]] [[^rc=130$]] [[^\[1\]\+ +Stopped]] [[^fg-rc=0$]]
  SEND ${tty_prompt} [[echo hello-tty\r]]
       ${tty_prompt} [[sh -c 'echo reading && exec cat'\r]]
       [[^reading$]] [[abX\x7fc\r]]
       [[^abc$]] [[zzz\x15ok\r]]
       [[^ok$]] [[one two\x17three\r]]
       [[^one three$]] [[\x04]]
       ${tty_prompt} [[sh -c 'echo sleeping && exec sleep 100'\r]]
       [[^sleeping$]] [[\x03]]
       ${tty_prompt} [[echo rc=$?\r]]
       ${tty_prompt} [[sh -c 'echo napping && exec sleep 2'\r]]
       [[^napping$]] [[\x1a]]
       ${tty_prompt} [[jobs\r]]
       ${tty_prompt} [[fg\r]]
       ${tty_prompt} [[echo fg-rc=$?\r]])

# A pseudo-terminal pair (tests/user/tty/pty.c): ptmx and its locked slave,
# the slave as controlling terminal, echo, erase, output processing, raw
# mode with VMIN/VTIME, the hangup when the master closes, and console
# writes redirected to a pty (TIOCCONS).
vorix_user_program(NAME tty-pty SOURCES ${VORIX_USER_SRC}/tty/pty.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME tty-pty INIT tty-pty
  LINES "nod /dev/ptyp0 0600 c 2 0" "nod /dev/ttyp0 0600 c 3 0" "nod /dev/ttyp1 0600 c 3 1"
        "nod /dev/console 0600 c 5 1")
vorix_machine_test(NAME tty-pty IMAGE vorix ARCHIVE tty-pty ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] REJECT [[^vt: .* FAILED]])

# The second serial port (tests/user/tty/serial.c): termios line settings
# (a change the UART has no part in leaves it alone; a closing wait of
# "none" lets the last close go at once),
# modem lines and data in the UART's loopback, under its interrupt; which
# opens give a session leader its controlling terminal.
vorix_user_program(NAME tty-serial SOURCES ${VORIX_USER_SRC}/tty/serial.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME tty-serial INIT tty-serial LINES "nod /dev/ttyS1 0600 c 4 65" "nod /dev/port 0600 c 1 4"
  "nod /dev/tty 0666 c 5 0" "nod /dev/tty0 0600 c 4 0" "nod /dev/console 0600 c 5 1")
vorix_machine_test(NAME tty-serial IMAGE vorix ARCHIVE tty-serial MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY}" EXPECT [[^serial8250: ttyS1 at I/O 0x2f8 \(irq = 3\) is a 16550A$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] RUN_ARGS -- -serial null)

# Opens and closes of ttyS1 from two processes on two processors while two
# more read /proc/tty/driver/serial (tests/user/tty/serial_proc.c): the
# waits for the port's mutex under the big kernel lock leave the mutex
# checks quiet.
vorix_user_program(NAME tty-serial-proc SOURCES ${VORIX_USER_SRC}/tty/serial_proc.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME tty-serial-proc INIT tty-serial-proc LINES "nod /dev/ttyS1 0600 c 4 65")
vorix_machine_test(NAME tty-serial-proc-smp2 IMAGE vorix ARCHIVE tty-serial-proc MACHINES q35 ACCELS tcg MEMORY 128M SMP 2
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[WARNING: at kernel/mutex]] RUN_ARGS -- -serial null)

# N_TTY's reports of received flags (ktest n_tty_reports_overruns_and_unknown_flags):
# three overruns told at once, one held back within the second and told with
# the next, an unknown flag byte named; a line filling the buffer throttles,
# and the flush of a signal character or a break lets it go
# (ktest n_tty_signal_flush_unthrottles).
vorix_machine_test(NAME tty-ldisc-flags IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 192M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=n_tty_reports_overruns_and_unknown_flags,n_tty_signal_flush_unthrottles"
  EXPECT [[ktest: 2 passed, 0 failed]] [[^ktestnt0: 3 input overrun\(s\)$]] [[^ktestnt0: 2 input overrun\(s\)$]]
         [[^ktestnt0: unknown flag 9$]]
  REJECT [[ktest: .* FAILED]] [[ktestnt0: 1 input overrun]])

# pty.legacy_count on the command line sets how many BSD pairs exist.
vorix_machine_test(NAME tty-pty-legacy-count IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} pty.legacy_count=4"
  EXPECT [[^pty_master +/dev/pty +2 0-3 pty:master$]] [[^pty_slave +/dev/ttyp +3 0-3 pty:slave$]]
  SEND ${tty_prompt} [[cat /proc/tty/drivers\r]])
