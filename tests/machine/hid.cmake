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
