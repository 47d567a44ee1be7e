/* The initcall table, level by level, and the order of the initcalls
 * within each level (included by vorix.lds into its start-up data).
 *
 * Each initcall sits in a section of its own, .initcall<level>.init.<fn>
 * (include/vorix/init.h), so that its place here does not depend on the
 * order in which the source files happen to be linked. Every initcall is
 * named here: one that is not falls to the end of its level, sorted by
 * name, and the initcall_order test fails until it is listed. Where the
 * start-up sequence or a subsystem fixes an order, that order is kept; the
 * rest follow the source layout.
 */

/* early */
__initcall_start = .;
__initcallearly_start = .;
KEEP(*(.initcallearly.init.migration_init))
KEEP(*(.initcallearly.init.spawn_ksoftirqd))
KEEP(*(.initcallearly.init.init_call_single_data))
KEEP(*(.initcallearly.init.spawn_softlockup_task))
KEEP(*(SORT_BY_NAME(.initcallearly.init.*)))
__early_initcall_end = .;

/* pure */
__initcall0_start = .;
KEEP(*(.initcall0.init.init_mmap_min_addr))
KEEP(*(.initcall0.init.net_sysctl_init))
KEEP(*(SORT_BY_NAME(.initcall0.init.*)))

/* core */
__initcall1_start = .;
KEEP(*(.initcall1.init.init_lapic_sysfs))
KEEP(*(.initcall1.init.cpufreq_tsc))
KEEP(*(.initcall1.init.async_init))
KEEP(*(.initcall1.init.uid_cache_initcall))
KEEP(*(.initcall1.init.futex_init))
KEEP(*(.initcall1.init.ksysfs_init))
KEEP(*(.initcall1.init.nsproxy_cache_initcall))
KEEP(*(.initcall1.init.pid_namespaces_init))
KEEP(*(.initcall1.init.pm_init))
KEEP(*(.initcall1.init.sysctl_init))
KEEP(*(.initcall1.init.init_jiffies_clocksource))
KEEP(*(.initcall1.init.init_zero_pfn))
KEEP(*(.initcall1.init.random32_init))
KEEP(*(.initcall1.init.init_elf_binfmt))
KEEP(*(.initcall1.init.init_compat_elf_binfmt))
KEEP(*(.initcall1.init.init_script_binfmt))
KEEP(*(.initcall1.init.debugfs_init))
KEEP(*(.initcall1.init.filelock_setup))
KEEP(*(.initcall1.init.buffer_init))
KEEP(*(.initcall1.init.bdev_cache_init))
KEEP(*(.initcall1.init.fsnotify_init))
KEEP(*(.initcall1.init.net_ns_init))
KEEP(*(.initcall1.init.sock_init))
KEEP(*(.initcall1.init.init_sys32_ioctl))
KEEP(*(.initcall1.init.netlink_proto_init))
KEEP(*(.initcall1.init.rtnetlink_init))
KEEP(*(.initcall1.init.genl_init))
KEEP(*(SORT_BY_NAME(.initcall1.init.*)))

/* postcore */
__initcall2_start = .;
KEEP(*(.initcall2.init.tty_class_init))
KEEP(*(.initcall2.init.init_misc_binfmt))
KEEP(*(.initcall2.init.pcibus_class_init))
KEEP(*(.initcall2.init.pci_driver_init))
KEEP(*(.initcall2.init.kobject_uevent_init))
KEEP(*(.initcall2.init.mm_sysfs_init))
KEEP(*(SORT_BY_NAME(.initcall2.init.*)))

/* arch */
__initcall3_start = .;
KEEP(*(.initcall3.init.arch_kdebugfs_init))
KEEP(*(.initcall3.init.mtrr_if_init))
KEEP(*(.initcall3.init.pci_arch_init))
KEEP(*(SORT_BY_NAME(.initcall3.init.*)))

/* subsys */
__initcall4_start = .;
KEEP(*(.initcall4.init.topology_init))
KEEP(*(.initcall4.init.mtrr_init_finialize))
KEEP(*(.initcall4.init.default_bdi_init))
KEEP(*(.initcall4.init.init_bio))
KEEP(*(.initcall4.init.blk_settings_init))
KEEP(*(.initcall4.init.blk_ioc_init))
KEEP(*(.initcall4.init.blk_softirq_init))
KEEP(*(.initcall4.init.blk_iopoll_setup))
KEEP(*(.initcall4.init.blk_dev_init))
KEEP(*(.initcall4.init.genhd_device_init))
KEEP(*(.initcall4.init.misc_init))
KEEP(*(.initcall4.init.fsnotify_notification_init))
KEEP(*(.initcall4.init.pci_subsys_init))
KEEP(*(.initcall4.init.param_sysfs_init))
KEEP(*(.initcall4.init.net_dev_init))
KEEP(*(.initcall4.init.pktsched_init))
KEEP(*(.initcall4.init.scsi_sysfs_init))
KEEP(*(.initcall4.init.scsi_proc_init))
KEEP(*(.initcall4.init.scsi_netlink_init))
KEEP(*(SORT_BY_NAME(.initcall4.init.*)))

/* fs */
__initcall5_start = .;
KEEP(*(.initcall5.init.hpet_late_init))
KEEP(*(.initcall5.init.clocksource_done_booting))
KEEP(*(.initcall5.init.firmware_class_init))
KEEP(*(.initcall5.init.chr_dev_init))
KEEP(*(.initcall5.init.init_acpi_pm_clocksource))
KEEP(*(.initcall5.init.print_all_ICs))
KEEP(*(.initcall5.init.init_pipe_fs))
KEEP(*(.initcall5.init.eventpoll_init))
KEEP(*(.initcall5.init.anon_inode_init))
KEEP(*(.initcall5.init.pcibios_assign_resources))
KEEP(*(.initcall5.init.init_k8_nbs))
KEEP(*(.initcall5.init.pci_iommu_init))
KEEP(*(.initcall5.init.sysctl_core_init))
KEEP(*(.initcall5.init.af_unix_init))
KEEP(*(.initcall5.init.init_sg))
KEEP(*(SORT_BY_NAME(.initcall5.init.*)))

/* fs sync */
__initcall5s_start = .;
KEEP(*(.initcall5s.init.pci_apply_final_quirks))
KEEP(*(.initcall5s.init.calgary_fixup_tce_spaces))
KEEP(*(SORT_BY_NAME(.initcall5s.init.*)))

/* rootfs */
__initcallrootfs_start = .;
KEEP(*(.initcallrootfs.init.populate_rootfs))
KEEP(*(SORT_BY_NAME(.initcallrootfs.init.*)))

/* device */
__initcall6_start = .;
KEEP(*(.initcall6.init.sbf_init))
KEEP(*(.initcall6.init.i8259A_init_sysfs))
KEEP(*(.initcall6.init.ioapic_init_sysfs))
KEEP(*(.initcall6.init.vsyscall_init))
KEEP(*(.initcall6.init.init_vdso_vars))
KEEP(*(.initcall6.init.proc_execdomains_init))
KEEP(*(.initcall6.init.sysenter_setup))
KEEP(*(.initcall6.init.ia32_binfmt_init))
KEEP(*(.initcall6.init.msr_init))
KEEP(*(.initcall6.init.cpuid_init))
KEEP(*(.initcall6.init.cache_sysfs_init))
KEEP(*(.initcall6.init.dmi_id_init))
KEEP(*(.initcall6.init.hung_task_init))
KEEP(*(.initcall6.init.proc_dma_init))
KEEP(*(.initcall6.init.kallsyms_init))
KEEP(*(.initcall6.init.proc_modules_init))
KEEP(*(.initcall6.init.init_posix_cpu_timers))
KEEP(*(.initcall6.init.init_posix_timers))
KEEP(*(.initcall6.init.ioresources_init))
KEEP(*(.initcall6.init.utsname_sysctl_init))
KEEP(*(.initcall6.init.init_clocksource_sysfs))
KEEP(*(.initcall6.init.init_timer_list_procfs))
KEEP(*(.initcall6.init.init_tstats_procfs))
KEEP(*(.initcall6.init.proc_oom_init))
KEEP(*(.initcall6.init.slab_proc_init))
KEEP(*(.initcall6.init.slab_sysfs_init))
KEEP(*(.initcall6.init.kswapd_init))
KEEP(*(.initcall6.init.setup_vmstat))
KEEP(*(.initcall6.init.init_per_zone_wmark_min))
KEEP(*(.initcall6.init.procswaps_init))
KEEP(*(.initcall6.init.hugetlb_init))
KEEP(*(.initcall6.init.percpu_counter_startup))
KEEP(*(.initcall6.init.topology_sysfs_init))
KEEP(*(.initcall6.init.rand_initialize))
KEEP(*(.initcall6.init.tty_init))
KEEP(*(.initcall6.init.pty_init))
KEEP(*(.initcall6.init.sysrq_init))
KEEP(*(.initcall6.init.tty_proc_init))
KEEP(*(.initcall6.init.serial8250_init))
KEEP(*(.initcall6.init.init_devpts_fs))
KEEP(*(.initcall6.init.fcntl_setup))
KEEP(*(.initcall6.init.dnotify_init))
KEEP(*(.initcall6.init.inotify_user_setup))
KEEP(*(.initcall6.init.aio_setup))
KEEP(*(.initcall6.init.proc_locks_init))
KEEP(*(.initcall6.init.proc_kcore_init))
KEEP(*(.initcall6.init.proc_page_init))
KEEP(*(.initcall6.init.proc_kmsg_init))
KEEP(*(.initcall6.init.proc_system_files_init))
KEEP(*(.initcall6.init.init_ramfs_fs))
KEEP(*(.initcall6.init.init_hugetlbfs_fs))
KEEP(*(.initcall6.init.i8237A_init_sysfs))
KEEP(*(.initcall6.init.add_pcspkr))
KEEP(*(.initcall6.init.pci_proc_init))
KEEP(*(.initcall6.init.ipc_init))
KEEP(*(.initcall6.init.ipc_sysctl_init))
KEEP(*(.initcall6.init.key_proc_init))
KEEP(*(.initcall6.init.noop_init))
KEEP(*(.initcall6.init.as_init))
KEEP(*(.initcall6.init.deadline_init))
KEEP(*(.initcall6.init.cfq_init))
KEEP(*(.initcall6.init.proc_genhd_init))
KEEP(*(.initcall6.init.brd_init))
KEEP(*(.initcall6.init.loop_init))
KEEP(*(.initcall6.init.crash_notes_memory_init))
KEEP(*(.initcall6.init.crash_save_vmcoreinfo_init))
KEEP(*(.initcall6.init.proc_schedstat_init))
KEEP(*(.initcall6.init.init_sched_debug_procfs))
KEEP(*(.initcall6.init.packet_init))
KEEP(*(.initcall6.init.ahci_init))
KEEP(*(SORT_BY_NAME(.initcall6.init.*)))

/* late */
__initcall7_start = .;
KEEP(*(.initcall7.init.hpet_insert_resource))
KEEP(*(.initcall7.init.lapic_insert_resource))
KEEP(*(.initcall7.init.io_apic_bug_finalize))
KEEP(*(.initcall7.init.update_mp_table))
KEEP(*(.initcall7.init.acpi_poweroff_init))
KEEP(*(.initcall7.init.check_early_ioremap_leak))
KEEP(*(.initcall7.init.init_oops_id))
KEEP(*(.initcall7.init.disable_boot_consoles))
KEEP(*(.initcall7.init.net_secret_init))
KEEP(*(.initcall7.init.random32_reseed))
KEEP(*(.initcall7.init.random_int_secret_init))
KEEP(*(.initcall7.init.tty_sysctl_init))
KEEP(*(.initcall7.init.max_swapfiles_check))
KEEP(*(.initcall7.init.memmap_init))
KEEP(*(.initcall7.init.pm_qos_power_init))
KEEP(*(.initcall7.init.init_lapic_nmi_sysfs))
KEEP(*(.initcall7.init.pci_sysfs_init))
KEEP(*(.initcall7.init.pci_mmcfg_late_insert_resources))
KEEP(*(.initcall7.init.sched_init_debug))
KEEP(*(.initcall7.init.scsi_init_sysctl))
KEEP(*(SORT_BY_NAME(.initcall7.init.*)))

/* late sync */
__initcall7s_start = .;
KEEP(*(SORT_BY_NAME(.initcall7s.init.*)))
__initcall_end = .;
