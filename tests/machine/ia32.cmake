# 32-bit (i386) programs: freestanding ones for the entry paths, built on
# the host with gcc -m32 against the kernel's asm/unistd_32.h.
function(vorix_ia32_program name src)
  set(out ${VORIX_USER_DIR}/${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${VORIX_HOST_GCC} -m32 -nostdlib -ffreestanding -fno-pie -no-pie -fno-stack-protector
      -static -O2 -Wall -Wextra -Werror -Wno-unused-parameter
      -I ${CMAKE_SOURCE_DIR}/arch/x86/include -I ${VORIX_USER_SRC}/include ${ARGN} -o ${out} ${src}
    DEPENDS ${src} ${CMAKE_SOURCE_DIR}/arch/x86/include/asm/unistd_32.h ${VORIX_USER_SRC}/include/vt32.h
      ${VORIX_USER_SRC}/include/sys32.h
    COMMENT "Building 32-bit guest program ${name}" VERBATIM)
  add_custom_target(vorix-user-${name} ALL DEPENDS ${out})
endfunction()

vorix_ia32_program(ia32-entry ${VORIX_USER_SRC}/ia32/entry32.c)
vorix_test_archive(NAME ia32-entry INIT ia32-entry)
# Without a 32-bit vDSO a handler with no restorer returns through the code
# on its own frame, which needs an executable stack.
vorix_ia32_program(ia32-entry-execstack ${VORIX_USER_SRC}/ia32/entry32.c -Wl,-z,execstack)
vorix_test_archive(NAME ia32-entry-execstack INIT ia32-entry-execstack)
# System V IPC through the ipc multiplexer and local sockets through
# socketcall, with the records of the project's 32-bit headers.
vorix_ia32_program(ia32-ipcsock ${VORIX_USER_SRC}/ia32/ipcsock32.c -I ${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ia32-ipcsock INIT ia32-ipcsock)
vorix_machine_test(NAME ia32-ipcsock IMAGE vorix ARCHIVE ia32-ipcsock MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  [[^ioctl32\(init:1\): Unknown cmd fd\(1\) cmd\(00000101\)\{t:01.sz:0\} arg\(00000000\) on /dev/console$]]
  [[^ioctl32\(init:1\): Unknown cmd fd\(1\) cmd\(00008501\)\{t:85.sz:0\} arg\(00000000\) on /dev/console$]]
  [[^ioctl32\(init:1\): Unknown cmd fd\(1\) cmd\(00004101\)\{t:'A'.sz:0\} arg\(00000000\) on /dev/console$]]
  REJECT [[^vt: .* FAILED]] [[Unknown cmd .*cmd\(000089f5\).*socket]] [[Unknown cmd .*cmd\(00004201\)]])

# Interface, route, time-stamp and clock requests of 32-bit programs go
# through their translators (none is logged as unknown); the multicast
# option conversions are checked in the kernel.
vorix_ia32_program(ia32-netioctl ${VORIX_USER_SRC}/ia32/netioctl32.c -I ${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ia32-netioctl INIT ia32-netioctl LINES "nod /dev/rtc 0600 c 10 135")
vorix_machine_test(NAME ia32-netioctl IMAGE vorix-test ARCHIVE ia32-netioctl MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=compat_mc_options"
  EXPECT [[^ktest: compat_mc_options ok$]] [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[ktest: .* FAILED]] [[Unknown cmd]])

# Packet sockets of a 32-bit program: the SOL_PACKET options through
# socketcall, and both rings mapped with the slots of either version.
vorix_ia32_program(ia32-packet ${VORIX_USER_SRC}/ia32/packet32.c -I ${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ia32-packet INIT ia32-packet)
vorix_machine_test(NAME ia32-packet IMAGE vorix ARCHIVE ia32-packet MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[Unknown cmd]] [[^WARNING: at net/packet]])

# The calls whose 32-bit records differ (directory records, clock
# adjustment, ustat, the sysctl block, AIO pointer arrays, vmsplice) and
# those that pass straight through; vm86's note and kernel.compat-log.
vorix_ia32_program(ia32-calls ${VORIX_USER_SRC}/ia32/calls32.c -I ${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ia32-calls INIT ia32-calls)
vorix_machine_test(NAME ia32-calls IMAGE vorix ARCHIVE ia32-calls MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[^init: vm86 mode not supported on 64 bit kernel$]]
  [[^loud32: vm86 mode not supported on 64 bit kernel$]]
  REJECT [[^vt: .* FAILED]] [[^quiet32: vm86]])

# The processor model decides the vDSO's entry: SYSCALL on the emulator's
# default (AMD) model, SYSENTER on an Intel one.
vorix_machine_test(NAME ia32-entry IMAGE vorix ARCHIVE ia32-entry MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  [[^vt: syscall_bad_arg6_efault ok$]]
  [[^ioctl32\(init:1\): Unknown cmd fd\([0-9]+\) cmd\(40047a01\)\{t:'z'.sz:4\} arg\(00000000\) on /dev/console$]]
  REJECT [[^vt: .* FAILED]])
vorix_machine_test(NAME ia32-entry-novdso IMAGE vorix ARCHIVE ia32-entry-execstack MACHINES q35
  ACCELS tcg MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY} vdso32=0"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[^vt: no 32-bit vDSO$]] REJECT [[^vt: .* FAILED]])
# vdso32=2: the vDSO at its fixed address, where the image needs no bias.
vorix_machine_test(NAME ia32-entry-fixed-vdso IMAGE vorix ARCHIVE ia32-entry MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY} vdso32=2" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  [[^vt: vdso_at_fixed_address ok$]] [[^vt: vdso_image_relocated ok$]] REJECT [[^vt: .* FAILED]])
vorix_machine_test(NAME ia32-libc-dynamic-fixed-vdso IMAGE vorix ARCHIVE ia32-libc-dynamic MACHINES q35
  ACCELS tcg MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY} vdso32=2"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] REJECT [[^vt: .* FAILED]])
vorix_machine_test(NAME ia32-entry-intel IMAGE vorix ARCHIVE ia32-entry MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] RUN_ARGS --cpu qemu64,vendor=GenuineIntel)
# With XSAVE the 32-bit FPU block carries the software bytes and magic2.
vorix_machine_test(NAME ia32-entry-xsave IMAGE vorix ARCHIVE ia32-entry MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  [[^xsave/xrstor: enabled xstate_bv 0x7, cntxt size 0x340$]] [[^vt: signal_fpu_block_legacy_env_wins ok$]]
  [[^vt: signal_fpu_bits_without_avx_reset_it ok$]]
  REJECT [[^vt: .* FAILED]] RUN_ARGS --cpu max)

# The same checks on the host's i386 C library, static and dynamic; the
# dynamic program brings its loader and library into the archive.
set(ia32_libc_src ${VORIX_USER_SRC}/ia32/libc32.c)
foreach(kind static dynamic)
  set(out ${VORIX_USER_DIR}/ia32-libc-${kind})
  if(kind STREQUAL "static")
    set(link -static)
  else()
    set(link)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${VORIX_HOST_GCC} -m32 ${link} -O2 -Wall -Werror -o ${out} ${ia32_libc_src} -lpthread
    DEPENDS ${ia32_libc_src} COMMENT "Building 32-bit C library program ia32-libc-${kind}" VERBATIM)
  add_custom_target(vorix-user-ia32-libc-${kind} ALL DEPENDS ${out})
endforeach()
vorix_test_archive(NAME ia32-libc-static INIT ia32-libc-static)
vorix_test_archive(NAME ia32-libc-dynamic INIT ia32-libc-dynamic
  LINES "file /lib/ld-linux.so.2 /lib32/ld-linux.so.2 0755"
        "file /lib32/libc.so.6 /lib32/libc.so.6 0755")
foreach(kind static dynamic)
  vorix_machine_test(NAME ia32-libc-${kind} IMAGE vorix ARCHIVE ia32-libc-${kind} MACHINES q35
    ACCELS tcg MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}"
    EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] REJECT [[^vt: .* FAILED]])
endforeach()
# The C library enters through the vDSO: SYSENTER (and its restart by
# int 0x80 after a signal) on an Intel model.
vorix_machine_test(NAME ia32-libc-static-intel IMAGE vorix ARCHIVE ia32-libc-static MACHINES q35
  ACCELS tcg MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] REJECT [[^vt: .* FAILED]]
  RUN_ARGS --cpu qemu64,vendor=GenuineIntel)

# Debian's i386 busybox-static (tools/fetch-busybox32, at build time) as
# the shell: the default archive's checks with a 32-bit busybox.
set(VORIX_BUSYBOX32 ${CMAKE_BINARY_DIR}/busybox32/bin/busybox)
add_custom_command(OUTPUT ${VORIX_BUSYBOX32}
  COMMAND ${CMAKE_SOURCE_DIR}/tools/fetch-busybox32 ${CMAKE_BINARY_DIR}/busybox32
  COMMENT "Fetching Debian's i386 busybox-static" VERBATIM)
add_custom_target(vorix-busybox32 DEPENDS ${VORIX_BUSYBOX32})
set(bb32_lines "file /bin/busybox ${VORIX_BUSYBOX32} 0755")
foreach(a ${VORIX_BUSYBOX_APPLETS})
  list(APPEND bb32_lines "slink /bin/${a} busybox")
endforeach()

# Over the built-in archive: its own /init, with the 32-bit busybox.
vorix_test_archive(NAME ia32-busybox LINES ${bb32_lines})
vorix_test_archive(NAME ia32-shell-commands SCRIPTS ${VORIX_USER_SRC}/exec/shell_init.sh=/init
  LINES ${bb32_lines})
vorix_test_archive(NAME ia32-procfs-tools SCRIPTS ${VORIX_USER_SRC}/procfs/tools.sh=/init
  LINES ${bb32_lines})
vorix_test_archive(NAME ia32-time-busybox SCRIPTS ${VORIX_USER_SRC}/time/busybox_time.sh=/init
  LINES ${bb32_lines})
foreach(a ia32-busybox ia32-shell-commands ia32-procfs-tools ia32-time-busybox)
  add_dependencies(vorix-archive-${a} vorix-busybox32)
endforeach()
vorix_machine_test(NAME ia32-procfs-tools IMAGE vorix ARCHIVE ia32-procfs-tools ACCELS tcg
  MACHINES q35 MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^procfs: ps lists a child$]] [[^procfs: ps lists init$]] [[^procfs: top shows memory$]]
         [[^procfs: top lists a child$]] [[^procfs: free shows memory$]]
         [[^procfs: uptime shows the load$]] [[^procfs: dmesg shows the banner$]]
         [[^procfs: read every file$]] [[^procfs: ostype$]] [[^procfs: sysctl -w good value$]]
         [[^procfs: sysctl -w refuses out of range$]] [[^procfs: sysctl -w refuses bad text$]]
         [[^procfs: refused writes change nothing$]] [[^procfs: printk levels$]]
         [[^procfs: chmod under sys refused$]] [[^procfs: done$]])
vorix_machine_test(NAME ia32-time-busybox IMAGE vorix ARCHIVE ia32-time-busybox MACHINES q35
  ACCELS tcg MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^date: 20[0-9][0-9]-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]$]]
         [[^date: set to 2030-06-15 12:3[4-9]$]] [[^sleep: slept 1 s$]]
         [[^real\s+0m ([1-9][0-9]*\.[0-9]+|0\.[2-9][0-9])s$]] [[^time: done$]])

vorix_machine_test(NAME ia32-shell-commands IMAGE vorix ARCHIVE ia32-shell-commands ACCELS tcg
  MACHINES q35 MEMORY 128M CMDLINE "${VORIX_EARLY}" EXPECT [[^shell: hello from busybox$]]
  [[^shell: ran /bin/true$]] [[^shell: through a pipe$]] [[^shell: busybox is executable$]]
  [[^shell: ls / lists bin$]] [[^shell: done$]] [[^Restarting system\.$]])
set(ia32_prompt [[/ # (\x1b\x5b6n)?$]])
vorix_machine_test(NAME ia32-busybox-shell IMAGE vorix ARCHIVE ia32-busybox ACCELS tcg MACHINES q35
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT ${VORIX_STARTUP_END} [[^hello-tty$]] [[^abc$]] [[^ok$]] [[^one three$]] [[^rc=130$]]
         [[^\[1\]\+ +Stopped]] [[^fg-rc=0$]] [[^ELF32 busybox$]]
  SEND ${ia32_prompt} [[echo hello-tty\r]]
       ${ia32_prompt} [[sh -c 'echo reading && exec cat'\r]]
       [[^reading$]] [[abX\x7fc\r]]
       [[^abc$]] [[zzz\x15ok\r]]
       [[^ok$]] [[one two\x17three\r]]
       [[^one three$]] [[\x04]]
       ${ia32_prompt} [[sh -c 'echo sleeping && exec sleep 100'\r]]
       [[^sleeping$]] [[\x03]]
       ${ia32_prompt} [[echo rc=$?\r]]
       ${ia32_prompt} [[sh -c 'echo napping && exec sleep 2'\r]]
       [[^napping$]] [[\x1a]]
       ${ia32_prompt} [[jobs\r]]
       ${ia32_prompt} [[fg\r]]
       ${ia32_prompt} [[echo fg-rc=$?\r]]
       ${ia32_prompt} [[test $(od -An -tu1 -j4 -N1 /bin/busybox) = 1 && echo ELF32 busybox\r]])

# The 32-bit entry benchmarks' boot (bench/run).
vorix_ia32_program(bench-ia32 ${VORIX_USER_SRC}/bench/ia32_bench.c)
vorix_test_archive(NAME bench-ia32 INIT bench-ia32)

# Block, loop and SCSI pass-through requests of a 32-bit program on the
# AHCI disk and a loop device over its first partition.
vorix_ia32_program(ia32-blk ${VORIX_USER_SRC}/ia32/blk32.c -I ${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ia32-blk INIT ia32-blk
  LINES "nod /dev/sda 0600 b 8 0" "nod /dev/sda1 0600 b 8 1" "nod /dev/loop0 0600 b 7 0"
        "nod /dev/sg0 0600 c 21 0" "nod /dev/sdb 0400 b 8 16")
# The second disk, sparse and never written, has 2^32 + 5 sectors: more
# than a 32-bit sector count holds.
set(ia32_big_disk ${CMAKE_CURRENT_BINARY_DIR}/ia32-big-disk.img)
add_custom_command(OUTPUT ${ia32_big_disk}
  COMMAND ${Python3_EXECUTABLE} -c "import sys; open(sys.argv[1], 'wb').truncate(((1 << 32) + 5) * 512)" ${ia32_big_disk}
  VERBATIM)
add_custom_target(vorix-ia32-big-disk ALL DEPENDS ${ia32_big_disk})
vorix_machine_test(NAME ia32-blk IMAGE vorix ARCHIVE ia32-blk MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}" RUN_ARGS --disk ${CMAKE_CURRENT_BINARY_DIR}/sd-disk-ia32.img --disk ${ia32_big_disk}
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] REJECT [[^vt: .* FAILED]] [[ioctl32\(.*Unknown cmd]])

# The 32-bit address-space limit for an unprivileged program's mapping
# calls (tests/user/ia32/limit32.c).
vorix_ia32_program(ia32-limit ${VORIX_USER_SRC}/ia32/limit32.c -I ${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ia32-limit INIT ia32-limit)
vorix_machine_test(NAME ia32-limit IMAGE vorix ARCHIVE ia32-limit MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# A hostile unprivileged 32-bit program (tests/user/ia32/hostile32.c):
# SYSENTER by hand on the emulator's AMD models, where SYSEXIT cannot
# return to 32-bit code, and on an Intel one; a 16-bit stack segment of
# its own. The vDSO's SYSENTER on a
# Centaur model, whose SYSEXIT the emulator refuses in 64-bit mode, comes
# back all the same.
vorix_ia32_program(ia32-hostile ${VORIX_USER_SRC}/ia32/hostile32.c)
vorix_test_archive(NAME ia32-hostile INIT ia32-hostile)
foreach(cpu qemu64 max qemu64,vendor=GenuineIntel)
  string(REGEX REPLACE "[,=]" "-" cpu_name ${cpu})
  vorix_machine_test(NAME ia32-hostile-${cpu_name} IMAGE vorix ARCHIVE ia32-hostile MACHINES q35
    ACCELS tcg MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" RUN_ARGS --cpu ${cpu}
    EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[^vt: raw SYSENTER (served|faulted)$]]
    REJECT [[^vt: .* FAILED]])
endforeach()
# Each processor IRETs to a 16-bit stack from a page of its own.
vorix_machine_test(NAME ia32-hostile-smp2 IMAGE vorix ARCHIVE ia32-hostile MACHINES q35 ACCELS tcg
  SMP 2 MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
vorix_machine_test(NAME ia32-entry-centaur IMAGE vorix ARCHIVE ia32-entry MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] RUN_ARGS --cpu qemu64,vendor=CentaurHauls)

# A traced 32-bit child stepped over its own TF-setting POPF in an LDT code
# segment keeps that TF (tests/user/ia32/ldtstep32.c).
vorix_ia32_program(ia32-ldtstep ${VORIX_USER_SRC}/ia32/ldtstep32.c -I ${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ia32-ldtstep INIT ia32-ldtstep)
vorix_machine_test(NAME ia32-ldtstep IMAGE vorix ARCHIVE ia32-ldtstep MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# The TUN/TAP requests of a 32-bit program (tests/user/ia32/tun32.c).
vorix_ia32_program(ia32-tun ${VORIX_USER_SRC}/ia32/tun32.c -I ${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ia32-tun INIT ia32-tun LINES "dir /dev/net 0755 0 0" "nod /dev/net/tun 0666 c 10 200")
vorix_machine_test(NAME ia32-tun IMAGE vorix ARCHIVE ia32-tun MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY}" EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[Unknown cmd]])
