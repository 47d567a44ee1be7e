# The VGA arbiter over QEMU's standard VGA and a second VGA device: its
# start-up lines and the text protocol of /dev/vga_arbiter.
vorix_user_program(NAME vgaarb SOURCES ${VORIX_USER_SRC}/vgaarb/vgaarb.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME vgaarb INIT vgaarb)
vorix_machine_test(NAME vgaarb IMAGE vorix ARCHIVE vgaarb MACHINES q35 ACCELS tcg
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}" RUN_ARGS -- -device VGA,addr=03.0 -device VGA,addr=04.0
  EXPECT [[^vgaarb: device added: PCI:0000:00:03.0,decodes=io\+mem,owns=io\+mem,locks=none$]]
         [[^vgaarb: device added: PCI:0000:00:04.0,decodes=io\+mem,owns=io\+mem,locks=none$]]
         [[^vgaarb: loaded$]] [[^vgaarb: transferring owner from PCI:0000:00:04.0 to PCI:0000:00:03.0$]] [[^vgaarb: invalid PCI address 0:f0$]]
         [[^vgaarb: invalid PCI domain and/or bus address 0:9$]] [[^vgaarb: this pci device is not a vga device$]]
         [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])
