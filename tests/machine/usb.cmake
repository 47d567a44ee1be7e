# USB: a usb-storage disk on QEMU's EHCI (an ext2 volume mke2fs made) is
# enumerated, becomes sda, is read and written; the host then finds the
# volume clean and the guest's file in it.
# The kernel's lines are matched anywhere in a console line: enumeration runs
# beside the guest program, and a line of its may land inside one of the
# program's.
set(usb_img ${CMAKE_CURRENT_BINARY_DIR}/usb_images/stick.img)
add_custom_command(OUTPUT ${usb_img}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/usb_images
  COMMAND env PATH=/usr/sbin:/sbin:$ENV{PATH} sh ${VORIX_USER_SRC}/usb/data/mkimage.sh ${usb_img}
  DEPENDS ${VORIX_USER_SRC}/usb/data/mkimage.sh COMMENT "Writing the USB stick's ext2 volume with mke2fs" VERBATIM)
add_custom_target(vorix-usb-images ALL DEPENDS ${usb_img})

vorix_user_program(NAME usb-storage SOURCES ${VORIX_USER_SRC}/usb/storage.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME usb-storage INIT usb-storage LINES "nod /dev/sda 0600 b 8 0")

set(name machine.usb-ehci-storage.q35.tcg.256M)
add_test(NAME ${name}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usb_disk.py --e2fsck ${VORIX_E2FSCK} --debugfs ${VORIX_DEBUGFS}
          --image ${usb_img} --workdir ${CMAKE_CURRENT_BINARY_DIR}/usb_ehci_storage
          --controller "-device usb-ehci,id=usbhc"
          --expect-file /vorix.bin=7:307323 "--expect-file=/dir/note.txt=text:from vorix\\n"
          -- ${VORIX_RUN_CASE} --qemu-run ${VORIX_QEMU_RUN} --timeout 150 -v
          --expect [[^vt: end [0-9]+ passed, 0 failed$]]
          --expect [[ehci_hcd [0-9a-f:.]+: USB 2.0 started, EHCI 1.00$]]
          --expect [[usb 1-1: new high speed USB device using ehci_hcd and address 2$]]
          --expect [[usb 1-1: Product: QEMU USB HARDDRIVE$]]
          --expect [[scsi[0-9]+ : usb-storage$]]
          --expect [[sd [0-9]+:0:0:0: \[sda\] 16384 512-byte logical blocks]]
          --expect [[scsi scan: device exists on [0-9]+:0:0:0$]]
          --expect [[scsi scan: Sequential scan oftarget[0-9]+:0:0$]]
          --reject [[^vt: .* FAILED]] --reject [[Oops|BUG:|EXT2-fs error|WARNING: at]]
          -- --image $<TARGET_FILE:vorix> --loader $<TARGET_FILE:loader>
          --cmdline "${VORIX_EARLY} usb_storage.delay_use=1"
          --initrd ${VORIX_ARCHIVE_DIR}/usb-storage.cpio.gz --machine q35 --tcg --memory 256M)
set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240 LABELS machine)
add_dependencies(vorix-archive-usb-storage vorix-usb-images)

# The same stick at full speed on QEMU's OHCI, with QEMU's hub on another
# port and a keyboard behind it: the hub's status URB on the interrupt list
# finds the keyboard, one tier down.
set(name machine.usb-ohci-storage-hub.q35.tcg.256M)
add_test(NAME ${name}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usb_disk.py --e2fsck ${VORIX_E2FSCK} --debugfs ${VORIX_DEBUGFS}
          --image ${usb_img} --workdir ${CMAKE_CURRENT_BINARY_DIR}/usb_ohci_storage
          --controller "-device pci-ohci,id=usbhc -device usb-hub,bus=usbhc.0,port=2 -device usb-kbd,bus=usbhc.0,port=2.3"
          --expect-file /vorix.bin=7:307323 "--expect-file=/dir/note.txt=text:from vorix\\n"
          -- ${VORIX_RUN_CASE} --qemu-run ${VORIX_QEMU_RUN} --timeout 200 -v
          --expect [[^vt: end [0-9]+ passed, 0 failed$]]
          --expect [[usb 1-[12]: new full speed USB device using ohci_hcd and address [23]$]]
          --expect [[hub 1-2:1.0: 8 ports detected$]]
          --expect [[usb 1-2.3: Product: QEMU USB Keyboard$]]
          --expect [[sd [0-9]+:0:0:0: \[sda\] 16384 512-byte logical blocks]]
          --reject [[^vt: .* FAILED]] --reject [[Oops|BUG:|EXT2-fs error|WARNING: at]]
          -- --image $<TARGET_FILE:vorix> --loader $<TARGET_FILE:loader>
          --cmdline "${VORIX_EARLY} usb_storage.delay_use=1 usbspeed=12 usbports=3 usbhub=1-2 usbkbd=1-2.3"
          --initrd ${VORIX_ARCHIVE_DIR}/usb-storage.cpio.gz --machine q35 --tcg --memory 256M)
set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS machine)

# Hot-plug through QEMU's monitor: the stick pulled while mounted with a
# file open, then plugged in again (tests/machine/usb_hotplug.py).
vorix_user_program(NAME usb-hotplug SOURCES ${VORIX_USER_SRC}/usb/hotplug.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME usb-hotplug INIT usb-hotplug LINES "nod /dev/sda 0600 b 8 0")
add_dependencies(vorix-archive-usb-hotplug vorix-usb-images)
set(name machine.usb-ehci-hotplug.q35.tcg.256M)
add_test(NAME ${name}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usb_hotplug.py --e2fsck ${VORIX_E2FSCK}
          --image ${usb_img} --workdir ${CMAKE_CURRENT_BINARY_DIR}/usb_ehci_hotplug --timeout 200
          -- ${VORIX_QEMU_RUN} --image $<TARGET_FILE:vorix> --loader $<TARGET_FILE:loader>
          --cmdline "${VORIX_EARLY} usb_storage.delay_use=1"
          --initrd ${VORIX_ARCHIVE_DIR}/usb-hotplug.cpio.gz --machine q35 --tcg --memory 256M --timeout 200)
set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS machine)

# sysfs as lsusb and udev read it: the ids, classes, strings and topology of
# what QEMU attached (five devices on one OHCI, two of them behind QEMU's
# hub; three on the three root ports; a stick on EHCI), the raw descriptors,
# endpoints, and the writable configuration and authorization.
vorix_user_program(NAME usb-sysfs SOURCES ${VORIX_USER_SRC}/usb/sysfs.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME usb-sysfs INIT usb-sysfs)
vorix_machine_test(NAME usb-sysfs-ohci-hub IMAGE vorix ARCHIVE usb-sysfs MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 200 CMDLINE "${VORIX_EARLY} usbcase=ohci"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[^hub 1-3:1\.0: 8 ports detected$]]
         [[^usb 1-3\.2: Product: QEMU USB Keyboard$]]
  REJECT [[^vt: .* FAILED]] [[unable to enumerate]]
  RUN_ARGS -- -device pci-ohci,id=ohci -device usb-kbd,bus=ohci.0,port=1 -device usb-mouse,bus=ohci.0,port=2
              -device usb-hub,bus=ohci.0,port=3 -device usb-tablet,bus=ohci.0,port=3.1
              -device usb-kbd,bus=ohci.0,port=3.2)
# Firmware finds the keyboard and mouse and powers the tablet's port off; the
# controller's start resets the bus, so all three are seen.
vorix_machine_test(NAME usb-sysfs-ohci-three IMAGE vorix ARCHIVE usb-sysfs MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 200 CMDLINE "${VORIX_EARLY} usbcase=ohci3"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[^usb 1-3: Product: QEMU USB Tablet$]]
  REJECT [[^vt: .* FAILED]]
  RUN_ARGS -- -device pci-ohci,id=ohci -device usb-kbd,bus=ohci.0,port=1 -device usb-mouse,bus=ohci.0,port=2
              -device usb-tablet,bus=ohci.0,port=3)
add_dependencies(vorix-archive-usb-sysfs vorix-usb-images)
vorix_machine_test(NAME usb-sysfs-ehci IMAGE vorix ARCHIVE usb-sysfs MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 200 CMDLINE "${VORIX_EARLY} usbcase=ehci usb_storage.delay_use=1"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]]
  RUN_ARGS -- -device usb-ehci,id=ehci -drive if=none,id=stick,format=raw,snapshot=on,file=${usb_img}
              -device usb-storage,bus=ehci.0,port=1,drive=stick)
# A bulk-only stick with units at LUNs 0 and 1: the LUN-by-LUN scan goes
# past LUN 0 and adds the second unit; the rescan at scan level 3 finds both.
vorix_machine_test(NAME usb-bot-luns IMAGE vorix ARCHIVE usb-storage MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 200 CMDLINE "${VORIX_EARLY} usb_storage.delay_use=1"
  EXPECT [[^scsi [0-9]+:0:0:1: Direct-Access     QEMU     QEMU HARDDISK    .{4} PQ: 0 ANSI: 5$]]
         [[^scsi scan: Sequential scan oftarget[0-9]+:0:0$]] [[^scsi scan: device exists on [0-9]+:0:0:1$]]
         [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[Oops|BUG:]]
  RUN_ARGS -- -device usb-ehci,id=ehci -drive if=none,id=stick,format=raw,snapshot=on,file=${usb_img}
              -drive if=none,id=stick2,format=raw,snapshot=on,file=${usb_img}
              -device usb-bot,bus=ehci.0,port=1,id=bot -device scsi-hd,bus=bot.0,scsi-id=0,lun=0,drive=stick
              -device scsi-hd,bus=bot.0,scsi-id=0,lun=1,drive=stick2)
# usbfs: a program drives QEMU's tablet through its device file (control
# transfers, claims against the HID driver, queued URBs reaped, discarded
# and refused), reads the device list and what the USB monitor recorded of
# its transfers, and holds a URB in flight while the monitor pulls the
# tablet out.
vorix_user_program(NAME usb-usbfs SOURCES ${VORIX_USER_SRC}/usb/usbfs.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME usb-usbfs INIT usb-usbfs)
vorix_machine_test(NAME usb-usbfs IMAGE vorix ARCHIVE usb-usbfs MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 150 CMDLINE "${VORIX_EARLY}"
  MONITOR [[^usbfs: move now]] "mouse_button 1,mouse_button 0"
          [[^usbfs: unplug now]] "device_del tab0"
  EXPECT [[usb [0-9]-1: userurb [0-9a-fx]+, ep0 ctrl-in, length [0-9]+$]] [[usb [0-9]-1: urb complete$]]
         [[usb [0-9]-1: userurb [0-9a-fx]+, ep0 ctrl-in, actual_length 18 status 0$]]
         [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[Oops|BUG:|WARNING: at]]
  RUN_ARGS -- -device pci-ohci,id=ohci -device usb-tablet,bus=ohci.0,port=1,id=tab0)
# usbfs from a 32-bit program (tests/user/ia32/usbfs32.c): control and bulk
# transfers on the stick, whose storage driver lets it go, and the
# disconnect signal when the monitor pulls it out.
vorix_ia32_program(ia32-usbfs ${VORIX_USER_SRC}/ia32/usbfs32.c -I ${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME ia32-usbfs INIT ia32-usbfs)
add_dependencies(vorix-archive-ia32-usbfs vorix-usb-images)
vorix_machine_test(NAME usb-usbfs-ia32 IMAGE vorix ARCHIVE ia32-usbfs MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 150 CMDLINE "${VORIX_EARLY} usb_storage.delay_use=1"
  MONITOR [[^usb32: unplug now]] "device_del stick"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[^usb [0-9]-1: usbdev_ioctl: IOCTL$]]
  REJECT [[^vt: .* FAILED]] [[Oops|BUG:|WARNING: at]] [[Unknown cmd]] [[usbdev_ioctl: IOCTL32]]
  RUN_ARGS -- -device usb-ehci,id=ehci -drive if=none,id=stickdrive,format=raw,snapshot=on,file=${usb_img}
              -device usb-storage,bus=ehci.0,port=1,drive=stickdrive,id=stick)
# Interrupt endpoints on EHCI's periodic schedule: QEMU's keyboard and
# mouse, and its tablet in a boot of its own, at high speed straight on
# the EHCI controller; their reports reach the event devices.
vorix_machine_test(NAME usb-ehci-hid IMAGE vorix ARCHIVE hid-usb MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 150 CMDLINE "${VORIX_EARLY}"
  MONITOR [[^hid: keyboard ready]] "sendkey a"
          [[^hid: mouse ready]] "mouse_move 10 -5,mouse_button 1,mouse_button 0"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
         [[^usb 1-1: new high speed USB device using ehci_hcd and address 2$]]
         [[^generic-usb 0003:0627:0001\.[0-9]{4}: input,hidraw[0-9]: USB HID v1\.11 Keyboard \[QEMU QEMU USB Keyboard\] on usb-0000:00:0[0-9a-f]\.0-1/input0$]]
  REJECT [[^vt: .* FAILED]] [[Oops|BUG:|WARNING: at]]
  RUN_ARGS -- -device usb-ehci,id=ehci -device usb-kbd,bus=ehci.0,port=1 -device usb-mouse,bus=ehci.0,port=2)
vorix_machine_test(NAME usb-ehci-tablet IMAGE vorix ARCHIVE hid-tablet MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 150 CMDLINE "${VORIX_EARLY}"
  MONITOR [[^hid: tablet ready]] "mouse_button 1,mouse_move 0 0 1"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
         [[^usb 1-1: new high speed USB device using ehci_hcd and address 2$]]
  REJECT [[^vt: .* FAILED]] [[Oops|BUG:|WARNING: at]]
  RUN_ARGS -- -device usb-ehci,id=ehci -device usb-tablet,bus=ehci.0,port=1)

# The EHCI controller's debug files with the tablet and the keyboard (their
# interrupt QHs in the periodic schedule) and the stick (its QHs on the
# async ring).
vorix_user_program(NAME usb-hcdebug SOURCES ${VORIX_USER_SRC}/usb/hcdebug.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
set(usb_event_nodes "nod /dev/input/event0 0600 c 13 64" "nod /dev/input/event1 0600 c 13 65"
    "nod /dev/input/event2 0600 c 13 66" "nod /dev/input/event3 0600 c 13 67"
    "nod /dev/input/event4 0600 c 13 68" "nod /dev/input/event5 0600 c 13 69"
    "nod /dev/input/event6 0600 c 13 70" "nod /dev/input/event7 0600 c 13 71"
    "nod /dev/sda 0600 b 8 0")
vorix_test_archive(NAME usb-hcdebug INIT usb-hcdebug LINES ${usb_event_nodes})
add_dependencies(vorix-archive-usb-hcdebug vorix-usb-images)
# Booted with an out-of-range interrupt threshold and over-current ignored.
vorix_machine_test(NAME usb-ehci-debugfs IMAGE vorix ARCHIVE usb-hcdebug MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 150 CMDLINE "${VORIX_EARLY} usb_storage.delay_use=1 ehci_hcd.log2_irq_thresh=9 ehci_hcd.ignore_oc=1"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
         [[^ehci_hcd [0-9a-f:.]+: USB 2.0 started, EHCI 1.00, overcurrent ignored$]]
  REJECT [[^vt: .* FAILED]] [[Oops|BUG:|WARNING: at]]
  RUN_ARGS -- -device usb-ehci,id=ehci -device usb-tablet,bus=ehci.0,port=1
    -drive if=none,id=stick,file=${usb_img},format=raw,snapshot=on -device usb-storage,bus=ehci.0,port=2,drive=stick
    -device usb-kbd,bus=ehci.0,port=3)
# The same files of the OHCI controller: the tablet's ED in the interrupt
# tree, the stick's control and bulk EDs, the registers and root ports.
vorix_user_program(NAME usb-hcdebug-ohci SOURCES ${VORIX_USER_SRC}/usb/hcdebug.c
  FLAGS -I${CMAKE_SOURCE_DIR}/include -DHC_OHCI)
vorix_test_archive(NAME usb-hcdebug-ohci INIT usb-hcdebug-ohci LINES ${usb_event_nodes})
add_dependencies(vorix-archive-usb-hcdebug-ohci vorix-usb-images)
vorix_machine_test(NAME usb-ohci-debugfs IMAGE vorix ARCHIVE usb-hcdebug-ohci MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 150 CMDLINE "${VORIX_EARLY} usb_storage.delay_use=1"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[Oops|BUG:|WARNING: at]]
  RUN_ARGS -- -device pci-ohci,id=ohci -device usb-tablet,bus=ohci.0,port=1
    -drive if=none,id=stick,file=${usb_img},format=raw,snapshot=on -device usb-storage,bus=ohci.0,port=2,drive=stick)

# Suspend and resume of an idle bus with QEMU's disk on it, on EHCI and on
# OHCI, in the kernel (tests/kernel/usb_host_ktest.cc). The controller's
# schedules must follow their enables within 2 ms; the emulator moves them
# on its frame timer, which a loaded host runs late, so the EHCI case counts
# instructions: the guest's clock and that timer then agree whatever the load.
vorix_machine_test(NAME usb-ehci-bus-suspend IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 256M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} usb_storage.delay_use=1 ktest=usb_ehci_bus_suspend_resume"
  RUN_ARGS -- -icount shift=0,sleep=off -device usb-ehci,id=ehci -device usb-tablet,bus=ehci.0,port=1
    -drive if=none,id=stick,file=${usb_img},format=raw,snapshot=on -device usb-storage,bus=ehci.0,port=2,drive=stick
  EXPECT [[^ktest: usb_ehci_bus_suspend_resume ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[^ktest: .* FAILED]] [[Oops|BUG:|WARNING: at]])
# The last interrupt URB cancelled with the bus suspended; a boot of its
# own, as the case above expects a bus no earlier test suspended.
vorix_machine_test(NAME usb-ehci-cancel-suspended IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 256M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} usb_storage.delay_use=1 ktest=usb_ehci_cancel_while_suspended"
  RUN_ARGS -- -icount shift=0,sleep=off -device usb-ehci,id=ehci -device usb-tablet,bus=ehci.0,port=1
    -drive if=none,id=stick,file=${usb_img},format=raw,snapshot=on -device usb-storage,bus=ehci.0,port=2,drive=stick
  EXPECT [[^ktest: usb_ehci_cancel_while_suspended ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[^ktest: .* FAILED]] [[Oops|BUG:|WARNING: at|force halt]])
# The first interrupt QH's schedule that will not start force-halts the
# controller; a boot of its own for the same reason.
vorix_machine_test(NAME usb-ehci-intr-start-fails IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 256M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} usb_storage.delay_use=1 ktest=usb_ehci_intr_schedule_start_fails"
  RUN_ARGS -- -icount shift=0,sleep=off -device usb-ehci,id=ehci -device usb-tablet,bus=ehci.0,port=1
    -drive if=none,id=stick,file=${usb_img},format=raw,snapshot=on -device usb-storage,bus=ehci.0,port=2,drive=stick
  EXPECT [[^ktest: usb_ehci_intr_schedule_start_fails ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[^ktest: .* FAILED]] [[Oops|BUG:|WARNING: at]])
vorix_machine_test(NAME usb-ohci-bus-suspend IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 256M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} usb_storage.delay_use=1 ktest=usb_ohci_bus_suspend_resume"
  RUN_ARGS -- -device pci-ohci,id=ohci
    -drive if=none,id=stick,file=${usb_img},format=raw,snapshot=on -device usb-storage,bus=ohci.0,port=2,drive=stick
  EXPECT [[^ktest: usb_ohci_bus_suspend_resume ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[^ktest: .* FAILED]] [[Oops|BUG:|WARNING: at]])

# The storage driver's activity hook sees a start and an end call around
# each command, with the disk's root port (not its address) and bus
# (tests/kernel/usb_storage_ktest.cc).
vorix_machine_test(NAME usb-storage-activity-hook IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 256M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} usb_storage.delay_use=1 ktest=usb_storage_activity_hook"
  RUN_ARGS -- -device usb-ehci,id=ehci
    -drive if=none,id=stick,file=${usb_img},format=raw,snapshot=on -device usb-storage,bus=ehci.0,port=4,drive=stick
  EXPECT [[^ktest: usb_storage_activity_hook ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[^ktest: .* FAILED]] [[Oops|BUG:|WARNING: at]])

# Wake-up capability follows the active configuration: QEMU's tablet may
# wake the system, its disk may not (tests/kernel/usb_host_ktest.cc).
vorix_machine_test(NAME usb-wakeup-config IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 256M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} usb_storage.delay_use=1 ktest=usb_wakeup_follows_configuration"
  RUN_ARGS -- -device usb-ehci,id=ehci -device usb-tablet,bus=ehci.0,port=1
    -drive if=none,id=stick,file=${usb_img},format=raw,snapshot=on -device usb-storage,bus=ehci.0,port=2,drive=stick
  EXPECT [[^ktest: usb_wakeup_follows_configuration ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[^ktest: .* FAILED]] [[Oops|BUG:|WARNING: at]])

# q35's EHCI with UHCI companions (no companion driver): a port forced to
# the companion that lost its owner bit while the bus slept.
vorix_machine_test(NAME usb-ehci-resume-companion IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 256M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=usb_ehci_resume_forced_companion"
  RUN_ARGS -- -device ich9-usb-ehci1,id=ehci,addr=1d.7,multifunction=on
    -device ich9-usb-uhci1,masterbus=ehci.0,firstport=0,addr=1d.0,multifunction=on
    -device usb-kbd,bus=ehci.0,port=1 -device usb-tablet,bus=ehci.0,port=2
  EXPECT [[^ktest: usb_ehci_resume_forced_companion ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[^ktest: .* FAILED]] [[Oops|BUG:|WARNING: at]])

# The tablet, its port suspended by request, signals resume when the
# pointer moves; the resume is carried to its end.
vorix_machine_test(NAME usb-ehci-remote-wakeup IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 256M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=usb_ehci_remote_wakeup"
  RUN_ARGS -- -device usb-ehci,id=ehci -device usb-tablet,bus=ehci.0,port=1
  MONITOR [[^usb-wakeup: move now]] "mouse_button 1"
  EXPECT [[^ktest: usb_ehci_remote_wakeup ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[^ktest: .* FAILED]] [[Oops|BUG:|WARNING: at]])

# An idle OHCI root hub stops its controller; a tablet plugged in later
# starts it again; one that may not wake the system never stops
# (tests/kernel/usb_host_ktest.cc).
vorix_machine_test(NAME usb-ohci-autostop IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 256M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=usb_ohci_autostop"
  RUN_ARGS -- -device pci-ohci,id=ohci -device pci-ohci,id=ohci2
  MONITOR [[^usb-autostop: plug now]] "device_add usb-tablet,bus=ohci.0,port=1"
  EXPECT [[^ktest: usb_ohci_autostop ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[^ktest: .* FAILED]] [[Oops|BUG:|WARNING: at]])

# The standard requests root hubs answer themselves, on OHCI and EHCI; the
# EHCI port requests and bring-up over a controller of plain memory
# (tests/kernel/usb_host_ktest.cc).
vorix_machine_test(NAME usb-root-hub-requests IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 256M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=usb_root_hub_requests,usb_ehci_port_features,usb_ehci_port_wakeup_seen_by_status,usb_ehci_bring_up_over_plain_memory,usb_ehci_pci_power_hooks,usb_ehci_setup_vendor_workarounds,usb_ehci_quiesce_forces_halt,usb_ehci_irq_status_bits,usb_ehci_idle_root_hub_not_polled,usb_ehci_root_hub_tt_keeps_every_speed,usb_ehci_registers_file_shows_debug_control"
  RUN_ARGS -- -device pci-ohci,id=ohci -device usb-ehci,id=ehci
  EXPECT [[^ktest: usb_root_hub_requests ok$]] [[^ktest: usb_ehci_port_features ok$]]
    [[^ktest: usb_ehci_port_wakeup_seen_by_status ok$]] [[^ktest: usb_ehci_bring_up_over_plain_memory ok$]]
    [[^ktest: usb_ehci_quiesce_forces_halt ok$]] [[^ktest: usb_ehci_irq_status_bits ok$]]
    [[^ktest: usb_ehci_idle_root_hub_not_polled ok$]] [[^ktest: usb_ehci_root_hub_tt_keeps_every_speed ok$]]
    [[^ktest: usb_ehci_registers_file_shows_debug_control ok$]] [[^ktest: usb_ehci_pci_power_hooks ok$]]
    [[^ktest: usb_ehci_setup_vendor_workarounds ok$]] [[^ktest: 11 passed, 0 failed]]
  REJECT [[^ktest: .* FAILED]] [[Oops|BUG:|WARNING: at]])

# Controller shutdown on OHCI and EHCI (tests/kernel/usb_host_ktest.cc).
vorix_machine_test(NAME usb-hcd-pci-shutdown IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 256M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=usb_hcd_pci_shutdown_disables"
  RUN_ARGS -- -device pci-ohci,id=ohci -device usb-ehci,id=ehci
  EXPECT [[^ktest: usb_hcd_pci_shutdown_disables ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[^ktest: .* FAILED]] [[Oops|BUG:|WARNING: at]])

# A port reset of QEMU's keyboard keeps its HID device bound, and a
# usbfs claim on it lasts through a system sleep
# (tests/kernel/usb_host_ktest.cc). The keyboard speaks USB 2.0 on a
# full-speed port while EHCI's root hub is there: it is told to move.
vorix_machine_test(NAME usbhid-port-reset IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 256M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=usbhid_port_reset_keeps_the_device,usbhid_control_reports_leave_the_lock,usbhid_wait_io_wakes_or_gives_up_after_ten_seconds,usbhid_oversized_output_report_is_dropped,usbfs_claim_survives_system_sleep"
  RUN_ARGS -- -device pci-ohci,id=ohci -device usb-kbd,bus=ohci.0,port=1,usb_version=2 -device usb-ehci,id=ehci
  EXPECT [[^ktest: usbhid_port_reset_keeps_the_device ok$]] [[^ktest: usbhid_control_reports_leave_the_lock ok$]]
         [[^ktest: usbhid_wait_io_wakes_or_gives_up_after_ten_seconds ok$]]
         [[^ktest: usbhid_oversized_output_report_is_dropped ok$]]
         [[^ktest: usbfs_claim_survives_system_sleep ok$]] [[^ktest: 5 passed, 0 failed]]
         [[^usb [12]-1: not running at top speed. connect to a high speed hub$]]
  REJECT [[^ktest: .* FAILED]] [[Oops|BUG:|WARNING: at]] [[usb_submit_urb\((ctrl|out)\) failed]])

# The hub thread resets a hub whose status transfers failed ten times in a
# row (tests/kernel/usb_host_ktest.cc): QEMU's hub with a keyboard behind it.
# The keyboard speaks USB 2.0, but with no high-speed hub it is not told to move.
# The controller's record of the hub: the bind and a reset-resume hand it over.
# Each start-up of the hub submits its status URB once.
vorix_machine_test(NAME usb-hub-error-reset IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 256M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=usb_hub_error_reset,usb_hub_update_hcd_info"
  RUN_ARGS -- -device pci-ohci,id=ohci -device usb-hub,bus=ohci.0,port=1 -device usb-kbd,bus=ohci.0,port=1.1,usb_version=2
  EXPECT [[^ktest: usb_hub_error_reset ok$]] [[^ktest: usb_hub_update_hcd_info ok$]] [[^ktest: 2 passed, 0 failed]]
         [[hub [0-9.:-]+: config failed, can.t update HCD hub info \(err -5\)]] [[hub [0-9.:-]+: Host not accepting hub info update.]]
  REJECT [[^ktest: .* FAILED]] [[Oops|BUG:|WARNING: at]] [[error resetting hub]] [[not running at top speed]] [[activate -->]])

# q35's EHCI with its UHCI companions: QEMU's full-speed hub is handed to
# the companion by the port owner bit, and the "companion" file forces
# ports there and back (tests/user/usb/companion.c).
vorix_user_program(NAME usb-companion SOURCES ${VORIX_USER_SRC}/usb/companion.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME usb-companion INIT usb-companion)
vorix_machine_test(NAME usb-ehci-companion IMAGE vorix ARCHIVE usb-companion MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 150 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]] [[Oops|BUG:|WARNING: at]] [[new full speed USB device using ehci_hcd]]
         [[Cannot enable port|unable to enumerate USB device]]
  RUN_ARGS -- -device ich9-usb-ehci1,id=ehci,addr=1d.7,multifunction=on
    -device ich9-usb-uhci1,masterbus=ehci.0,firstport=0,addr=1d.0,multifunction=on
    -device ich9-usb-uhci2,masterbus=ehci.0,firstport=2,addr=1d.1,multifunction=on
    -device ich9-usb-uhci3,masterbus=ehci.0,firstport=4,addr=1d.2,multifunction=on
    -device usb-hub,bus=ehci.0,port=1)
# Isochronous URBs through iTDs on EHCI's periodic schedule, in the kernel
# (tests/kernel/usb_ehci_iso_ktest.cc): QEMU has no high-speed isochronous
# device, so an endpoint the tablet NAKs carries them.
vorix_machine_test(NAME usb-ehci-iso IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 256M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=usb_ehci_iso_schedule"
  RUN_ARGS -- -device usb-ehci,id=ehci -device usb-tablet,bus=ehci.0,port=1
  EXPECT [[^ktest: usb_ehci_iso_schedule ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[^ktest: .* FAILED]] [[Oops|BUG:|WARNING: at]])

# Debian's usbutils over QEMU's keyboard, mouse and a hub with the tablet
# behind it on OHCI: lsusb's tree of ports, drivers and speeds.
vorix_debian_archive(NAME debian-lsusb PACKAGES usbutils PROGRAMS /usr/bin/lsusb
  LINES "file /bin/usb-lsusb ${VORIX_USER_SRC}/usb/lsusb.sh 0755")
vorix_machine_test(NAME usb-lsusb IMAGE vorix ARCHIVE debian-lsusb MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 200 CMDLINE "${VORIX_EARLY}"
  SEND [[/ # \x1b\x5b6n$]] [[/bin/usb-lsusb\r]]
  EXPECT [[^lsusb-t: /:  Bus 01\.Port 1: Dev 1, Class=root_hub, Driver=ohci_hcd/3p, 12M$]]
         [[^lsusb-t:     \|__ Port 1: Dev 2, If 0, Class=, Driver=usbhid, 12M$]]
         [[^lsusb-t:     \|__ Port 2: Dev 3, If 0, Class=, Driver=usbhid, 12M$]]
         [[^lsusb-t:     \|__ Port 3: Dev 4, If 0, Class=, Driver=hub/8p, 12M$]]
         [[^lsusb-t:         \|__ Port 1: Dev 5, If 0, Class=, Driver=usbhid, 12M$]]
         [[^lsusb: done$]]
  REJECT [[Oops|BUG:]]
  RUN_ARGS -- -device pci-ohci,id=ohci -device usb-kbd,bus=ohci.0,port=1 -device usb-mouse,bus=ohci.0,port=2
              -device usb-hub,bus=ohci.0,port=3 -device usb-tablet,bus=ohci.0,port=3.1)

# URB cancellations racing a controller that gives back on the other
# processor (tests/kernel/usb_urb_ktest.cc), with the allocator poisoning
# freed objects so that a write to a freed URB is reported.
vorix_machine_test(NAME usb-urb-races-smp2 IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 192M SMP 2 TIMEOUT 200
  CMDLINE "${VORIX_EARLY} slub_debug=FZPU ktest=usb_urb_cancel_races_the_controller"
  EXPECT [[^ktest: usb_urb_cancel_races_the_controller ok$]] [[^ktest: 1 passed, 0 failed]]
  REJECT [[ktest: .* FAILED]] [[WARNING: at ]] [[BUG]] [[Poison overwritten]] [[Redzone]])
