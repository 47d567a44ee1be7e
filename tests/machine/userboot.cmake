# The default system as a user meets it (usr/): busybox init keeps a shell
# on the console, /etc names the users, mdev fills /dev from sysfs at
# start-up and as the hot-plug helper, the memory devices map, init shuts
# the system down in order; and Debian's own programs run from an archive
# of tools/debian-archive. Typed on the serial console after each prompt
# (\x3b stands for ";", which would split the list).
# The prompt with the shell's cursor-position query after it: it comes
# once per prompt, so each text is typed once, when the shell waits for it
# (the bare prompt can arrive alone first and would match twice).
set(ub_prompt [[/ # \x1b\x5b6n$]])

# Leaving the shell gives a new one; users and groups have names; the
# nodes mdev made carry the device numbers and the modes the drivers give
# (the input handlers' under /dev/input),
# and every character major has its devices in sysfs (but misc and input,
# whose devices come with their drivers and handlers, SCSI generic and bsg,
# whose devices come with the disks found, and the Unix98 ptys, which devpts makes);
# every applet is on PATH (tar finds gzip); the memory devices map
# (tests/user/userboot/devmap.c); a node removed comes back from a device
# event through the hot-plug helper.
vorix_user_program(NAME userboot-devmap SOURCES ${VORIX_USER_SRC}/userboot/devmap.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME userboot-tools PROGRAMS userboot-devmap)
set(ub_nodes /dev/zero /dev/full /dev/mem /dev/kmem /dev/port /dev/kmsg /dev/null /dev/random
    /dev/urandom /dev/tty /dev/ttyS0 /dev/ttyS1 /dev/ptmx /dev/console /dev/input/mice)
list(JOIN ub_nodes " " ub_nodes_text)
vorix_machine_test(NAME userboot-shell IMAGE vorix ARCHIVE userboot-tools ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT ${VORIX_STARTUP_END} [[^after-exit$]] [[^uid=0\(root\) gid=0\(root\)]]
         [[^uid=1000\(user\) gid=1000\(user\)]] [[^host vorix$]] [[^proc /proc proc ]]
         [[^mode /dev/zero 666 1:5$]] [[^mode /dev/full 666 1:7$]] [[^mode /dev/mem 600 1:1$]]
         [[^mode /dev/kmem 600 1:2$]] [[^mode /dev/port 600 1:4$]] [[^mode /dev/kmsg 600 1:b$]]
         [[^mode /dev/null 666 1:3$]] [[^mode /dev/random 666 1:8$]] [[^mode /dev/urandom 666 1:9$]]
         [[^mode /dev/tty 666 5:0$]] [[^mode /dev/ttyS0 600 4:40$]] [[^mode /dev/ttyS1 600 4:41$]]
         [[^mode /dev/ptmx 666 5:2$]] [[^mode /dev/console 600 5:1$]] [[^mode /dev/input/mice 600 d:3f$]]
         [[^char majors without class devices:$]]
         [[^unpacked packed$]] [[^vt: end [0-9]+ passed, 0 failed$]] [[^again /dev/kmsg 600 1:b$]]
         [[^piped-in$]] [[^fd-links /proc/self/fd /proc/self/fd/0 /proc/self/fd/1 /proc/self/fd/2$]]
         [[^userboot-done$]]
  REJECT [[Attempted to kill init]] [[^vt: .* FAILED]] [[can't access tty]]
  SEND ${ub_prompt} [[exit\r]]
       ${ub_prompt} [[echo after-exit\r]]
       ${ub_prompt} [[id\x3b su user -c id\x3b echo host $(hostname)\x3b grep ^proc /etc/mtab\r]]
       ${ub_prompt} "stat -c 'mode %n %a %t:%T' ${ub_nodes_text}\\r"
       # USB's two majors get class devices only with a device (none here).
       ${ub_prompt} [[echo char majors without class devices: $(for m in $(awk '/^Character/{c=1\x3bnext} /^$/{c=0} c && $2 != "bsg" && $2 != "hidraw" && $2 != "uio" && $2 != "usb" && $2 != "usb_device" {print $1}' /proc/devices | sort -un)\x3b do case $m in 10|13|21|128|136) \x3b\x3b *) ls /sys/dev/char | grep -q "^$m:" || echo $m\x3b\x3b esac\x3b done)\r]]
       ${ub_prompt} [[echo packed >/tmp/f && tar czf /tmp/f.tgz -C /tmp f && rm /tmp/f && tar xzf /tmp/f.tgz -C /tmp && echo unpacked $(cat /tmp/f)\r]]
       ${ub_prompt} [[userboot-devmap\r]]
       ${ub_prompt} [[rm /dev/kmsg && echo add >/sys/class/mem/kmsg/uevent && n=0 && while [ ! -e /dev/kmsg ] && [ $n -lt 100 ]\x3b do sleep 0.1\x3b n=$((n+1))\x3b done\x3b stat -c 'again %n %a %t:%T' /dev/kmsg\r]]
       ${ub_prompt} [[echo piped-in | cat /dev/stdin\x3b echo fd-links $(for l in fd stdin stdout stderr\x3b do readlink /dev/$l\x3b done)\r]]
       ${ub_prompt} [[echo userboot-done\r]])

# Filling the root file system (memory) calls in the OOM killer, which
# never picks init; whichever of the writer or the shell it takes, a shell
# is there afterwards, and one killed outright comes back too. The file is
# unlinked while the shell holds it open, so whichever death comes first
# gives its memory back (a named file would stay full, and a shell started
# into a full memory may be killed again before it can remove it).
vorix_machine_test(NAME userboot-oom IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY}" EXPECT [[^Out of memory: kill process]] [[^after-kill$]]
  REJECT [[Attempted to kill init]] [[kill process 1 ]]
  SEND ${ub_prompt} [[exec 3>/fill\x3b rm /fill\x3b cat /dev/zero >&3\x3b exec 3>&-\r]]
       ${ub_prompt} [[kill -KILL $$\r]]
       ${ub_prompt} [[echo after-kill\r]])

# poweroff: init sends every process SIGTERM (a background job reports
# it), syncs and powers the machine off; QEMU ends with status 0.
vorix_machine_test(NAME userboot-poweroff IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY}"
  EXPECT [[^got-SIGTERM$]] [[Sent SIGTERM to all processes]] [[^Power down\.$]]
  EXIT_STATUS 0
  SEND ${ub_prompt} [[(trap 'echo got-SIGTERM\x3b exit' TERM\x3b echo armed\x3b while :\x3b do sleep 1\x3b done) &\r]]
       [[^armed$]] [[poweroff\r]])
# reboot and halt end in the kernel's restart and halt; Ctrl-Alt-Del
# reaches init as SIGINT (init turned the immediate restart off), and its
# inittab line reboots.
vorix_machine_test(NAME userboot-reboot IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY}" EXPECT [[Sent SIGTERM to all processes]] [[^Restarting system\.$]]
  EXIT_STATUS 0 SEND ${ub_prompt} [[reboot\r]])
vorix_machine_test(NAME userboot-halt IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY}" EXPECT [[Sent SIGTERM to all processes]] [[^System halted\.$]]
  SEND ${ub_prompt} [[halt\r]])
vorix_machine_test(NAME userboot-ctrl-alt-del IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}" EXPECT [[^cad 0$]] [[^Restarting system\.$]]
  EXIT_STATUS 0 SEND ${ub_prompt} [[echo cad $(cat /proc/sys/kernel/ctrl-alt-del)\x3b kill -INT 1\r]])

# Glibc programs from Debian's packages, with their libraries and loader:
# the package's hostname replaces busybox's link.
vorix_debian_archive(NAME debian-hostname PACKAGES hostname util-linux
  PROGRAMS /bin/hostname /usr/bin/lscpu)
vorix_machine_test(NAME userboot-debian IMAGE vorix ARCHIVE debian-hostname ACCELS tcg MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^name vorix$]] [[^hostname from the package$]] [[^Architecture: +x86_64$]] [[^lscpu-rc=0$]]
  SEND ${ub_prompt} [[echo name $(/bin/hostname) && [ ! -L /bin/hostname ] && echo hostname from the package\r]]
       ${ub_prompt} [[/usr/bin/lscpu\x3b echo lscpu-rc=$?\r]])

# Debian's stress-ng inside the system: msync on the root, flock on tmpfs,
# msg, epoll, procfs and timerfd, on one processor and on two
# (tests/user/stress/stress-ng.sh).
vorix_debian_archive(NAME debian-stress PACKAGES stress-ng PROGRAMS /usr/bin/stress-ng
  LINES "file /bin/stress-check ${VORIX_USER_SRC}/stress/stress-ng.sh 0755")
foreach(n 1 2)
  vorix_machine_test(NAME stress-ng-smp${n} IMAGE vorix ARCHIVE debian-stress MACHINES q35 ACCELS tcg
    MEMORY 512M SMP ${n} TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
    EXPECT [[^stress: msync ok$]] [[^stress: flock ok$]] [[^stress: msg ok$]] [[^stress: epoll ok$]]
           [[^stress: procfs ok$]] [[^stress: timerfd ok$]] [[^stress: untainted ok$]] [[^stress: done$]]
    REJECT [[^stress: .* FAILED]] [[BUG: ]] [[Bad page state]] [[WARNING: ]]
    SEND [[/ # \x1b\x5b6n$]] [[/bin/stress-check\r]])
endforeach()

# stress-ng's iomix on ext3 with journalled data at four processors
# (tests/user/stress/iomix-journal.sh, the first program): write-back,
# syncs and writers of one file must not close a cycle between the page
# lock and the commit. The volume is written by mke2fs at build time and
# used as a snapshot, so every run starts from it.
set(iomix_disk ${CMAKE_CURRENT_BINARY_DIR}/iomix-ext3.img)
add_custom_command(OUTPUT ${iomix_disk}
  COMMAND rm -f ${iomix_disk}
  COMMAND truncate -s 256M ${iomix_disk}
  COMMAND env PATH=/usr/sbin:/sbin:$ENV{PATH} mke2fs -q -F -t ext3 -b 4096 ${iomix_disk}
  COMMENT "Writing the iomix ext3 volume with mke2fs" VERBATIM)
add_custom_target(vorix-iomix-disk ALL DEPENDS ${iomix_disk})
vorix_debian_archive(NAME debian-iomix PACKAGES stress-ng PROGRAMS /usr/bin/stress-ng
  LINES "file /bin/iomix-journal ${VORIX_USER_SRC}/stress/iomix-journal.sh 0755" "nod /dev/sda 0600 b 8 0")
vorix_machine_test(NAME stress-iomix-journal-smp4 IMAGE vorix ARCHIVE debian-iomix MACHINES q35 ACCELS tcg
  MEMORY 512M SMP 4 TIMEOUT 150 CMDLINE "${VORIX_EARLY} rdinit=/bin/iomix-journal"
  RUN_ARGS -- -drive file=${iomix_disk},format=raw,if=none,id=d0,snapshot=on -device ide-hd,drive=d0,bus=ide.0
  EXPECT [[EXT3-fs: mounted filesystem with journal data mode\.]] [[^iomix: run ok$]] [[^iomix: umount ok$]]
         [[^iomix: untainted ok$]] [[^iomix: done$]]
  REJECT [[^iomix: .* FAILED]] [[BUG: ]] [[Bad page state]])
# Each reset method of "reboot=" ends the machine: the ACPI reset register
# (q35 announces one in I/O space), the PCI reset register and the triple
# fault, the last with the warm-boot flag.
foreach(m a p t,warm)
  string(REPLACE "," "-" mname "${m}")
  set(mexpect [[^Restarting system\.$]])
  if(m STREQUAL "a")
    list(APPEND mexpect [[^ACPI MEMORY or I/O RESET_REG\.]])
  endif()
  vorix_machine_test(NAME userboot-reboot-${mname} IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
    CMDLINE "${VORIX_EARLY} reboot=${m} loglevel=8" EXPECT ${mexpect}
    EXIT_STATUS 0 SEND ${ub_prompt} [[reboot\r]])
endforeach()
# A board listed for the PCI reset register gets it even when the option
# chose the keyboard controller.
vorix_machine_test(NAME userboot-reboot-pci-board IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} reboot=k loglevel=8"
  RUN_ARGS -- -smbios "type=1,manufacturer=Dell Inc.,product=Latitude E5420"
  EXPECT [[^Dell Latitude E5420 series board detected\. Selecting PCI-method for reboots\.$]]
         [[^Restarting system\.$]]
  EXIT_STATUS 0 SEND ${ub_prompt} [[reboot\r]])
