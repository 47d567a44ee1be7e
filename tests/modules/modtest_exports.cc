// A module that links against a sample of what each subsystem exports
// to modules: loading it fails on any of them left unexported.
#include "acpi/acpi_ec.h"
#include "arch/x86/kernel/cpu/mcheck/mce_internal.h"
#include "asm/e820.h"
#include "asm/nmi.h"
#include "asm/traps.h"
#include "drivers/ata/ahci.h"
#include "drivers/char/agp/agp.h"
#include "drivers/md/md_priv.h"
#include "fs/fat/fat.h"
#include "net/af_unix.h"
#include "net/tcp.h"
#include "vorix/acpi.h"
#include "vorix/blk-iopoll.h"
#include "vorix/clocksource.h"
#include "vorix/device-mapper.h"
#include "vorix/dm-io.h"
#include "vorix/errno.h"
#include "vorix/ethtool.h"
#include "vorix/file_lock.h"
#include "vorix/fs.h"
#include "vorix/hrtimer.h"
#include "vorix/interrupt.h"
#include "vorix/ioprio.h"
#include "vorix/key.h"
#include "vorix/ktime.h"
#include "vorix/libata.h"
#include "vorix/libps2.h"
#include "vorix/mmu_notifier.h"
#include "vorix/module.h"
#include "vorix/nmi.h"
#include "vorix/oprofile.h"
#include "vorix/pci.h"
#include "vorix/pci_hotplug.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/profile.h"
#include "vorix/psrwlock.h"
#include "vorix/raid/bitmap.h"
#include "vorix/raid/md_k.h"
#include "vorix/security.h"
#include "vorix/serial_core.h"
#include "vorix/tty.h"
#include "vorix/usb.h"
#include "vorix/usb/hcd.h"

namespace {

// One row per subsystem: an address the loader must resolve.
void *const samples[] = {
	(void *)&register_md_personality, (void *)&md_do_sync, (void *)&sync_page_io,
	(void *)&bitmap_startwrite, (void *)&dm_register_target, (void *)&dm_kcopyd_copy,
	(void *)&fat_search_long, (void *)&fat_fill_super, (void *)&oprofile_put_buff,
	(void *)&oprofile_add_sample, (void *)&reserve_perfctr_nmi,
};

// Further rows: x86 platform, locking, time, file system, block, PCI, ACPI,
// TTY and serial, ATA, network, USB and input, keys.
void *const more[] = {
	(void *)&clocksource_register, (void *)&hrtimer_cancel, (void *)&poll_initwait,
	(void *)&memory_read_from_buffer, (void *)&blk_iopoll_enabled, (void *)&set_task_ioprio,
	(void *)&pci_match_id, (void *)&pci_enable_msix, (void *)&ec_read, (void *)&acpi_disabled,
	(void *)&tty_mutex, (void *)&uart_direct_write, (void *)&ata_acpi_gtm,
	(void *)&ethtool_op_get_link, (void *)&tcp_gro_receive, (void *)&unix_get_socket,
	(void *)&usb_register_dev, (void *)&key_link, (void *)&keyring_search,
	(void *)&e820_any_mapped, (void *)&_psread_lock_slow, (void *)&ps2_command,
	// Trap and softirq state, PCI diagnosis, AHCI, USB, security, profiling,
	// MMU notifiers.
	(void *)&wkr_dump_idt_table, (void *)&vqx_itco_exception, (void *)&nmi_active,
	(void *)&softirq_work_list, (void *)&wkr_dump_softirq_vec, (void *)&pci_lost_interrupt,
	(void *)&pci_enable_rom, (void *)&ahci_sht, (void *)&ahci_reset_em, (void *)&ehci_cf_port_reset_rwsem,
	(void *)&security_sb_copy_data, (void *)&security_inode_create, (void *)&cap_netlink_recv,
	(void *)&prof_on__imv, (void *)&mmu_notifier_register, (void *)&__mmu_notifier_register,
	(void *)&mmu_notifier_unregister,
	// Wake-ups, PCI power and hot-plug, TTY helpers, USB resume, keys, AGP,
	// array resize, the injected machine-check record, standard line settings,
// record-lock plumbing.
	(void *)&wake_up_process_sync, (void *)&wake_up_process_mutex_sync, (void *)&pci_restore_bars,
	(void *)&pci_prepare_to_sleep, (void *)&pci_do_scan_bus, (void *)&acpi_pci_check_ejectable,
	(void *)&tty_perform_flush, (void *)&tty_termios_copy_hw, (void *)&usb_external_resume_device,
	(void *)&key_alloc, (void *)&register_key_type, (void *)&agp_generic_find_bridge, (void *)&update_size,
	(void *)&per_cpu__injectm, (void *)&tty_std_termios, (void *)&locks_copy_private,
};

hrtimer_restart never_fires(hrtimer *)
{
	return HRTIMER_NORESTART;
}

// Harmless calls whose answers are fixed: a wrong one fails the load.
int call_samples(void)
{
	static const char src[] = "abcdef";
	char buf[4] = {};
	loff_t pos = 2;
	if (memory_read_from_buffer(buf, 3, &pos, src, 6) != 3 || buf[0] != 'c' || buf[2] != 'e' || pos != 5)
		return -EINVAL;
	hrtimer t;
	hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	t.function = never_fires;
	if (hrtimer_try_to_cancel(&t) != 0)
		return -EINVAL;
	hrtimer_start(&t, (ktime_t)3600 * 1000000000, HRTIMER_MODE_REL);
	if (hrtimer_cancel(&t) != 1)
		return -EINVAL;
	// The firmware map always describes the first page.
	if (e820_any_mapped(0, 0x1000, 0) != 1)
		return -EINVAL;
	if (pci_dev_get(nullptr) != nullptr)
		return -EINVAL;
	// The default policy lets every mount option through; the second
	// vector is the timer's; the softirq threads are on by default.
	if (security_sb_copy_data(nullptr, nullptr) != 0)
		return -EINVAL;
	// No key is a valid key.
	if (key_validate(nullptr) != 0)
		return -EINVAL;
	const char *timer = softirq_to_name[TIMER_SOFTIRQ];
	if (timer[0] != 'T' || timer[1] != 'I' || timer[5] != 0 || softirq_preemption != 1)
		return -EINVAL;
	touch_nmi_watchdog();
	pci_dev_put(nullptr);
	return 0;
}

int modtest_exports_init(void)
{
	int n = 0;
	for (void *p : samples)
		n += p != nullptr;
	printk(KERN_INFO "modtest_exports: %d linked\n", n);
	int m = 0;
	for (void *p : more)
		m += p != nullptr;
	int err = call_samples();
	printk(KERN_INFO "modtest_exports: %d more linked, calls %s\n", m, err ? "failed" : "ok");
	return err;
}

void modtest_exports_exit(void) {}

} // namespace

module_init(modtest_exports_init);
module_exit(modtest_exports_exit);
MODULE_LICENSE("GPL");
