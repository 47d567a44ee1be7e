# The console screen model and terminal emulator over a plain cell buffer.
vorix_host_test(vt_emul_test TESTS vt_emul_test.cc
  KERNEL drivers/char/vt_screen.cc drivers/char/vt_emul.cc drivers/char/consolemap.cc)
# Key codes through the built-in US key maps to the bytes a console receives.
vorix_host_test(vt_keyboard_test TESTS vt_keyboard_test.cc
  KERNEL drivers/char/keyboard_core.cc drivers/char/defkeymap.cc drivers/char/consolemap.cc)
# The console character maps: byte tables, unicode maps and their inverses.
vorix_host_test(consolemap_test TESTS consolemap_test.cc
  KERNEL drivers/char/consolemap.cc)
