# HID: QEMU's USB keyboard and mouse, and its tablet in a boot of its own,
# on its OHCI controller. The test program reads their event devices and
# the keyboard's hidraw node while the monitor types, moves and clicks.
set(hid_nodes "nod /dev/input/event0 0600 c 13 64" "nod /dev/input/event1 0600 c 13 65"
    "nod /dev/input/event2 0600 c 13 66" "nod /dev/input/event3 0600 c 13 67"
    "nod /dev/input/event4 0600 c 13 68" "nod /dev/input/event5 0600 c 13 69"
    "nod /dev/input/event6 0600 c 13 70" "nod /dev/input/event7 0600 c 13 71")
vorix_user_program(NAME hid-usb SOURCES ${VORIX_USER_SRC}/hid/hid.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME hid-usb INIT hid-usb LINES ${hid_nodes})
vorix_machine_test(NAME hid-usb IMAGE vorix ARCHIVE hid-usb MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 150 CMDLINE "${VORIX_EARLY}"
  MONITOR [[^hid: keyboard ready]] "sendkey a"
          [[^hid: mouse ready]] "mouse_move 10 -5,mouse_button 1,mouse_button 0"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
         [[^generic-usb 0003:0627:0001\.[0-9]{4}: input,hidraw[0-9]: USB HID v1\.11 Keyboard \[QEMU QEMU USB Keyboard\] on usb-0000:00:0[0-9a-f]\.0-1/input0$]]
         [[^generic-usb 0003:0627:0001\.[0-9]{4}: input,hidraw[0-9]: USB HID v0\.01 Mouse \[QEMU QEMU USB Mouse\] on usb-0000:00:0[0-9a-f]\.0-2/input0$]]
         [[^usbhid: v2\.6:USB HID core driver$]]
         [[^input: QEMU QEMU USB Keyboard as /class/input/input[0-9]+$]]
  REJECT [[^vt: .* FAILED]]
  RUN_ARGS -- -device pci-ohci,id=ohci -device usb-kbd,bus=ohci.0,port=1 -device usb-mouse,bus=ohci.0,port=2)

vorix_user_program(NAME hid-tablet SOURCES ${VORIX_USER_SRC}/hid/hid.c FLAGS -I${CMAKE_SOURCE_DIR}/include -DHID_TABLET)
vorix_test_archive(NAME hid-tablet INIT hid-tablet LINES ${hid_nodes})
vorix_machine_test(NAME hid-tablet IMAGE vorix ARCHIVE hid-tablet MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 150 CMDLINE "${VORIX_EARLY}"
  MONITOR [[^hid: tablet ready]] "mouse_button 1,mouse_move 0 0 1"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]]
  RUN_ARGS -- -device pci-ohci,id=ohci -device usb-tablet,bus=ohci.0,port=1)

# Debian's evtest on each event device and a shell reading the first
# virtual console: the keyboard's keys run a command in that shell and
# evtest names the device, its codes and the mouse's motion.
vorix_debian_archive(NAME debian-evtest PACKAGES evtest PROGRAMS /usr/bin/evtest
  LINES "file /bin/hid-evtest ${VORIX_USER_SRC}/hid/evtest-shell.sh 0755" "nod /dev/tty1 0666 c 4 1")
vorix_machine_test(NAME hid-evtest IMAGE vorix ARCHIVE debian-evtest MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 200 CMDLINE "${VORIX_EARLY}"
  SEND [[/ # \x1b\x5b6n$]] [[/bin/hid-evtest\r]]
  MONITOR [[^hid-shell: type now]] "sendkey e,sendkey c,sendkey h,sendkey o,sendkey spc,sendkey u,sendkey s,sendkey b,sendkey minus,sendkey t,sendkey y,sendkey p,sendkey e,sendkey d,sendkey ret,sendkey e,sendkey x,sendkey i,sendkey t,sendkey ret"
          [[^hid-shell: move now]] "mouse_move 7 3"
  EXPECT [[^usb-typed$]]
         [[^evtest\.event[0-9]: Input device name: "QEMU QEMU USB Keyboard"$]]
         [[^evtest\.event[0-9]: Input device ID: bus 0x3 vendor 0x627 product 0x1 version 0x(101|111)$]]
         [[^evtest\.event[0-9]: Event: time [0-9]+\.[0-9]+, type 4 \(EV_MSC\), code 4 \(MSC_SCAN\), value 70008$]]
         [[^evtest\.event[0-9]: Event: time [0-9]+\.[0-9]+, type 1 \(EV_KEY\), code 18 \(KEY_E\), value 1$]]
         [[^evtest\.event[0-9]: Event: time [0-9]+\.[0-9]+, type 1 \(EV_KEY\), code 18 \(KEY_E\), value 0$]]
         [[^evtest\.event[0-9]: Event: time [0-9]+\.[0-9]+, type 2 \(EV_REL\), code 0 \(REL_X\), value 7$]]
         [[^evtest\.event[0-9]: Event: time [0-9]+\.[0-9]+, type 2 \(EV_REL\), code 1 \(REL_Y\), value 3$]]
         [[^evtest\.event[0-9]: +Event code 272 \(BTN_LEFT\)$]]
         [[^hid-shell: done$]]
  REJECT [[Oops|BUG:]]
  RUN_ARGS -- -device pci-ohci,id=ohci -device usb-kbd,bus=ohci.0,port=1 -device usb-mouse,bus=ohci.0,port=2)

# The PS/2 mouse emulation: QEMU's USB mouse and tablet behind "mice" and
# their own nodes; motion goes in through their event nodes, and the mouse
# is unplugged under an open reader.
vorix_user_program(NAME mousedev SOURCES ${VORIX_USER_SRC}/hid/mousedev.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME mousedev INIT mousedev LINES ${hid_nodes} "nod /dev/input/mice 0600 c 13 63"
  "nod /dev/input/mouse0 0600 c 13 32" "nod /dev/input/mouse1 0600 c 13 33" "nod /dev/input/mouse2 0600 c 13 34")
# The i8042's own mouse stays off, so that the USB ones are mouse0 and mouse1.
vorix_machine_test(NAME mousedev IMAGE vorix ARCHIVE mousedev MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 150 CMDLINE "${VORIX_EARLY} i8042.noaux"
  MONITOR [[^mousedev: unplug now]] "device_del m1"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[^mice: PS/2 mouse device common for all mice$]]
  REJECT [[^vt: .* FAILED]]
  RUN_ARGS -- -device pci-ohci,id=ohci -device usb-mouse,bus=ohci.0,port=1,id=m1
              -device pci-ohci,id=ohci2 -device usb-tablet,bus=ohci2.0,port=1)

# The same core seen by a 32-bit process.
vorix_ia32_program(input32 ${VORIX_USER_SRC}/hid/input32.c)
vorix_test_archive(NAME input32 INIT input32 LINES ${hid_nodes})
vorix_machine_test(NAME input32 IMAGE vorix ARCHIVE input32 MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] REJECT [[^vt: .* FAILED]])

# PS/2 conversations against a scripted device of the test's own.
vorix_machine_test(NAME ps2-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=ps2_conversations"
  EXPECT [[^ktest: ps2_conversations ok$]] REJECT [[ktest: .* FAILED]])

# The serio bus and the AT keyboard driver against ports and a scripted
# keyboard of the test's own.
vorix_machine_test(NAME serio-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=serio_bus_events,atkbd_raw_set2,atkbd_forced_release_fixup,atkbd_sysfs_stores_keep_the_key_table,atkbd_translated_without_write,input_event_filter,input_events_feed_the_entropy_pool,input_power_management_replays_device_state,input_abs_repeat_and_keycodes,input_bitmap_text,input_unregister_survives_a_handle_left_behind,input_grab_inject_and_minor_blocks"
  EXPECT [[^ktest: input_event_filter ok$]] [[^ktest: input_events_feed_the_entropy_pool ok$]]
         [[^ktest: input_power_management_replays_device_state ok$]]
         [[^ktest: input_unregister_survives_a_handle_left_behind ok$]]
         [[^ktest: input_abs_repeat_and_keycodes ok$]] [[^ktest: input_bitmap_text ok$]]
         [[^ktest: input_grab_inject_and_minor_blocks ok$]]
         [[^ktest: serio_bus_events ok$]] [[^ktest: atkbd_raw_set2 ok$]] [[^ktest: atkbd_forced_release_fixup ok$]]
         [[^ktest: atkbd_sysfs_stores_keep_the_key_table ok$]] [[^ktest: atkbd_translated_without_write ok$]]
  REJECT [[ktest: .* FAILED]])

# QEMU's i8042 keyboard port in sysfs: bind_mode and drvctl rebinding,
# then keys typed through the monitor as evtest sees them.
vorix_debian_archive(NAME debian-serio PACKAGES evtest PROGRAMS /usr/bin/evtest
  LINES "file /bin/serio-shell ${VORIX_USER_SRC}/serio/serio-shell.sh 0755")
vorix_machine_test(NAME serio-sysfs IMAGE vorix ARCHIVE debian-serio MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 200 CMDLINE "${VORIX_EARLY}"
  SEND [[/ # \x1b\x5b6n$]] [[/bin/serio-shell\r]]
  MONITOR [[^serio: type now]] "sendkey a,sendkey shift-b"
  EXPECT [[^serio: modalias serio:ty06pr00id00ex00$]]
         [[^serio: id type 06 proto 00$]]
         [[^serio: bind_mode auto$]]
         [[^serio: set 2 softraw 1 err_count 0$]]
         [[^serio: at boot: bound to atkbd$]]
         [[^serio: bind_mode manual-newline: refused$]]
         [[^serio: bind_mode man: accepted$]]
         [[^serio: bind_mode now manual$]]
         [[^serio: drvctl none: accepted$]]
         [[^serio: after none: unbound$]]
         [[^serio: drvctl nosuchdriver: refused$]]
         [[^serio: after atkbd: bound to atkbd$]]
         [[^serio: after rescan: bound to atkbd$]]
         [[^serio: after reconnect: bound to atkbd$]]
         [[^serio: set 4: refused$]]
         [[^evtest: Input device name: "AT Translated Set 2 keyboard"$]]
         [[^evtest: Input device ID: bus 0x11 vendor 0x1 product 0x1 version 0xab(41|83)$]]
         [[^evtest: Event: time [0-9]+\.[0-9]+, type 4 \(EV_MSC\), code 4 \(MSC_SCAN\), value 1e$]]
         [[^evtest: Event: time [0-9]+\.[0-9]+, type 1 \(EV_KEY\), code 30 \(KEY_A\), value 1$]]
         [[^evtest: Event: time [0-9]+\.[0-9]+, type 1 \(EV_KEY\), code 30 \(KEY_A\), value 0$]]
         [[^evtest: Event: time [0-9]+\.[0-9]+, type 1 \(EV_KEY\), code 42 \(KEY_LEFTSHIFT\), value 1$]]
         [[^evtest: Event: time [0-9]+\.[0-9]+, type 1 \(EV_KEY\), code 48 \(KEY_B\), value 0$]]
         [[^serio: done$]]
  REJECT [[Oops|BUG:]])

# Force feedback through an event node on the test image's rumble device,
# hiddev forced onto QEMU's USB tablet, and the tablet's debug files.
vorix_user_program(NAME hid-ff SOURCES ${VORIX_USER_SRC}/hid/hidff.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME hid-ff INIT hid-ff LINES ${hid_nodes})
vorix_machine_test(NAME hid-ff IMAGE vorix-test ARCHIVE hid-ff MACHINES q35 ACCELS tcg MEMORY 256M
  TIMEOUT 180 CMDLINE "${VORIX_EARLY} ktest=hid_ff_fixture,hid_tablet_hiddev"
  MONITOR [[^hiddev: tablet ready]] "mouse_button 1"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[^ktest: hid_ff_fixture ok$]] [[^ktest: hid_tablet_hiddev ok$]]
         [[^ktest-ff: rumble strong 9000 weak 1000$]] [[^ktest-ff: rumble strong 0000 weak 0000$]]
         [==[^generic-usb 0003:0627:0001\.[0-9]{4}: input,hidraw[0-9]: USB HID v0\.01 Mouse \[QEMU QEMU USB Tablet\]]==]
  REJECT [[^vt: .* FAILED]] [[ktest: .* FAILED]] [[Oops|BUG:]]
  RUN_ARGS -- -device pci-ohci,id=ohci -device usb-tablet,bus=ohci.0,port=1)

# The same rumble device from a 32-bit process: 44-byte effect records.
vorix_ia32_program(hidff32 ${VORIX_USER_SRC}/hid/hidff32.c -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME hidff32 INIT hidff32 LINES ${hid_nodes})
vorix_machine_test(NAME hid-ff32 IMAGE vorix-test ARCHIVE hidff32 MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=hid_ff_fixture"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[^ktest: hid_ff_fixture ok$]]
         [[^ktest-ff: rumble strong 8000 weak 8000$]] [[^ktest-ff: rumble strong 0000 weak 0000$]]
  REJECT [[^vt: .* FAILED]] [[ktest: .* FAILED]] [[Oops|BUG:]])

# The emulator's i8042: its PS/2 mouse on the auxiliary port moved through
# the monitor, before and after the controller is handed back and rebuilt
# as suspend and resume do; the boot's platform detection lines, the
# controller found through the firmware's PnP devices.
vorix_machine_test(NAME i8042-ktest IMAGE vorix-test MACHINES q35 pc ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=i8042_aux_and_resume"
  MONITOR [[^i8042-ktest: move now]] "mouse_move 10 3" [[^i8042-ktest: move again]] "mouse_move -7 0"
  EXPECT [[^PNP: PS/2 Controller \[PNP0303:KBD_,PNP0f13:MOU_\] at 0x60,0x64 irq 1,12$]]
         [[^serio: i8042 KBD port at 0x60,0x64 irq 1$]] [[^serio: i8042 AUX port at 0x60,0x64 irq 12$]]
         [[^ktest: i8042_aux_and_resume ok$]]
  REJECT [[ktest: .* FAILED]] [[Oops|BUG:]] [[multiplexing]])

# The options the command line gives the platform detection.
vorix_machine_test(NAME i8042-options IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 60
  CMDLINE "${VORIX_EARLY} i8042.nopnp=1 i8042.noaux=1 i8042.nomux=1"
  EXPECT [[^i8042: PNP detection disabled$]] [[^serio: i8042 KBD port at 0x60,0x64 irq 1$]] ${VORIX_STARTUP_END}
  REJECT [[AUX port at]] [[^PNP: ]])

# The PS/2 mouse on QEMU's i8042 (no USB mouse to take the monitor's
# input): named as the wheel mouse the knock found, and moving and clicking
# through the emulated device.
vorix_test_archive(NAME psmouse BUSYBOX SCRIPTS ${VORIX_USER_SRC}/hid/psmouse.sh=/init)
vorix_machine_test(NAME psmouse IMAGE vorix ARCHIVE psmouse MACHINES q35 pc ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY}"
  MONITOR [[^psmouse: move now]] "mouse_move 7 3,mouse_button 1"
  EXPECT [[^psmouse: N: Name="ImPS/2 Generic Wheel Mouse"$]] [[^psmouse: P: Phys=isa0060/serio1/input0$]]
         [[^psmouse: packet 28 07 fd$]] [[^psmouse: packet 09 00 00$]] [[^psmouse: done$]]
  REJECT [[Oops|BUG:]])

# Binding HID drivers: ids written to "new_id", and the generic driver kept
# off the devices a specific one takes.
vorix_machine_test(NAME hid-bus-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=hid_new_id_binds_devices_by_ids_added_at_run_time,hid_generic_driver_leaves_blacklisted_devices"
  EXPECT [[^ktest: hid_new_id_binds_devices_by_ids_added_at_run_time ok$]]
         [[^ktest: hid_generic_driver_leaves_blacklisted_devices ok$]]
  REJECT [[ktest: .* FAILED]])

# hid.debug on the command line: the core says so at start-up and the
# parser explains why it refuses a descriptor.
vorix_machine_test(NAME hid-debug IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} hid.debug=1 loglevel=8 ktest=hid_parse_report_refuses_a_cut_item"
  EXPECT [[^HID: hid_debug is now used solely for parser and driver debugging\.$]]
         [[^HID: debugfs is now used for inspecting the device \(report descriptor, reports\)$]]
         [[^drivers/hid/hid-core: item fetching failed at offset 2$]]
         [[^ktest: hid_parse_report_refuses_a_cut_item ok$]]
  REJECT [[ktest: .* FAILED]])
