# Boots of the kernel image through the loader. VORIX_STARTUP_END
# (CMakeLists.txt) is the last line start-up prints so far: a case is done
# when it has appeared.

set(kernel_same
  [[^loader: cmdline: (.*)$]] [[Command line: (.*)$]])

# The early lines reach the serial port through earlyprintk; the map the
# kernel prints is the loader's after the kernel's clean-up.
# KVM on the machines here is nested and very slow with memory-heavy code,
# so its boots stay at 128 MB; the emulator covers 4 GB.
set(boot_expect [[Vorix version ]] [[Command line: ]] [[BIOS-provided physical RAM map:]]
    [[ BIOS-e820: ]] ${VORIX_STARTUP_END})
vorix_machine_test(NAME boot IMAGE vorix ACCELS tcg MEMORY 128M 4G CMDLINE "${VORIX_EARLY}"
  TIMEOUT 120 EXPECT ${boot_expect} E820 kernel SAME ${kernel_same})
vorix_machine_test(NAME boot IMAGE vorix ACCELS kvm MEMORY 128M CMDLINE "${VORIX_EARLY}"
  TIMEOUT 240 EXPECT ${boot_expect} E820 kernel SAME ${kernel_same})

vorix_machine_test(NAME cmdline IMAGE vorix MEMORY 128M TIMEOUT 240
  CMDLINE [[earlyprintk=serial,ttyS0,115200,keep root=/dev/sda1 ro  foo="a b" loader.offset=0 last]]
  EXPECT [[Command line: earlyprintk=serial,ttyS0,115200,keep root=/dev/sda1 ro  foo="a b" last$]]
         ${VORIX_STARTUP_END}
  SAME ${kernel_same})

foreach(off 2M 4M)
  vorix_machine_test(NAME boot-offset${off} IMAGE vorix MEMORY 128M TIMEOUT 240
    CMDLINE "${VORIX_EARLY} loader.offset=${off}"
    EXPECT [[Command line: ]] [[ BIOS-e820: ]] ${VORIX_STARTUP_END}
    E820 kernel SAME ${kernel_same})
endforeach()

# The in-kernel tests of the test image, run at the end of start-up. Under
# the emulator only: on this workplace's nested KVM a clock read costs tens
# of thousands of cycles and a tick longer than its period, so once kernel
# threads run, time reads retry behind the tick for ever.
# The skips the whole suite may show here, each with its reason:
set(VORIX_SUITE_SKIPS
  # The IO-APIC takes the ISA lines; irq.cmake runs it with acpi=off noapic.
  irq_rtc_line8_shared_through_the_cascade [[the 8259A pair does not route the ISA lines]]
  # The suite boots one processor; smp.cmake runs it with several.
  smp_every_processor_works [[one processor]]
  smp_cross_calls_reach_exactly_their_targets [[one processor]]
  smp_tlb_shootdown_drops_stale_kernel_mappings [[one processor]]
  smp_stop_machine_holds_every_processor [[one processor]]
  smp_stop_machine_runs_on_every_processor_of_its_mask [[one processor]]
  smp_rcu_readers_on_every_processor [[one processor]]
  smp_percpu_allocators_from_every_processor [[one processor]]
  # Only processors whose APIC timer stops in deep idle take part.
  tick_broadcast_wakes_deep_idle [[no processor needs the broadcast device in deep idle]]
  # procfs.cmake runs them with two (machine.sysctl-syspage-smp2).
  sysctl_syspage_log_level_reader_sees_only_settled_values [[one processor]]
  sysctl_syspage_uaddr_each_reader_sees_its_own_address [[one processor]]
  # tick.cmake runs it with two (machine.hrtimer-smp2).
  hrtimer_callback_on_another_processor [[one processor]]
  # mm.cmake runs it with two (machine.tmpfs-shrink-race-smp2).
  tmpfs_shrink_racing_a_fill_leaves_no_page_beyond_the_size [[one processor]]
  # mm.cmake runs it with two (machine.pagecache-uncharge-smp2).
  pagecache_removal_releases_the_charge_after_tree_lock [[needs two processors]]
  # mm.cmake runs it with two (machine.lru-offline-processor-smp2).
  lru_vectors_of_an_offline_processor_reach_the_lists [[one processor]]
  # sched.cmake runs it with four.
  fork_places_children_on_idle_processors [[fewer than four processors]]
  busy_threads_spread_over_all_processors [[one processor]]
  # The same; hotplug.cmake runs it with four.
  processor_hotplug [[needs four processors]]
  # alternative.cmake runs it with two.
  smp_alternatives_switch [[needs two processors]]
  # smp.cmake runs it with two (machine.kthread-stop-exit-race).
  kthread_stop_races_the_thread_exiting_on_its_own [[one processor]]
  # perf.cmake runs it with two (machine.perf-open-exit-race).
  perf_open_on_a_task_exiting_meanwhile_is_refused [[needs two processors]]
  # Needs a processor without counters: perf.cmake runs it (machine.perf-core-no-pmu).
  perf_flexible_groups_after_a_refused_hardware_group_are_software_only [[the counter driver schedules hardware groups]]
  # usb.cmake runs it with two (machine.usb-urb-races-smp2).
  usb_urb_cancel_races_the_controller [[one processor]]
  # platform.cmake runs it with two (machine.serial-flags-smp2).
  serial_flag_changes_keep_direct_loans [[one processor]]
  # block.cmake runs them with two (machine.partition-ext-devt-smp2).
  extended_numbers_taken_on_two_processors_stay_apart [[needs two processors]]
  partitions_of_two_disks_churned_at_once_are_all_added [[needs two processors]]
  # cgroup.cmake runs it with two.
  cpuset_node_mask_never_reads_empty_while_rewritten [[needs two processors]]
  # keys.cmake runs it with two (machine.keys-gc-revive-smp2).
  keyring_gc_racing_a_revived_key_stays_within_its_list [[one processor]]
  # signal.cmake runs these with two.
  rlimit_store_waits_for_the_siglock [[needs two processors]]
  utrace_killed_stop_waits_for_the_engine_lock [[needs two processors]]
  # oprofile.cmake runs it with two.
  imv_flip_changes_path_on_every_cpu [[one processor]]
  imv_flip_under_a_running_site [[one processor]]
  # kprobes.cmake runs it with two.
  kprobe_reaches_code_running_elsewhere [[one processor]]
  # mtd.cmake gives it its mtdparts= line.
  mtd_cmdline_partitions_are_cut_as_given [[needs its mtdparts= line: runs only when named]]
  netdev_boot_setup_table [[needs its netdev= line: runs only when named]]
  # ACPI's event family holds group 1; netdev.cmake runs it with acpi=off.
  genl_group_one_reused [[group 1 is taken]]
  # hugetlb.cmake runs it with a reserved pool.
  follow_page_huge_entry [[no huge pages reserved]]
  # mm.cmake runs it with two huge pages.
  walk_page_range_huge_region_beside_small [[no 2 MiB huge pages reserved]]
  # Ends the run; machine.power-off runs it by name.
  power_off_ends_the_run [[ends the run: runs only when named]]
  # Need several processors or end the run: smp-faults.cmake runs them.
  mp_calls_from_every_processor_reach_every_other [[one processor]]
  mp_printk_from_every_processor_is_all_written [[one processor]]
  mp_io_claims_from_every_processor_keep_the_tree [[one processor]]
  mp_perf_groups_validated_on_every_processor [[one processor]]
  mp_panic_with_the_console_held_elsewhere [[ends the run: runs only when named]]
  # Need the IO-APIC NMI watchdog: nmi.cmake runs them with nmi_watchdog=1.
  nmi_watchdog_ticks_everywhere [[nmi_watchdog is not 1]]
  nmi_watchdog_idle_processor_takes_every_call [[the IO-APIC NMI watchdog is not running]]
  nmi_backtrace_put_off_inside_printk [[the IO-APIC NMI watchdog is not running]]
  # Needs QEMU's edu device: pci.cmake runs it with -device edu.
  pci_edu_msi_dma [[no edu device \(boot with -device edu\)]]
  pci_device_services [[no edu device \(boot with -device edu behind a root port\)]]
  pci_bus_lookup_and_removal [[no edu device \(boot with -device edu behind a root port\)]]
  # pci.cmake runs it by name (machine.pci-lookup-warnings).
  pci_lookups_warn_in_interrupt_context [[leaves warnings: runs only when named]]
  # pci.cmake runs them by name (machine.pci-root-bus-refused, machine.pci-function-refused).
  pci_root_bus_refused_by_the_device_model_is_undone [[leaves a warning: runs only when named]]
  pci_function_refused_by_the_device_model_is_skipped [[leaves a warning: runs only when named]]
  # pci.cmake runs it on the pc machine without ACPI routing (machine.pci-pirq-sharing).
  pci_pirq_link_shared_by_two_functions [[needs the routing table and two functions on one link: runs only when named]]
  nmi_watchdog_reports_locked_processor [[the IO-APIC NMI watchdog is not running]]
  # smp.cmake runs it with update_mptable and a UHCI controller.
  mptable_rewrite_learns_pci_interrupts [[no MP-table rewrite asked for]]
  # hid.cmake runs it by name (machine.serio-ktest).
  input_unregister_survives_a_handle_left_behind [[leaves warnings: runs only when named]]
  # hid.cmake runs it by name and moves the mouse through the monitor.
  i8042_aux_and_resume [[the mouse is moved through the monitor: runs only when named]]
  # hid.cmake runs them by name with QEMU's USB tablet.
  hid_ff_fixture [[leaves a device behind: runs only when named]]
  hid_tablet_hiddev [[needs QEMU's USB tablet: runs only when named]]
  # Report lock-ups and hung tasks: platform.cmake runs them by name.
  softlockup_reports_spinning_thread [[reports a lock-up: runs only when named]]
  softlockup_threshold_changes_make_no_report [[runs after start-up: runs only when named]]
  hung_task_reports_sleeper [[shortens the period: runs only when named]]
  # Leaves the console's missing-mutex warning: vt.cmake runs it by name.
  vt_resize_warns_without_console_mutex [[leaves a warning: runs only when named]]
  # Needs the console defaults on its command line: vt.cmake runs it by name.
  vt_boot_parameters [[needs its command line: runs only when named]]
  # Waits out the freeze deadline: machine.freeze-refused runs it by name.
  freeze_processes_refused [[waits 20 seconds: runs only when named]]
  # block.cmake runs it with two.
  buffer_heads_on_processor_offline [[needs two processors]]
  # block.cmake runs them with two (machine.block-bdi-idle-ktest).
  bdi_work_queued_as_the_flusher_goes_idle_is_not_left [[needs two processors]]
  bdi_work_queued_as_the_forker_goes_idle_is_not_left [[needs two processors]]
  # udp.cmake runs it with two (machine.udp-route-lock-ktest).
  net_udp_send_reads_the_route_under_its_lock [[needs two processors]]
  # net.cmake runs it with two (machine.net-unix-gc-peek-ktest).
  net_unix_peek_of_passed_files_waits_for_the_collector [[needs two processors]]
  net_unix_collection_waits_for_a_connect_to_a_listener_in_flight [[needs two processors]]
  # swap.cmake runs it with two (machine.zone-oom-claim-smp2).
  zone_oom_claim_survives_frees_into_the_zone [[one processor]]
  # Need a disk on the AHCI controller: ata.cmake runs them with one (machine.ata-pm).
  ata_pci_suspend_resume_brings_the_disk_back [[no disk on the first AHCI port]]
  ata_translate_deferred_command_keeps_no_slot [[no disk on the first AHCI port]]
  ata_disk_queue_set_by_configure [[no disk on the first AHCI port]]
  ata_port_host_and_unit_settings [[no disk on the first AHCI port]]
  ata_queuecmd_answers_bad_targets_and_full_tags [[no disk on the first AHCI port]]
  # acpi.cmake runs it with a root port (machine.acpi-pcihp-firmware).
  acpi_pcihp_firmware_services [[no root port with a firmware object]]
  # jffs2.cmake runs it over a disk (machine.jffs2-powercut).
  jffs2_disk_flash_left_for_user_space [[no disk on the first AHCI port]]
  jffs2_disk_wbuf_flash_left_for_user_space [[no disk on the first AHCI port]]
  # Need a USB controller: usb.cmake runs them with one (machine.usb-*-bus-suspend).
  usb_ehci_bus_suspend_resume [[no EHCI controller]]
  usb_ehci_cancel_while_suspended [[no EHCI controller]]
  usb_ehci_intr_schedule_start_fails [[no EHCI controller]]
  usb_ehci_iso_schedule [[no EHCI controller]]
  usb_ohci_bus_suspend_resume [[no OHCI controller]]
  # usb.cmake runs them behind a hub (machine.usb-hub-error-reset).
  usb_hub_error_reset [[no OHCI controller]]
  usb_hub_update_hcd_info [[no OHCI controller]]
  # usb.cmake runs them with both controllers (machine.usb-root-hub-requests, usb-hcd-pci-shutdown).
  usb_root_hub_requests [[no USB controller]]
  usb_hcd_pci_shutdown_disables [[no USB controller]]
  # usb.cmake runs them with an EHCI controller, whose driver they borrow
  # (machine.usb-root-hub-requests).
  usb_ehci_port_features [[no EHCI controller]]
  usb_ehci_port_wakeup_seen_by_status [[no EHCI controller]]
  usb_ehci_bring_up_over_plain_memory [[no EHCI controller]]
  usb_ehci_pci_power_hooks [[no EHCI controller]]
  usb_ehci_setup_vendor_workarounds [[no EHCI controller]]
  usb_ehci_quiesce_forces_halt [[no EHCI controller]]
  usb_ehci_irq_status_bits [[no EHCI controller]]
  usb_ehci_idle_root_hub_not_polled [[no EHCI controller]]
  usb_ehci_root_hub_tt_keeps_every_speed [[no EHCI controller]]
  usb_ehci_registers_file_shows_debug_control [[no EHCI controller]]
  # usb.cmake runs them with a keyboard (machine.usbhid-port-reset).
  usbhid_port_reset_keeps_the_device [[no OHCI controller]]
  usbhid_control_reports_leave_the_lock [[no OHCI controller]]
  usbhid_wait_io_wakes_or_gives_up_after_ten_seconds [[no OHCI controller]]
  usbhid_oversized_output_report_is_dropped [[no OHCI controller]]
  usbfs_claim_survives_system_sleep [[no OHCI controller]])
# At 128M the test image leaves the suite about 54 MiB, too little for its
# allocation cases now.
vorix_machine_test(NAME ktest IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 192M TIMEOUT 240
  CMDLINE "${VORIX_EARLY} ktest"
  EXPECT [[ktest: [0-9]+ passed, 0 failed]] ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]] MAY_SKIP ${VORIX_SUITE_SKIPS})

# Memory set-up at three sizes: the direct mapping, the zonelists, the
# per-CPU chunk and the totals are printed (under the emulator; see above).
vorix_machine_test(NAME memory IMAGE vorix MACHINES q35 ACCELS tcg MEMORY 128M 3G 6G
  CMDLINE "${VORIX_EARLY}" TIMEOUT 120
  EXPECT [[init_memory_mapping: 0000000000000000-]]
         [[Built 1 zonelists in Zone order, mobility grouping on\.  Total pages: [0-9]+]]
         [[PERCPU: Embedded [0-9]+ pages/cpu ]]
         [[Memory: [0-9]+k/[0-9]+k available \(]]
         ${VORIX_STARTUP_END})

# A memory limit at or below the end of the kernel image is refused with a
# message, and start-up goes on with all memory.
foreach(limit 1M 17M)
  vorix_machine_test(NAME mem-limit-below-kernel-${limit} IMAGE vorix MACHINES q35 ACCELS tcg
    MEMORY 128M TIMEOUT 120 CMDLINE "${VORIX_EARLY} mem=${limit}"
    EXPECT "^mem=${limit} refused: the kernel image ends at 0x[0-9a-f]+, all memory kept$"
           [[^Memory: [0-9]+k/[0-9]+k available \(]] ${VORIX_STARTUP_END})
endforeach()

# A system-wide freeze that one thread never answers fails at its 20 s
# deadline and names that thread; one that every thread answers thaws.
vorix_machine_test(NAME freeze-refused IMAGE vorix-test MACHINES q35 ACCELS tcg MEMORY 128M TIMEOUT 180
  CMDLINE "${VORIX_EARLY} ktest=freeze_processes_refused,freeze_processes_parks_and_thaws"
  EXPECT [[^Freezing of tasks failed after 2[0-9]\.[0-9][0-9] seconds \(1 tasks refusing to freeze\):$]]
         [[^ ktest-stubborn$]] [[^Restarting tasks \.\.\. done\.$]]
         [[^ktest: freeze_processes_refused ok$]] [[^ktest: freeze_processes_parks_and_thaws ok$]]
         ${VORIX_STARTUP_END}
  REJECT [[ktest: .* FAILED]])
