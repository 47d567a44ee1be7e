# Loadable modules under busybox's insmod, rmmod and lsmod: the test
# modules of tests/modules (built by cmake/module.cmake), damaged copies of
# one of them, and an unprivileged caller (tests/user/modules).
include(${CMAKE_SOURCE_DIR}/cmake/module.cmake)
set(mod_src ${CMAKE_SOURCE_DIR}/tests/modules)
# modtest_a and modtest_b come with the default archive (cmake/module.cmake).
foreach(m modtest_perm modtest_unres modtest_fail modtest_exports modtest_persona modtest_binfmt modtest_debugfs
    modtest_staging)
  vorix_module(NAME ${m} SOURCES ${mod_src}/${m}.cc)
endforeach()
foreach(m modtest_overflow modtest_badtype modtest_pcpualign)
  vorix_module(NAME ${m} SOURCES ${mod_src}/${m}.S)
endforeach()
vorix_module(NAME modtest_vermagic SOURCES ${mod_src}/modtest_perm.cc VERMAGIC "2.6.32.59 SMP mod_unload")

set(mod_files)
foreach(m modtest_a modtest_b modtest_perm modtest_unres modtest_fail modtest_overflow modtest_badtype modtest_pcpualign
          modtest_vermagic modtest_exports modtest_persona modtest_binfmt modtest_debugfs modtest_staging)
  list(APPEND mod_files ${VORIX_MODULE_DIR}/${m}.ko=/lib/modules/${m}.ko)
endforeach()
foreach(mode magic truncated-section cut symbol-index reloc-offset nobits-modinfo reloc-symtab record-garbage)
  string(REPLACE "-" "_" f ${mode})
  set(out ${VORIX_MODULE_DIR}/bad_${f}.ko)
  add_custom_command(OUTPUT ${out}
    COMMAND python3 ${mod_src}/corrupt.py ${mode} ${VORIX_MODULE_DIR}/modtest_a.ko ${out}
    DEPENDS ${mod_src}/corrupt.py ${VORIX_MODULE_DIR}/modtest_a.ko VERBATIM)
  list(APPEND mod_files ${out}=/lib/modules/bad_${f}.ko)
endforeach()
# Per-processor data made a no-bits section whose offset lies past the file.
set(out ${VORIX_MODULE_DIR}/modtest_pcpunobits.ko)
add_custom_command(OUTPUT ${out}
  COMMAND python3 ${mod_src}/corrupt.py nobits-percpu ${VORIX_MODULE_DIR}/modtest_pcpualign.ko ${out}
  DEPENDS ${mod_src}/corrupt.py ${VORIX_MODULE_DIR}/modtest_pcpualign.ko VERBATIM)
list(APPEND mod_files ${out}=/lib/modules/modtest_pcpunobits.ko)

vorix_user_program(NAME modperm SOURCES ${VORIX_USER_SRC}/modules/modperm.c)
vorix_test_archive(NAME modules BUSYBOX PROGRAMS modperm
  SCRIPTS ${VORIX_USER_SRC}/modules/modules.sh=/init FILES ${mod_files})
set(mod_expect)
foreach(line "a loaded" "a got its parameters" "a listed" "lsmod lists a" "a information files"
    "a parameter files" "a parameter written" "read-only parameter refused" "a sections"
    "built-in parameters under kernel" "second a refused" "b loaded" "b called a"
    "b took a symbol at run time" "a used by b" "a holders" "a in use refused" "both unloaded"
    "none listed" "sysfs directory gone" "a stopped" "permanent listed" "permanent refused"
    "failed start leaves no trace" "unresolved refused" "overflowing relocation refused"
    "unknown relocation refused" "version magic refused" "wrong magic refused"
    "truncated section refused" "cut image refused" "bad symbol index refused"
    "bad relocation offset refused" "relocation of the symbol table refused" "no-bits information section refused" "page-aligned per-processor data loads" "no-bits per-processor data loads" "unknown parameter refused" "refused modules not listed" "record fields start empty" "a loads again"
    "exported samples link" "domain listed" "domain pinned by its task" "domain released" "format pinned while it loads" "format pinned by its program"
    "format pinned by a forked copy" "format released" "debugfs files made" "debugfs integers parsed" "debugfs values shown"
    "debugfs one-way files" "debugfs boolean" "debugfs blob" "debugfs tree removed"
    "staging module taints" "staging module listed tainted"
    "modules_disabled refuses loading" "modules_disabled stays set" "done")
  list(APPEND mod_expect "^mod: ${line}$")
endforeach()
vorix_machine_test(NAME modules IMAGE vorix ARCHIVE modules ACCELS tcg MACHINES q35 MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT ${mod_expect} [[^vt: end 4 passed, 0 failed$]]
  REJECT [[^vt: .* FAILED]])

# Debian's kmod tools inside the system, on the same test modules.
vorix_debian_archive(NAME debian-kmod PACKAGES kmod PROGRAMS /bin/kmod
  LINES "dir /kmod 0755"
        "slink /kmod/insmod /bin/kmod" "slink /kmod/rmmod /bin/kmod" "slink /kmod/lsmod /bin/kmod"
        "slink /kmod/modinfo /bin/kmod" "slink /kmod/modprobe /bin/kmod"
        "file /lib/modules/modtest_a.ko ${VORIX_MODULE_DIR}/modtest_a.ko 0644"
        "file /lib/modules/modtest_b.ko ${VORIX_MODULE_DIR}/modtest_b.ko 0644"
        "file /lib/modules/bad_magic.ko ${VORIX_MODULE_DIR}/bad_magic.ko 0644"
        "file /bin/kmod-debian ${VORIX_USER_SRC}/modules/kmod-tools.sh 0755")
add_dependencies(vorix-archive-debian-kmod vorix-module-modtest_a vorix-module-modtest_b)
set(kmod_expect)
foreach(c insmod parameters lsmod modinfo modinfo-field insmod-user lsmod-used-by rmmod-held rmmod
    none-left modprobe modprobe-use modprobe-remove damaged)
  list(APPEND kmod_expect "^kmod-debian: ${c} ok$")
endforeach()
vorix_machine_test(NAME kmod-debian IMAGE vorix ARCHIVE debian-kmod MACHINES q35 ACCELS tcg
  MEMORY 128M TIMEOUT 240 CMDLINE "${VORIX_EARLY}"
  EXPECT ${kmod_expect} [[^kmod-debian: done$]]
  REJECT [[^kmod-debian: .* FAILED]]
  SEND [[/ # \x1b\x5b6n$]] [[/bin/kmod-debian\r]])

# A module's WARN and BUG reported with its own lines and symbols, and
# module symbols in /proc/kallsyms.
foreach(m modtest_warn modtest_bug)
  vorix_module(NAME ${m} SOURCES ${mod_src}/${m}.cc)
endforeach()
vorix_test_archive(NAME modules-debug BUSYBOX
  SCRIPTS ${VORIX_USER_SRC}/modules/modules-debug.sh=/init
  FILES ${VORIX_MODULE_DIR}/modtest_a.ko=/lib/modules/modtest_a.ko
        ${VORIX_MODULE_DIR}/modtest_warn.ko=/lib/modules/modtest_warn.ko
        ${VORIX_MODULE_DIR}/modtest_bug.ko=/lib/modules/modtest_bug.ko)
set(dbg_expect)
foreach(line "warning module live" "a loaded" "exported function listed" "local function listed"
    "data listed" "listed once" "kernel symbols first" "unloaded module not listed" "bug module loaded"
    "bug site named" "both unloaded" "kernel runs on" "modprobe loads the dependency first" "driver read"
    "open /dev/modtest pins the driver" "close of /dev/modtest unpins the driver"
    "open /dev/modtest-chr pins the driver" "close of /dev/modtest-chr unpins the driver"
    "modprobe removes the driver" "none left" "done")
  list(APPEND dbg_expect "^dbg: ${line}$")
endforeach()
vorix_machine_test(NAME modules-debug IMAGE vorix ARCHIVE modules-debug ACCELS tcg MACHINES q35 MEMORY 128M
  TIMEOUT 240 CMDLINE "${VORIX_EARLY}" NO_DEFAULT_REJECTS
  EXPECT [[^WARNING: at (\.\./)?tests/modules/modtest_warn.cc:[0-9]+ [A-Za-z0-9_]+\+0x[0-9a-f]+/0x[0-9a-f]+ \[modtest_warn\]\(\)$]]
         [[^kernel BUG at (\.\./)?tests/modules/modtest_bug.cc:[0-9]+!$]]
         [=[modtest_bug_thread[A-Za-z0-9_]*\+0x[0-9a-f]+/0x[0-9a-f]+ \[modtest_bug\]]=]
         ${dbg_expect}
  REJECT [[Kernel panic]])

# What modules of the route, input and HID layers link against.
add_test(NAME image.exports COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/exports_check.py $<TARGET_FILE:vorix>
  route_hook_register route_hook_unregister
  input_allocate_device input_free_device input_set_capability input_register_device input_unregister_device
  input_event input_get_keycode input_set_keycode input_register_handler input_unregister_handler
  input_register_handle input_unregister_handle input_open_device input_close_device input_grab_device
  input_release_device input_flush_device input_inject_event input_class
  hid_debug hid_parse_report hid_bus_type hid_allocate_device hid_add_device hid_destroy_device hid_connect
  hid_disconnect __hid_register_driver hid_unregister_driver
  acquire_console_mutex try_acquire_console_mutex release_console_mutex console_conditional_schedule
  console_suspend_enabled console_set_on_cmdline oops_in_progress dump_stack_in_progress console_drivers
  console_printk panic_notifier_list panic_blink add_taint test_taint __WARN_ON print_modules
  kallsyms_lookup lookup_symbol_name lookup_symbol_attrs kallsyms_lookup_size_offset sprint_symbol
  __print_symbol kallsyms_lookup_name kallsyms_on_each_symbol clone_nsproxy_namespaces
  register_exec_domain unregister_exec_domain request_dma free_dma dma_spin_lock pm_flags kernel_kobj
  proc_dointvec proc_dointvec_minmax proc_dointvec_jiffies proc_dointvec_userhz_jiffies proc_dointvec_ms_jiffies
  proc_doulongvec_minmax proc_doulongvec_ms_jiffies_minmax proc_dostring proc_do_cad_pid crash_kexec
  cpu_possible_mask cpu_present_mask cpu_online_mask cpu_active_mask register_cpu_notifier unregister_cpu_notifier cpu_down
  __register_binfmt unregister_binfmt open_exec kernel_read prepare_binprm bprm_change_interp
  search_binary_handler flush_old_exec setup_new_exec install_exec_creds set_binfmt copy_strings_kernel
  setup_arg_pages remove_arg_zero fput
  utrace_attach_task utrace_attach_pid utrace_control
  utrace_barrier utrace_set_events utrace_prepare_examine utrace_finish_examine __utrace_engine_release
  jiffies_to_usecs usecs_to_jiffies timespec_to_jiffies timeval_to_jiffies jiffies_to_timespec jiffies_to_timeval
  jiffies_to_clock_t jiffies_64_to_clock_t clock_t_to_jiffies nsec_to_clock_t ns_to_timespec ns_to_timeval
  timespec_trunc current_fs_time mktime time_to_tm timecounter_init timecounter_read timecounter_cyc2time
  timecompare_transform timecompare_offset __timecompare_update
  wkr_dump_idt_table vqx_itco_exception nmi_watchdog nmi_active touch_nmi_watchdog softirq_to_name
  softirq_preemption softirq_work_list wkr_dump_softirq_vec pci_enable_rom pci_disable_rom pci_lost_interrupt
  usbhid_set_leds ahci_sht ahci_ignore_sss ahci_set_em_messages ahci_reset_em ehci_cf_port_reset_rwsem prof_on__imv
  security_sb_copy_data security_sb_set_mnt_opts security_sb_clone_mnt_opts security_sb_parse_opts_str
  security_inode_init_security security_inode_create security_inode_mkdir security_inode_setattr
  security_task_getsecid security_netlink_recv security_d_instantiate security_secid_to_secctx
  security_secctx_to_secid security_release_secctx security_inode_notifysecctx security_inode_setsecctx
  security_inode_getsecctx security_unix_stream_connect security_unix_may_send security_sock_rcv_skb
  security_socket_getpeersec_dgram security_sk_classify_flow security_sock_graft security_inet_conn_request
  security_req_classify_flow security_tun_dev_create security_tun_dev_post_create security_tun_dev_attach
  cap_netlink_recv
  jiffies_to_msecs msecs_to_jiffies set_normalized_timespec timespec_add_safe wake_up_process_sync
  wake_up_process_mutex wake_up_process_mutex_sync pci_pme_active pci_wake_from_d3 pci_prepare_to_sleep
  pci_back_from_sleep pci_restore_state pci_restore_bars pci_do_scan_bus acpi_pci_check_ejectable
  tty_write_room tty_driver_flush_buffer tty_get_baud_rate tty_termios_encode_baud_rate tty_encode_baud_rate
  tty_termios_copy_hw tty_perform_flush usb_external_resume_device key_alloc key_payload_reserve
  key_negate_and_link key_update key_revoke key_put register_key_type unregister_key_type key_task_permission
  key_validate agp_generic_find_bridge update_size per_cpu__injectm tty_std_termios locks_copy_private
  vfs_lock_file
  ktime_add_safe pci_configure_slot)

# The usermode helper from inside the kernel: an empty path runs nothing, a
# missing program yields the exec error, module requests past the limit are
# refused with at most five messages, and an empty power-off command starts
# nothing.
vorix_machine_test(NAME usermode-helper-ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 120
  CMDLINE "${VORIX_EARLY} ktest=usermode_helper_results,usermode_helper_module_request_limits,usermode_helper_orderly_poweroff_without_command"
  EXPECT [[^ktest: usermode_helper_results ok$]] [[^ktest: usermode_helper_module_request_limits ok$]]
         [[^ktest: usermode_helper_orderly_poweroff_without_command ok$]] [[^ktest: 3 passed, 0 failed]]
  REJECT [[Kernel panic]] [[\bOops\b]] [[ktest: .* FAILED]])
