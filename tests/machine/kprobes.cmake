# Kernel probes (tests/kernel/kprobes_ktest.cc): handlers, return and jump
# probes, aggregates, the instructions whose copies need correcting,
# re-entry, page faults in handlers and copies, and refused addresses.
set(kprobes_ktests kprobe_runs_pre_and_post_handlers kretprobe_sees_return_value
    kprobe_aggregate_at_one_address jprobe_sees_arguments kprobe_refused_addresses
    kprobe_copies_of_special_instructions kprobe_reentry_counts_a_miss kprobe_reaches_code_running_elsewhere
    kprobe_debugfs_list_and_enabled kprobe_handler_page_fault_goes_to_the_probe
    kprobe_stepped_copy_fault_restarts_at_probe)
set(kprobes_expect)
foreach(t ${kprobes_ktests})
  list(APPEND kprobes_expect "^ktest: ${t} ok$")
endforeach()
list(JOIN kprobes_ktests "," kprobes_list)
vorix_machine_test(NAME kprobes IMAGE vorix-test ACCELS tcg SMP 2 MEMORY 128M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest=${kprobes_list}"
  EXPECT ${kprobes_expect} [[^ktest: 11 passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])
