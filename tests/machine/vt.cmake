# Virtual consoles on QEMU's standard VGA (tests/user/vt): the harness reads
# the text screen from video memory through the monitor between the stages
# of the program and types on the serial console to let it go on.
set(vt_archive_nodes "nod /dev/tty1 0666 c 4 1" "nod /dev/tty2 0666 c 4 2" "nod /dev/tty0 0600 c 4 0"
    "nod /dev/vcs1 0600 c 7 1" "nod /dev/vcsa1 0600 c 7 129" "nod /dev/vcs5 0600 c 7 5"
    "nod /dev/vcsa 0600 c 7 128")
vorix_user_program(NAME vt-console SOURCES ${VORIX_USER_SRC}/vt/console.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME vt-console INIT vt-console LINES ${vt_archive_nodes})
vorix_machine_test(NAME vt-console IMAGE vorix ARCHIVE vt-console MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}"
  MONITOR [[^vt: screen-1 ready]] "@screen" [[^vt: screen-2 ready]] "@screen"
          [[^vt: screen-3 ready]] "@screen" [[^vt: screen-4 ready]] "@screen"
  SEND [[^screen-attr: 24 ]] [[\r]] [[^screen-attr: 24 ]] [[\r]] [[^screen-attr: 24 ]] [[\r]]
       [[^screen-attr: 24 ]] [[\r]]
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
         [[^screen: 00 \|hello vga {71}\|$]]
         [[^screen-attr: 01 (14){11}(07){69}$]]
         [[^screen: 04 \|         X {70}\|$]]
         [[^screen-attr: 04 (07){9}0a(07){70}$]]
         [[^screen: 00 \|second console {66}\|$]]
         [[^screen: 06 \|while away {70}\|$]]
         [[^screen: 00 \|after scroll {68}\|$]]
  REJECT [[^vt: .* FAILED]])

# Keys typed with the monitor's sendkey on QEMU's i8042 keyboard reach the
# foreground console's tty; Alt-F2 switches consoles.
vorix_user_program(NAME vt-keys SOURCES ${VORIX_USER_SRC}/vt/keys.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME vt-keys INIT vt-keys LINES ${vt_archive_nodes})
vorix_machine_test(NAME vt-keys IMAGE vorix ARCHIVE vt-keys MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}"
  MONITOR [[^vt: type now]] "sendkey h,sendkey i,sendkey shift-a,sendkey ctrl-a,sendkey ret,sendkey up,sendkey apostrophe,sendkey e,sendkey 7"
          [[^vt: press alt-f2]] "sendkey alt-f2"
          [[^vt: type on tty2]] "sendkey o,sendkey k"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[^input: AT Translated Set 2 keyboard as ]]
  REJECT [[^vt: .* FAILED]])

# With the AT keyboard reporting its raw bytes, raw mode passes them on:
# Pause is the keyboard's own six bytes, not an emulation of the key code.
vorix_user_program(NAME vt-rawkeys SOURCES ${VORIX_USER_SRC}/vt/rawkeys.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME vt-rawkeys INIT vt-rawkeys LINES ${vt_archive_nodes})
vorix_machine_test(NAME vt-rawkeys IMAGE vorix ARCHIVE vt-rawkeys MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} atkbd.softraw=0"
  MONITOR [[^vt: press a]] "sendkey a" [[^vt: press pause]] "sendkey pause"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# Kernel messages on the screen console (console=tty0, the serial console
# stays the preferred one), copied by cells without hardware scrolling: the
# messages printed before init are on it. Init leaves the screens alone and
# waits while the screen is read.
vorix_user_program(NAME vt-kmsg SOURCES ${VORIX_USER_SRC}/vt/kmsg.c)
vorix_test_archive(NAME vt-kmsg INIT vt-kmsg LINES ${vt_archive_nodes})
vorix_machine_test(NAME vt-kmsg IMAGE vorix ARCHIVE vt-kmsg MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "earlyprintk=serial,ttyS0,115200 console=tty0 console=ttyS0,115200 no-scroll"
  MONITOR [[^vt: kmsg ready]] "@screen"
  SEND [[^screen-attr: 24 ]] [[\r]]
  EXPECT [[^screen: [0-9]{2} \|Freeing unused kernel memory: [0-9]+k freed *\|$]]
         [[^screen: [0-9]{2} \|Write protecting the kernel read-only data: [0-9]+k *\|$]]
         [[^vt: end 0 passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# Console writes on one processor while another prints kernel messages:
# writes that find the console mutex taken queue their bytes, and all of
# them reach the screen in order.
vorix_user_program(NAME vt-stress SOURCES ${VORIX_USER_SRC}/vt/stress.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME vt-stress INIT vt-stress LINES ${vt_archive_nodes} "nod /dev/kmsg 0600 c 1 11")
vorix_machine_test(NAME vt-stress IMAGE vorix ARCHIVE vt-stress SMP 2 MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] REJECT [[^vt: .* FAILED]])

# The console's tables from a user program: key maps, function strings,
# accents, unicode and screen maps, selection and paste, blanking on
# request; booted with consoleblank=1 the blank timer and its event.
vorix_user_program(NAME vt-maps SOURCES ${VORIX_USER_SRC}/vt/maps.c FLAGS -I${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME vt-maps INIT vt-maps LINES ${vt_archive_nodes})
vorix_machine_test(NAME vt-maps IMAGE vorix ARCHIVE vt-maps MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[^vt: selected cell inverted ok$]] [[^vt: vtcon0 still bound ok$]]
  REJECT [[^vt: .* FAILED]])
vorix_machine_test(NAME vt-blank IMAGE vorix ARCHIVE vt-maps MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} consoleblank=1"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[^vt: blanked by the timer ok$]]
  REJECT [[^vt: .* FAILED]])

# The console requests from a 32-bit program: the converted unicode map
# and font records, one that passes through, and the font requests on a
# serial line refused by the table's console check.
vorix_ia32_program(vt-compat ${VORIX_USER_SRC}/vt/vt32.c -I ${CMAKE_SOURCE_DIR}/include)
vorix_test_archive(NAME vt-compat INIT vt-compat LINES ${vt_archive_nodes} "nod /dev/ttyS0 0600 c 4 64")
vorix_machine_test(NAME vt-compat IMAGE vorix ARCHIVE vt-compat MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY}"
  EXPECT [[^vt: end [0-9]+ passed, 0 failed$]] [[^vt: the new pair reads back ok$]]
  REJECT [[^vt: .* FAILED]] [[Unknown cmd]])

# A console resize without the console mutex is done, and warned about.
vorix_machine_test(NAME vt-mutex-warning IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} ktest=vt_resize_warns_without_console_mutex"
  EXPECT [[^vt: resize without the console mutex$]] [[^WARNING: at drivers/char/vt\.c: console mutex not held$]]
         [[^ktest: vt_resize_warns_without_console_mutex ok$]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])

# In-kernel console cases: a driver bound to a console and unbound again
# leaves its cells in place; the defaults set on the command line reach a
# console allocated afterwards; the secure attention key resets the console it
# was pressed on; the scroll keys reach the foreground console's driver; the
# keyboard attaches to devices with keys or sound only; a resize of the
# shown console and sync blanking reach the VGA's CRT controller, and
# the rows scrolled off the screen are shown again by scrolling back; a
# user's resize past the boot mode is taken without reprogramming but one
# past the text memory is refused; each sync blanking level stops its own
# syncs; a background console's cursor leaves the shown screen alone; a
# 512-glyph font reaches every console and the colour planes; bytes
# queued for a busy console wait while its tty is stopped; the show-memory
# and show-state keys print their reports; a console is not freed while a
# tty is still attached to it, and bytes queued for it go with it; a
# resize beyond memory fails without a warning.
vorix_machine_test(NAME vt-ktests IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M
  TIMEOUT 120 CMDLINE "${VORIX_EARLY} vt.default_utf8=0 vt.underline=5 vt.italic=6 vt.default_red=1,2,3 ktest=vt_driver_bind_and_unbind,vt_boot_parameters,vt_sak_resets_its_own_console,vt_scroll_keys_reach_the_driver,vt_keyboard_attaches_to_keys_only,vgacon_resize_reprograms_the_columns,vgacon_sync_blanking_and_back,vgacon_blank_for_graphics_shows_the_window_start,vgacon_scrollback_shows_the_rows_scrolled_off,vgacon_resize_by_a_user,vgacon_sync_blanking_levels,vgacon_background_cursor_leaves_the_screen_alone,vgacon_512_glyph_font,vt_queued_bytes_wait_for_a_stopped_tty,vt_show_keys_print_their_reports,vt_disallocate_waits_for_the_tty_shutdown,vt_queued_bytes_die_with_their_console,vt_resize_beyond_memory_fails_quietly"
  EXPECT [[^ktest: vgacon_resize_reprograms_the_columns ok$]] [[^ktest: vgacon_sync_blanking_and_back ok$]]
         [[^ktest: vgacon_blank_for_graphics_shows_the_window_start ok$]]
         [[^ktest: vgacon_scrollback_shows_the_rows_scrolled_off ok$]]
         [[^ktest: vgacon_resize_by_a_user ok$]] [[^ktest: vgacon_sync_blanking_levels ok$]]
         [[^ktest: vgacon_background_cursor_leaves_the_screen_alone ok$]] [[^ktest: vgacon_512_glyph_font ok$]]
         [[^ktest: vt_keyboard_attaches_to_keys_only ok$]]
         [[^ktest: vt_scroll_keys_reach_the_driver ok$]]
         [[^ktest: vt_sak_resets_its_own_console ok$]]
         [[^ktest: vt_boot_parameters ok$]] [[^ktest: vt_driver_bind_and_unbind ok$]]
         [[^ktest: vt_queued_bytes_wait_for_a_stopped_tty ok$]]
         [[^ktest: vt_show_keys_print_their_reports ok$]]
         [[^ktest: vt_disallocate_waits_for_the_tty_shutdown ok$]]
         [[^ktest: vt_queued_bytes_die_with_their_console ok$]]
         [[^ktest: vt_resize_beyond_memory_fails_quietly ok$]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])
