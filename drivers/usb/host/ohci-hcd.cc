// The OHCI host controller driver's core: bring-up with the chipset
// quirks, the firmware take-over, reset and start with the frame interval,
// the interrupt handler, stop, the NEC restart and the AMD workarounds.
// Descriptors, schedules and the done list are in ohci-q.cc.
#include "drivers/usb/core/hub.h"
#include "drivers/usb/host/ohci.h"
#include "drivers/usb/host/ohci-priv.h"
#include "asm/io.h"
#include "vorix/delay.h"
#include "vorix/dma-mapping.h"
#include "vorix/dmapool.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/irq.h"
#include "vorix/jiffies.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/usb/hcd.h"
#include "vorix/workqueue.h"

// Drives an OHCI controller from PCI probe to shutdown and presents its root hub to the USB core.
// The core calls in through ohci_pci_hc_driver: ohci_pci_reset applies a chipset quirk and runs
// ohci_init, ohci_pci_start runs ohci_run, ohci_irq then serves events, and ohci_stop frees the
// memory. hc_control is the software copy of the control register, and o->lock guards it and the
// schedules. Functions here that take a flags pointer are entered with that lock held, and some
// drop it to sleep. A controller that lost its state passes through ohci_init and ohci_restart
// again.
static device *ohci_dev(ohci_hcd *o) { return o->hcd->self.controller; }
#define ohci_info(o, fmt, ...) \
	printk(KERN_INFO "%s %s: " fmt, dev_driver_string(ohci_dev(o)), dev_name(ohci_dev(o)), ##__VA_ARGS__)
#define ohci_dbg(o, fmt, ...) \
	printk(KERN_DEBUG "%s %s: " fmt, dev_driver_string(ohci_dev(o)), dev_name(ohci_dev(o)), ##__VA_ARGS__)
#define ohci_err(o, fmt, ...) \
	printk(KERN_ERR "%s %s: " fmt, dev_driver_string(ohci_dev(o)), dev_name(ohci_dev(o)), ##__VA_ARGS__)
#define ohci_warn(o, fmt, ...) \
	printk(KERN_WARNING "%s %s: " fmt, dev_driver_string(ohci_dev(o)), dev_name(ohci_dev(o)), ##__VA_ARGS__)

static inline void ohci_wmb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// Module parameters (mode 0): take the controller over from the firmware;
// treat every root hub as always powered.
static bool no_handshake;
// ohci_init turns this into OHCI_QUIRK_HUB_POWER, which makes ohci_run set NPS, no power
// switching, in the root hub descriptor.
static bool distrust_firmware = true;

// Platform devices of the AMD workarounds, shared by all controllers.
static pci_dev *amd_smbus_dev;
static pci_dev *amd_hb_dev;
// How many controllers use the two devices above. The ohci_stop that brings it to 0 releases them.
static int amd_ohci_iso_count;

static pci_dev *ohci_pdev(ohci_hcd *o) { return to_pci_dev(ohci_dev(o)); }

// HcRhDescriptorA, read with the AMD-756 erratum in mind.
u32 roothub_a(ohci_hcd *o)
{
	u32 temp = ohci_readl(o, OHCI_RH_A);
	// All ones is what a read gives when the device is off the bus. The halted state also keeps
	// ohci_irq from acknowledging and re-enabling interrupts.
	if (temp == ~0u) {
		o->hcd->state = HC_STATE_HALT;
		return temp;
	}
	// On this part a read can return bits that a good value has clear, so the register is read
	// again until they are.
	if (o->flags & OHCI_QUIRK_AMD756)
		while (temp & 0xfc0fe000u)
			temp = ohci_readl(o, OHCI_RH_A);
	return temp;
}

// A root-hub port's status, read with the same erratum in mind.
u32 roothub_portstatus(ohci_hcd *o, unsigned int i)
{
	u32 temp = ohci_readl(o, OHCI_RH_PORT(i));
	if (temp == ~0u) {
		o->hcd->state = HC_STATE_HALT;
		return temp;
	}
	if (o->flags & OHCI_QUIRK_AMD756)
		while (temp & 0xffe0fce0u)
			temp = ohci_readl(o, OHCI_RH_PORT(i));
	return temp;
}

// ---- The AMD switches around isochronous use ----

void quirk_amd_pll(int on)
{
	// The device is kept only for the revisions that ohci_quirk_amd700 accepts for the ISO quirk;
	// elsewhere the call does nothing.
	if (!amd_smbus_dev)
		return;
	u32 addr = 0;
	(void)pci_read_config_dword(amd_smbus_dev, 0xf0, &addr);
	// Config register 0xf0 holds the base of an index and data port pair, the data port 4 above
	// the index: a base of 0x0cd8 puts the data at 0x0cdc.
	u16 index = (u16)addr, data_port = (u16)(addr + 4);
	// The index port selects what the data port reaches next, so the order of these port accesses
	// must stay as it is.
	outl(0x30, index);
	outl(0x40, data_port);
	outl(0x34, index);
	u32 val = inl(data_port);
	// All three bits are cleared first, so the result does not depend on the earlier state: on
	// leaves only bit 3 of them set, off leaves bits 4 and 9.
	val &= ~((1u << 3) | (1u << 4) | (1u << 9));
	val |= on ? (1u << 3) : ((1u << 4) | (1u << 9));
	outl(val, data_port);
	if (!amd_hb_dev)
		return;
	(void)pci_write_config_dword(amd_hb_dev, 0xe0, 0x00010040);
	(void)pci_read_config_dword(amd_hb_dev, 0xe4, &val);
	// The same scheme through config registers 0xe0 as index and 0xe4 as data. The mask covers
	// bits 0, 3, 4, 9 and 12; on sets 0, 3 and 12, off sets 4 and 9.
	val &= ~0x1219u;
	val |= on ? ((1u << 0) | (1u << 3) | (1u << 12)) : ((1u << 4) | (1u << 9));
	(void)pci_write_config_dword(amd_hb_dev, 0xe4, val);
	(void)pci_write_config_dword(amd_hb_dev, 0xe0, 0x00010002);
	(void)pci_read_config_dword(amd_hb_dev, 0xe4, &val);
	if (on)
		val |= 1u << 8;
	else
		val &= ~(1u << 8);
	(void)pci_write_config_dword(amd_hb_dev, 0xe4, val);
}

void sb800_prefetch(ohci_hcd *o, int on)
{
	pci_dev *pdev = ohci_pdev(o);
	// Only bits 8 and 9 change: 0x0012 becomes 0x0312 when on, and 0x0012 again when off.
	u16 misc = 0;
	(void)pci_read_config_word(pdev, 0x50, &misc);
	(void)pci_write_config_word(pdev, 0x50, on ? (u16)(misc | 0x0300) : (u16)(misc & ~0x0300));
}

// ---- Chipset quirks ----

// Parts whose remote wake-up cannot be trusted: their root hub never stops
// by itself, waiting for a wake-up that would not come.
static void ohci_rh_no_wakeup(ohci_hcd *o)
{
	if (o->hcd->self.root_hub)
		o->hcd->self.root_hub->dev.power.can_wakeup = 0;
}

static int ohci_quirk_amd756(ohci_hcd *o)
{
	// A plain assignment, which drops flags set before. It works because ohci_pci_reset calls the
	// quirk before ohci_init adds its own flag.
	o->flags = OHCI_QUIRK_AMD756;
	ohci_dbg(o, "AMD756 erratum 4 workaround\n");
	ohci_rh_no_wakeup(o);
	return 0;
}

static int ohci_quirk_opti(ohci_hcd *o)
{
	ohci_dbg(o, "WARNING: OPTi workarounds unavailable\n");
	return 0;
}

static int ohci_quirk_ns(ohci_hcd *o)
{
	pci_dev *pdev = ohci_pdev(o);
	// Looks at function 1 of the controller's own slot. pci_get_slot returns it with a reference,
	// which is dropped below whether or not the part matches.
	pci_dev *b = pci_get_slot(pdev->bus, PCI_DEVFN(PCI_SLOT(pdev->devfn), 1));
	if (b && b->device == 0x000e && b->vendor == 0x100b) {
		o->flags |= OHCI_QUIRK_SUPERIO;
		ohci_dbg(o, "Using NSC SuperIO setup\n");
	}
	if (b)
		pci_dev_put(b);
	return 0;
}

static int ohci_quirk_zfmicro(ohci_hcd *o)
{
	o->flags |= OHCI_QUIRK_ZFMICRO;
	// Prepared once: a stop before the first start deletes it, and a
	// restart runs with it possibly armed.
	setup_timer(&o->unlink_watchdog, unlink_watchdog_func, (unsigned long)o);
	ohci_dbg(o, "enabled Compaq ZFMicro chipset quirks\n");
	return 0;
}

static int ohci_quirk_toshiba_scc(ohci_hcd *o)
{
	ohci_err(o, "unsupported big endian Toshiba quirk\n");
	// The negative result makes ohci_pci_reset give up before ohci_init touches a register.
	return -ENXIO;
}

static void ohci_quirk_nec_worker(work_item *work);

static int ohci_quirk_nec(ohci_hcd *o)
{
	o->flags |= OHCI_QUIRK_NEC;
	// Has to be set up whenever the flag is: ohci_irq schedules this work and ohci_stop cancels it
	// on the flag alone.
	INIT_WORK(&o->nec_work, ohci_quirk_nec_worker);
	ohci_dbg(o, "enabled NEC chipset lost interrupt quirk\n");
	return 0;
}

static int broken_suspend(ohci_hcd *o)
{
	ohci_rh_no_wakeup(o);
	return 0;
}

static int ohci_quirk_amd700(ohci_hcd *o)
{
	// Looked up by the first controller that needs it and then shared. The reference is kept only
	// when the revision is in the ISO range tested below.
	if (!amd_smbus_dev)
		amd_smbus_dev = pci_get_device(0x1002, 0x4385, nullptr);
	if (!amd_smbus_dev)
		return 0;
	u8 rev = amd_smbus_dev->revision;
	// The two revision ranges do not overlap: 0x42 gets the prefetch flag and then gives the
	// device back, 0x3a keeps the device and gets the ISO flag.
	if (rev >= 0x40 && rev <= 0x4f) {
		o->flags |= OHCI_QUIRK_AMD_PREFETCH;
		ohci_dbg(o, "enabled AMD prefetch quirk\n");
	}
	if (rev < 0x30 || rev > 0x3b) {
		pci_dev_put(amd_smbus_dev);
		amd_smbus_dev = nullptr;
		return 0;
	}
	// Counted once for each controller that gets OHCI_QUIRK_AMD_ISO; ohci_stop counts down on the
	// same flag, so the two must stay paired.
	amd_ohci_iso_count++;
	if (!amd_hb_dev)
		amd_hb_dev = pci_get_device(0x1022, 0x9600, nullptr);
	o->flags |= OHCI_QUIRK_AMD_ISO;
	ohci_dbg(o, "enabled AMD ISO transfers quirk\n");
	return 0;
}

static int ohci_quirk_nvidia_shutdown(ohci_hcd *o)
{
	if (ohci_pdev(o)->device <= 0x026c) {
		o->flags |= OHCI_QUIRK_SHUTDOWN;
		ohci_dbg(o, "enabled nVidia shutdown quirk\n");
	}
	return 0;
}

// driver_data carries the quirk function as an integer. ohci_pci_reset casts it back, so a
// function named here must take an ohci_hcd pointer and return an int.
#define QUIRK(v, d, fn) {.vendor = (v), .device = (d), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID, \
			 .driver_data = (unsigned long)(fn)}
// pci_match_id returns the first entry that fits, so one controller gets one quirk function, and a
// specific entry must stand before a wildcard of the same vendor.
static const pci_device_id ohci_pci_quirks[] = {
	QUIRK(0x1022, 0x740c, ohci_quirk_amd756),
	QUIRK(0x1045, 0xc861, ohci_quirk_opti),
	QUIRK(0x100b, PCI_ANY_ID, ohci_quirk_ns),
	QUIRK(0x0e11, 0xa0f8, ohci_quirk_zfmicro),
	QUIRK(0x102f, 0x01b6, ohci_quirk_toshiba_scc),
	QUIRK(0x1033, 0x0035, ohci_quirk_nec),
	{.vendor = 0x10b9, .device = 0x5237, .subvendor = 0x1179, .subdevice = 0x0004,
	 .driver_data = (unsigned long)broken_suspend},
	QUIRK(0x1283, 0x8152, broken_suspend),
	QUIRK(0x1002, 0x4397, ohci_quirk_amd700),
	QUIRK(0x1002, 0x4398, ohci_quirk_amd700),
	QUIRK(0x1002, 0x4399, ohci_quirk_amd700),
	QUIRK(0x10de, PCI_ANY_ID, ohci_quirk_nvidia_shutdown),
	{},
};
#undef QUIRK

static void ohci_stop(usb_hcd *hcd);

// ---- Bring-up ----

static int ohci_init(ohci_hcd *o)
{
	usb_hcd *hcd = o->hcd;
	if (distrust_firmware)
		o->flags |= OHCI_QUIRK_HUB_POWER;
	hcd->state = HC_STATE_HALT;
	o->regs = (u8 *)hcd->regs;
	// The firmware gives the controller up on an ownership change request.
	if (!no_handshake && (ohci_readl(o, OHCI_CONTROL) & OHCI_CTRL_IR)) {
		ohci_dbg(o, "USB HC TakeOver from BIOS/SMM\n");
		ohci_writel(o, OHCI_INTR_OC, OHCI_INTRENABLE);
		ohci_writel(o, OHCI_OCR, OHCI_CMDSTATUS);
		// 500 rounds of 10 ms give the firmware about five seconds. Because of this sleep
		// ohci_init must be called without the lock, which ohci_rh_resume drops for it.
		int temp = 500;
		while (ohci_readl(o, OHCI_CONTROL) & OHCI_CTRL_IR) {
			msleep(10);
			if (--temp == 0) {
				ohci_err(o, "USB HC takeover failed!  (BIOS/SMM bug)\n");
				return -EBUSY;
			}
		}
		// Only the remote wake-up setting survives the handover. The HCFS field becomes 0, the
		// reset state, and every list is off.
		ohci_control_unshared(o) = ohci_readl(o, OHCI_CONTROL) & OHCI_CTRL_RWC;
		ohci_writel(o, ohci_control_unshared(o), OHCI_CONTROL);
	}
	// Keeps the controller from interrupting until ohci_run has prepared the schedule and writes
	// the enable register.
	ohci_writel(o, OHCI_INTR_MIE, OHCI_INTRDISABLE);
	if (ohci_readl(o, OHCI_CONTROL) & OHCI_CTRL_RWC)
		ohci_control_unshared(o) |= OHCI_CTRL_RWC;
	if (!o->num_ports)
		o->num_ports = roothub_a(o) & RH_A_NDP;
	if (o->hcca)
		return 0;	/* a restart: the memory is there */
	device *dev = ohci_dev(o);
	o->hcca = (ohci_hcca *)dma_alloc_coherent(dev, sizeof(ohci_hcca), &o->hcca_dma, GFP_KERNEL);
	if (!o->hcca)
		return -ENOMEM;
	// The hardware keeps flags in the low bits of descriptor addresses, such as ED_H and ED_C in
	// hwHeadP, so descriptors must be aligned: 16 bytes for EDs, 32 for TDs because isochronous
	// ones need it.
	o->td_pool = dma_pool_create("ohci_td", dev, sizeof(ohci_td), 32, 0);
	if (o->td_pool) {
		o->ed_pool = dma_pool_create("ohci_ed", dev, sizeof(ohci_ed), 16, 0);
		if (!o->ed_pool) {
			dma_pool_destroy(o->td_pool);
			o->td_pool = nullptr;
		}
	}
	// One test covers both pools, since the TD pool is destroyed and cleared when the ED pool
	// fails. ohci_stop then frees the HCCA.
	if (!o->td_pool) {
		ohci_stop(hcd);
		return -ENOMEM;
	}
	// Reached only when the memory was newly allocated, so a restart does not create the files
	// twice.
	ohci_create_debug_files(o);
	return 0;
}

static int ohci_pci_reset(usb_hcd *hcd)
{
	ohci_hcd *o = hcd_to_ohci(hcd);
	o->hcd = hcd;
	o->regs = (u8 *)hcd->regs;
	// The quirk runs before the lock and the pending list are initialised, so a quirk function
	// must not use either. It runs before ohci_init so that its flags are known there.
	const pci_device_id *quirk = pci_match_id(ohci_pci_quirks, to_pci_dev(hcd->self.controller));
	if (quirk) {
		auto fn = (int (*)(ohci_hcd *))quirk->driver_data;
		int ret = fn(o);
		if (ret < 0)
			return ret;
	}
	spin_lock_init(&o->lock);
	spin_lock_irq(&o->lock);
	o->next_state_change = jiffies;
	spin_unlock_irq(&o->lock);
	INIT_LIST_HEAD(&o->pending);
	return ohci_init(o);
}

// The frame interval as computed at the first start (FSMP already in it),
// FIT toggled so the controller takes it; periodic work gets 90 % of the frame.
static void ohci_write_fminterval(ohci_hcd *o)
{
	// Gives the inverse of the FIT bit now in the register. The new value has to differ from it,
	// since the toggle is what tells the controller of a new interval.
	u32 fit = (ohci_readl(o, OHCI_FMINTERVAL) & (1u << 31)) ^ (1u << 31);
	ohci_writel(o, (o->fminterval & 0x7fffffffu) | fit, OHCI_FMINTERVAL);
	// An interval of 0x2edf, 11999, gives 9 * 11999 / 10 = 10799, or 0x2a2f.
	ohci_writel(o, ((9 * (o->fminterval & 0x3fff)) / 10) & 0x3fff, OHCI_PERIODICSTART);
}

// Reset and start: the frame interval, the lists empty, the root hub
// powered. 0, -1 when the reset never ends, -EOVERFLOW when the frame
// registers do not take their values.
static int ohci_run(ohci_hcd *o)
{
	usb_hcd *hcd = o->hcd;
	hcd->state = HC_STATE_HALT;
	// Read from the hardware once and kept, so a restart uses the same interval and does not
	// depend on what a reset left in the register.
	if ((o->fminterval & 0x3fff) == 0) {
		o->fminterval = ohci_readl(o, OHCI_FMINTERVAL) & 0x3fff;
		if (o->fminterval != 0x2edf)
			ohci_dbg(o, "fminterval delta %d\n", (int)o->fminterval - 0x2edf);
		// The upper half is the largest full-speed packet in bits: 11999 gives (71994 - 1260) / 7
		// = 10104, or 0x2778, so fminterval becomes 0x27782edf.
		o->fminterval |= (((o->fminterval * 6 - 1260) / 7) & 0x7fff) << 16;
	}
	u32 &control = ohci_control_unshared(o);
	if (control & OHCI_CTRL_RWC)
		ohci_dev(o)->power.can_wakeup = 1;
	unsigned int wait;
	// The choice goes by the software copy. After a firmware handover or an unrecoverable error it
	// holds at most RWC, so the default case applies and the bus is held in reset for 50 ms.
	switch (control & OHCI_CTRL_HCFS) {
	case OHCI_USB_OPER:
		wait = 0;
		break;
	case OHCI_USB_SUSPEND:
	case OHCI_USB_RESUME:
		control &= OHCI_CTRL_RWC;
		control |= OHCI_USB_RESUME;
		wait = 10;
		break;
	default:
		control &= OHCI_CTRL_RWC;
		control |= OHCI_USB_RESET;
		wait = 50;
		break;
	}
	ohci_writel(o, control, OHCI_CONTROL);
	(void)ohci_readl(o, OHCI_CONTROL);
	msleep(wait);
	memset(o->hcca, 0, sizeof(ohci_hcca));
	unsigned long flags;
	// Interrupts stay off from the controller reset to the operational state. The reset leaves the
	// controller suspended, and a long delay there would call for resume signalling.
	spin_lock_irqsave(&o->lock, flags);
	memset(&o->tree, 0, sizeof(o->tree));
	o->tree.int_table = o->hcca->int_table;
retry:
	ohci_writel(o, OHCI_HCR, OHCI_CMDSTATUS);
	// Polls about 30 times, 1 us apart. OHCI allows the reset 10 us, so running out means the
	// controller is stuck.
	for (int temp = 30; ohci_readl(o, OHCI_CMDSTATUS) & OHCI_HCR;) {
		if (--temp == 0) {
			spin_unlock_irqrestore(&o->lock, flags);
			ohci_err(o, "USB HC reset timed out!\n");
			return -1;
		}
		udelay(1);
	}
	// Suspended now: operational within 2 ms.
	if (o->flags & OHCI_QUIRK_INITRESET) {
		// Taken on the retry: hc_control still holds the state chosen in the switch above, so the
		// controller leaves suspend before the frame registers are written.
		ohci_writel(o, o->hc_control, OHCI_CONTROL);
		(void)ohci_readl(o, OHCI_CONTROL);
	}
	ohci_writel(o, 0, OHCI_ED_CONTROLHEAD);
	ohci_writel(o, 0, OHCI_ED_BULKHEAD);
	ohci_writel(o, (u32)o->hcca_dma, OHCI_HCCA);
	ohci_write_fminterval(o);
	// A zero in either place means the writes did not take. The first failure sets the quirk flag
	// and resets again; with the flag set a second failure ends the start, so there is at most one
	// retry.
	if (!(ohci_readl(o, OHCI_FMINTERVAL) & 0x3fff0000u) || !ohci_readl(o, OHCI_PERIODICSTART)) {
		if (!(o->flags & OHCI_QUIRK_INITRESET)) {
			o->flags |= OHCI_QUIRK_INITRESET;
			ohci_dbg(o, "enabling initreset quirk\n");
			goto retry;
		}
		spin_unlock_irqrestore(&o->lock, flags);
		ohci_err(o, "init err (%08x %04x)\n", ohci_readl(o, OHCI_FMINTERVAL), ohci_readl(o, OHCI_PERIODICSTART));
		return -EOVERFLOW;
	}
	hcd->poll_rh = 1;
	hcd->uses_new_polling = 1;
	// Lists enabled as they get EDs; the periodic one with its first URB.
	o->hc_control &= OHCI_CTRL_RWC;
	o->hc_control |= OHCI_CTRL_CBSR | OHCI_USB_OPER;
	ohci_writel(o, o->hc_control, OHCI_CONTROL);
	// Set before interrupts are enabled, because ohci_irq acknowledges its events only in a
	// running state.
	hcd->state = HC_STATE_RUNNING;
	ohci_writel(o, 0x8000, OHCI_RH_STATUS);	/* DRWE: wake on connect */
	// Clears events left from before the start; they would otherwise interrupt as soon as the
	// enable register is written.
	ohci_writel(o, ~0u, OHCI_INTRSTATUS);
	ohci_writel(o, OHCI_INTR_INIT, OHCI_INTRENABLE);
	u32 val = roothub_a(o);
	val &= ~(RH_A_PSM | RH_A_OCPM);
	// These parts get no over-current protection, switched port power and a power-on time of 0, so
	// the mdelay below does not wait for them.
	if (o->flags & OHCI_QUIRK_SUPERIO) {
		val |= RH_A_NOCP;
		val &= ~(RH_A_POTPGT(~0u) << 24 | RH_A_NPS);
		ohci_writel(o, val, OHCI_RH_A);
	} else if (o->flags & (OHCI_QUIRK_AMD756 | OHCI_QUIRK_HUB_POWER)) {
		val |= RH_A_NPS;
		ohci_writel(o, val, OHCI_RH_A);
	}
	ohci_writel(o, RH_HS_LPSC, OHCI_RH_STATUS);
	// With NPS the ports are always powered and need no mask. Otherwise the upper half, 0xffff,
	// puts each port under its own power switch.
	ohci_writel(o, (val & RH_A_NPS) ? 0 : 0xffff0000u, OHCI_RH_B);
	(void)ohci_readl(o, OHCI_CONTROL);
	o->next_state_change = jiffies + msecs_to_jiffies(300);
	spin_unlock_irqrestore(&o->lock, flags);
	// POTPGT counts in units of 2 ms: a value of 10 waits 20 ms. The wait comes after the lock is
	// released.
	mdelay(RH_A_POTPGT(val) * 2);
	// Ports with per-port power switching are powered by the hub driver;
	// QEMU's and most root hubs are powered already.
	for (unsigned int i = 0; i < o->num_ports; i++)
		ohci_writel(o, RH_PS_PPS, OHCI_RH_PORT(i));
	hcd->state = HC_STATE_RUNNING;
	if (o->flags & OHCI_QUIRK_ZFMICRO) {
		// The controller runs: enqueues count scheduled EDs already.
		spin_guard_irqsave g(&o->lock);
		o->eds_scheduled = 0;
		o->ed_to_check = nullptr;
	}
	ohci_dump(o);
	return 0;
}

static int ohci_pci_start(usb_hcd *hcd)
{
	ohci_hcd *o = hcd_to_ohci(hcd);
	if (ohci_dev(o)->power.can_wakeup)
		ohci_control_unshared(o) |= OHCI_CTRL_RWC;
	int ret = ohci_run(o);
	// ohci_stop gives back the interrupt and the memory that ohci_init allocated.
	if (ret < 0) {
		ohci_err(o, "can't start\n");
		ohci_stop(hcd);
		return ret;
	}
	ohci_info(o, "OHCI controller started, %d ports\n", o->num_ports);
	return 0;
}

// ---- Interrupts ----

static int ohci_rh_resume(ohci_hcd *o, unsigned long *flags) __requires(o->lock);

static int ohci_irq(usb_hcd *hcd)
{
	ohci_hcd *o = hcd_to_ohci(hcd);
	unsigned long flags;
	u32 ints = ohci_readl(o, OHCI_INTRSTATUS);
	if (ints == ~0u) {
		hcd->state = HC_STATE_HALT;
		ohci_dbg(o, "device removed!\n");
		return IRQ_HANDLED;
	}
	// Only enabled sources count. With none left the interrupt belongs to another device on the
	// line, and IRQ_NONE says so.
	ints &= ohci_readl(o, OHCI_INTRENABLE);
	if (!ints)
		return IRQ_NONE;
	if (ints & OHCI_INTR_UE) {
		if (o->flags & OHCI_QUIRK_NEC) {
			ohci_err(o, "OHCI Unrecoverable Error, scheduling NEC chip restart\n");
			// This path returns without acknowledging the status bit, so the source is turned off
			// until the worker has run.
			ohci_writel(o, OHCI_INTR_UE, OHCI_INTRDISABLE);
			schedule_work(&o->nec_work);
		} else {
			ohci_err(o, "OHCI Unrecoverable Error, disabled\n");
			hcd->state = HC_STATE_HALT;
		}
		ohci_dump(o);
		// An enqueue may be turning a list on meanwhile.
		spin_lock_irqsave(&o->lock, flags);
		// Keeping only RWC turns every list off and puts HCFS to 0, the reset state.
		o->hc_control = ohci_readl(o, OHCI_CONTROL) & OHCI_CTRL_RWC;
		ohci_writel(o, o->hc_control, OHCI_CONTROL);
		spin_unlock_irqrestore(&o->lock, flags);
		return IRQ_HANDLED;
	}
	// Root-hub changes: the framework polls the ports until they settle;
	// the status poll turns the interrupt on again.
	if (ints & OHCI_INTR_RHSC) {
		spin_lock_irqsave(&o->lock, flags);
		o->next_state_change = jiffies + msecs_to_jiffies(300);
		spin_unlock_irqrestore(&o->lock, flags);
		// Acknowledged before the poll reads the ports, so a change that comes later raises the
		// status again. RD is cleared along with it because the branch below is then skipped.
		ohci_writel(o, OHCI_INTR_RHSC | OHCI_INTR_RD, OHCI_INTRSTATUS);
		ohci_writel(o, OHCI_INTR_RHSC, OHCI_INTRDISABLE);
		usb_hcd_poll_rh_status(hcd);
	} else if (ints & OHCI_INTR_RD) {
		ohci_writel(o, OHCI_INTR_RD, OHCI_INTRSTATUS);
		hcd->poll_rh = 1;
		// Looked at under the lock: the status poll may be stopping it.
		spin_lock_irqsave(&o->lock, flags);
		// After an automatic stop ohci_rh_resume does not sleep, so the handler can restart the
		// controller itself. Any other resume needs sleeps and is handed to the core.
		bool stopped = o->auto_stopped;
		if (stopped)
			(void)ohci_rh_resume(o, &flags);
		spin_unlock_irqrestore(&o->lock, flags);
		if (!stopped)
			usb_hcd_resume_root_hub(hcd);
	}
	if (ints & OHCI_INTR_WDH) {
		spin_lock_irqsave(&o->lock, flags);
		if (o->hcca->done_head)
			dl_done_list(o, &flags);
		else
			ints &= ~OHCI_INTR_WDH;	/* seen again when the head is written */
		spin_unlock_irqrestore(&o->lock, flags);
	}
	if ((o->flags & OHCI_QUIRK_ZFMICRO) && (ints & OHCI_INTR_SF)) {
		spin_lock_irqsave(&o->lock, flags);
		ohci_zf_check_sof(o, &flags);
		spin_unlock_irqrestore(&o->lock, flags);
	}
	spin_lock_irqsave(&o->lock, flags);
	if (o->ed_rm_list)
		finish_unlinks(o, (u16)(o->hcca->frame_no & 0xffff), &flags);
	// SF comes with every frame, once a millisecond, so it is turned off as soon as no removal and
	// no watched ED waits for it.
	if ((ints & OHCI_INTR_SF) && !o->ed_rm_list && !o->ed_to_check && HC_IS_RUNNING(hcd->state))
		ohci_writel(o, OHCI_INTR_SF, OHCI_INTRDISABLE);
	spin_unlock_irqrestore(&o->lock, flags);
	if (HC_IS_RUNNING(hcd->state)) {
		// Acknowledged after the done list was taken: the controller writes no new done head while
		// WDH is set, so the head could not change under dl_done_list. A WDH bit removed from ints
		// above stays pending.
		ohci_writel(o, ints, OHCI_INTRSTATUS);
		ohci_writel(o, OHCI_INTR_MIE, OHCI_INTRENABLE);
		(void)ohci_readl(o, OHCI_CONTROL);
	}
	return IRQ_HANDLED;
}

// ---- Stop, shutdown, restart ----

static void ohci_stop(usb_hcd *hcd)
{
	ohci_hcd *o = hcd_to_ohci(hcd);
	ohci_dump(o);
	if (o->flags & OHCI_QUIRK_NEC)
		(void)cancel_work_sync(&o->nec_work);
	// The interrupt is still wired up until free_irq below.
	{
		spin_guard_irqsave g(&o->lock);
		// Leaves the controller in reset with its lists off, so it no longer uses the memory freed
		// below.
		o->hc_control = ohci_readl(o, OHCI_CONTROL) & OHCI_CTRL_RWC;
		ohci_writel(o, o->hc_control, OHCI_CONTROL);
	}
	ohci_writel(o, OHCI_INTR_MIE, OHCI_INTRDISABLE);
	// The handler reads the HCCA and the lists, so it has to be gone before they are freed. The -1
	// marks the interrupt as released.
	if (hcd->irq >= 0) {
		free_irq((unsigned int)hcd->irq, hcd);
		hcd->irq = -1;
	}
	if (o->flags & OHCI_QUIRK_ZFMICRO)
		del_timer_sync(&o->unlink_watchdog);
	if ((o->flags & OHCI_QUIRK_AMD_ISO) && --amd_ohci_iso_count == 0) {
		if (amd_smbus_dev)
			pci_dev_put(amd_smbus_dev);
		if (amd_hb_dev)
			pci_dev_put(amd_hb_dev);
		amd_smbus_dev = amd_hb_dev = nullptr;
	}
	// The files' fill functions read the HCCA and the EDs, so the files go before that memory.
	ohci_remove_debug_files(o);
	if (o->td_pool)
		dma_pool_destroy(o->td_pool);
	if (o->ed_pool)
		dma_pool_destroy(o->ed_pool);
	o->td_pool = o->ed_pool = nullptr;
	if (o->hcca)
		dma_free_coherent(ohci_dev(o), sizeof(ohci_hcca), o->hcca, o->hcca_dma);
	// ohci_init takes a null pointer here as the sign that the HCCA and the pools must be
	// allocated.
	o->hcca = nullptr;
	o->hcca_dma = 0;
}

// After an unrecoverable error on a NEC part: every URB given back with
// -ESHUTDOWN, the schedule emptied, the controller started again.
static int ohci_restart(ohci_hcd *o)
{
	usb_hcd *hcd = o->hcd;
	unsigned long flags;
	spin_lock_irqsave(&o->lock, flags);
	hcd->state = HC_STATE_HALT;
	// Comes before the clearing below, while the tails and the periodic tree still lead to the
	// EDs.
	ohci_abort_schedule(o, &flags);
	memset(o->tree.load, 0, sizeof(o->tree.load));
	memset(o->tree.periodic, 0, sizeof(o->tree.periodic));
	// Zero ends a hardware list, so no periodic slot points at an old ED any more.
	for (int i = 0; i < NUM_INTS; i++)
		o->hcca->int_table[i] = 0;
	o->ed_rm_list = nullptr;
	o->ed_controltail = nullptr;
	o->ed_bulktail = nullptr;
	spin_unlock_irqrestore(&o->lock, flags);
	// Called after the lock is released, since ohci_run sleeps and takes the lock itself.
	int temp = ohci_run(o);
	if (temp < 0)
		ohci_err(o, "can't restart, %d\n", temp);
	else
		ohci_dbg(o, "restart complete\n");
	return temp;
}

static void ohci_quirk_nec_worker(work_item *work)
{
	ohci_hcd *o = container_of(work, ohci_hcd, nec_work);
	// The HCCA is still allocated, so ohci_init only repeats the firmware check and the interrupt
	// disable, then returns early.
	int status = ohci_init(o);
	if (status) {
		ohci_err(o, "Restarting NEC controller failed in %s, %d\n", "ohci_init", status);
		return;
	}
	status = ohci_restart(o);
	if (status)
		ohci_err(o, "Restarting NEC controller failed in %s, %d\n", "ohci_restart", status);
}

// The frame number has 16 bits: 0xffff is followed by 0. The HCCA must be allocated.
static int ohci_get_frame(usb_hcd *hcd) { return (int)(hcd_to_ohci(hcd)->hcca->frame_no & 0xffff); }

// ---- Root hub ----

static int ohci_rh_suspend(ohci_hcd *o, bool autostop, unsigned long *flags) __requires(o->lock);
static int ohci_rh_resume(ohci_hcd *o, unsigned long *flags) __requires(o->lock);

// Whether the framework keeps polling: not while the port-change interrupt
// will tell. An idle root hub that may wake the system stops the controller
// after a second without devices, and starts it again on the first change.
static bool ohci_rh_poll(ohci_hcd *o, bool changed, bool connected, bool rhsc_status, unsigned long *flags)
	__requires(o->lock)
{
	usb_hcd *hcd = o->hcd;
	// Read before the write below. The poll that turns RHSC on therefore still asks for another
	// one; the next finds it on, and polling can end.
	bool rhsc_enable = ohci_readl(o, OHCI_INTRENABLE) & OHCI_INTR_RHSC;
	switch (o->hc_control & OHCI_CTRL_HCFS) {
	case OHCI_USB_OPER:
		if (!rhsc_enable && !rhsc_status && !changed)
			ohci_writel(o, OHCI_INTR_RHSC, OHCI_INTRENABLE);
		if (!o->auto_stopped) {
			device *rh = &hcd->self.root_hub->dev;
			// With a device present, or without a wake-up to rely on, the controller keeps
			// running, and polling goes on only while RHSC was off.
			if (connected || !(rh->power.can_wakeup && rh->power.should_wakeup))
				return !rhsc_enable;
			// Here the flag starts the idle second while the controller still runs. After
			// ohci_rh_suspend the same flag tells the resume path that the controller stopped by
			// itself.
			o->auto_stopped = 1;
			o->next_state_change = jiffies + msecs_to_jiffies(1000);
			return true;
		}
		// A change or a device during the idle second cancels the stop. Otherwise the controller
		// stops once the deadline has passed, no ED is being removed and every list is off.
		if (changed || connected) {
			o->auto_stopped = 0;
			o->next_state_change = jiffies + msecs_to_jiffies(300);
		} else if (time_after_eq(jiffies, o->next_state_change) && !o->ed_rm_list &&
			   !(o->hc_control & OHCI_SCHED_ENABLES)) {
			(void)ohci_rh_suspend(o, true, flags);
			return !rhsc_enable;
		}
		return true;
	case OHCI_USB_SUSPEND:
	case OHCI_USB_RESUME:
		if (changed) {
			if (o->auto_stopped)
				(void)ohci_rh_resume(o, flags);
			else
				usb_hcd_resume_root_hub(hcd);
			return true;
		}
		// The bus was suspended on request and may not wake by itself, so there is no change to
		// wait for.
		if (!o->auto_stopped && !hcd->self.root_hub->do_remote_wakeup)
			return false;
		if (rhsc_enable)
			return false;
		// The change status did not clear, so enabling RHSC would interrupt at once; polling goes
		// on instead.
		if (rhsc_status)
			return true;
		ohci_writel(o, OHCI_INTR_RHSC, OHCI_INTRENABLE);
		return false;
	default:
		return true;
	}
}

static int ohci_hub_status_data(usb_hcd *hcd, char *buf)
{
	ohci_hcd *o = hcd_to_ohci(hcd);
	unsigned long flags;
	bool changed = false, connected = false;
	// Bit 0 is the hub itself and port n has bit n, so 7 ports fit in one byte and 8 need two.
	int len = o->num_ports > 7 ? 2 : 1;
	memset(buf, 0, (size_t)len);
	spin_lock_irqsave(&o->lock, flags);
	// Without register access the result is 0, no change, and poll_rh keeps its value.
	if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags))
		goto done;
	// A bogus port count (AMD-756) gives no bitmap this time.
	if ((o->flags & OHCI_QUIRK_AMD756) && (roothub_a(o) & RH_A_NDP) > 15) {
		ohci_warn(o, "bogus NDP, rereads as NDP=%d\n", ohci_readl(o, OHCI_RH_A) & RH_A_NDP);
		goto done;
	}
	if (ohci_readl(o, OHCI_RH_STATUS) & (RH_HS_LPSC | RH_HS_OCIC)) {
		buf[0] = 1;	/* the hub's own change */
		changed = true;
	}
	{
		// A change that stays set after the clear keeps RHSC off below.
		ohci_writel(o, OHCI_INTR_RHSC, OHCI_INTRSTATUS);
		bool rhsc_status = ohci_readl(o, OHCI_INTRSTATUS) & OHCI_INTR_RHSC;
		for (unsigned int i = 0; i < o->num_ports; i++) {
			u32 st = roothub_portstatus(o, i);
			if (st & RH_PS_CCS)
				connected = true;
			if (st & RH_PS_CHANGES) {
				// Index i is port i + 1: index 7 sets bit 0 of buf[1].
				buf[(i + 1) / 8] |= (char)(1 << ((i + 1) % 8));
				changed = true;
			}
		}
		hcd->poll_rh = ohci_rh_poll(o, changed, connected, rhsc_status, &flags);
	}
done:
	spin_unlock_irqrestore(&o->lock, flags);
	return changed ? len : 0;
}

// A root-port reset from 10 ms pulses until the frame counter has moved
// 10 frames (at most two pulses); the hub driver polls for its end.
static int root_port_reset(ohci_hcd *o, unsigned int port)
{
	unsigned int reg = OHCI_RH_PORT(port);
	// Both the sum and the later comparison work modulo 65536. Starting at frame 0xfffa,
	// reset_done is 0x0004: at 0xfffe the signed difference is -6 and another pulse follows, at
	// 0x0005 it is 1 and the reset is done.
	u16 reset_done = (u16)(ohci_readl(o, OHCI_FMNUMBER) + 10);
	for (int pulses = 2; pulses > 0; pulses--) {
		u32 temp = 0;
		int limit;
		// Waits up to 20 * 500 us, 10 ms, for a pulse still running to end. limit reaches 0 only
		// if it never did.
		for (limit = 20; limit > 0; limit--) {
			temp = ohci_readl(o, reg);
			if (temp == ~0u)
				return -ESHUTDOWN;
			if (!(temp & RH_PS_PRS))
				break;
			udelay(500);
		}
		if (!limit) {
			ohci_dbg(o, "port[%d] reset timeout, stat %08x\n", port, temp);
			return 0;
		}
		// The device is gone, which is no error here; the hub driver finds out from the port
		// status.
		if (!(temp & RH_PS_CCS))
			return 0;
		// The end of the previous pulse is acknowledged, so a PRSC seen after the return belongs
		// to the last one.
		if (temp & RH_PS_PRSC)
			ohci_writel(o, RH_PS_PRSC, reg);
		ohci_writel(o, RH_PS_PRS, reg);
		msleep(10);
		u16 now = (u16)ohci_readl(o, OHCI_FMNUMBER);
		if ((s16)(now - reset_done) >= 0)
			break;
	}
	return 0;
}

static void port_status_line(ohci_hcd *o, unsigned int port, u32 v)
{
	ohci_dbg(o, "%s roothub.portstatus [%d] = 0x%08x%s%s%s%s%s%s%s%s%s%s%s%s\n", "GetStatus", port, v,
		 (v & RH_PS_PRSC) ? " PRSC" : "", (v & RH_PS_OCIC) ? " OCIC" : "", (v & RH_PS_PSSC) ? " PSSC" : "",
		 (v & RH_PS_PESC) ? " PESC" : "", (v & RH_PS_CSC) ? " CSC" : "", (v & RH_PS_LSDA) ? " LSDA" : "",
		 (v & RH_PS_PPS) ? " PPS" : "", (v & RH_PS_PRS) ? " PRS" : "", (v & RH_PS_POCI) ? " POCI" : "",
		 (v & RH_PS_PSS) ? " PSS" : "", (v & RH_PS_PES) ? " PES" : "", (v & RH_PS_CCS) ? " CCS" : "");
}

static int ohci_hub_control(usb_hcd *hcd, u16 typeReq, u16 wValue, u16 wIndex, char *buf, u16)
{
	ohci_hcd *o = hcd_to_ohci(hcd);
	if (!test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags))
		return -ESHUTDOWN;
	bool port_request = typeReq == ClearPortFeature || typeReq == SetPortFeature || typeReq == GetPortStatus;
	if (port_request && (!wIndex || wIndex > o->num_ports))
		return -EPIPE;
	// Requests number ports from 1, the registers from 0. For a hub request with wIndex 0 this
	// wraps, but those cases do not use port.
	unsigned int port = wIndex - 1u;
	switch (typeReq) {
	case ClearHubFeature:
		if (wValue == C_HUB_OVER_CURRENT)
			ohci_writel(o, RH_HS_OCIC, OHCI_RH_STATUS);
		else if (wValue != C_HUB_LOCAL_POWER)
			return -EPIPE;
		return 0;
	case SetHubFeature:
		// Accepted without touching the hardware.
		return wValue == C_HUB_LOCAL_POWER || wValue == C_HUB_OVER_CURRENT ? 0 : -EPIPE;
	case GetHubStatus: {
		// Masks bits 15 and 31, DRWE and CRWE, which have no place in a USB hub status. The
		// remaining bits already have the layout of that status.
		u32 st = ohci_readl(o, OHCI_RH_STATUS) & 0x7fff7fff;
		memcpy(buf, &st, 4);
		return 0;
	}
	case GetHubDescriptor:
		ohci_hub_descriptor(roothub_a(o), ohci_readl(o, OHCI_RH_B), o->num_ports, (u8 *)buf);
		return 0;
	case GetPortStatus: {
		u32 st = roothub_portstatus(o, port);
		// The upper half holds the change bits; a status without any is not logged.
		if (st & 0xffff0000u)
			port_status_line(o, port, st);
		memcpy(buf, &st, 4);
		return 0;
	}
	case SetPortFeature:
		switch (wValue) {
		case USB_PORT_FEAT_SUSPEND:
			ohci_writel(o, RH_PS_PSS, OHCI_RH_PORT(port));
			return 0;
		case USB_PORT_FEAT_POWER:
			ohci_writel(o, RH_PS_PPS, OHCI_RH_PORT(port));
			return 0;
		case USB_PORT_FEAT_RESET:
			return root_port_reset(o, port);
		default:
			return -EPIPE;
		}
	case ClearPortFeature: {
		u32 bit;
		switch (wValue) {
		case USB_PORT_FEAT_ENABLE:
			// The port register gives some bits another meaning on a write: a 1 to CCS disables
			// the port, to POCI resumes it and to LSDA cuts its power. The change bits in the
			// cases below are cleared by writing 1 to them.
			bit = RH_PS_CCS;
			break;
		case USB_PORT_FEAT_SUSPEND:
			bit = RH_PS_POCI;
			break;
		case USB_PORT_FEAT_POWER:
			bit = RH_PS_LSDA;
			break;
		case USB_PORT_FEAT_C_CONNECTION:
			bit = RH_PS_CSC;
			break;
		case USB_PORT_FEAT_C_ENABLE:
			bit = RH_PS_PESC;
			break;
		case USB_PORT_FEAT_C_SUSPEND:
			bit = RH_PS_PSSC;
			break;
		case USB_PORT_FEAT_C_OVER_CURRENT:
			bit = RH_PS_OCIC;
			break;
		case USB_PORT_FEAT_C_RESET:
			bit = RH_PS_PRSC;
			break;
		default:
			return -EPIPE;
		}
		ohci_writel(o, bit, OHCI_RH_PORT(port));
		return 0;
	}
	default:
		return -EPIPE;
	}
}

// The first ED of the control or bulk list that ends at tail.
static ohci_ed *find_head(ohci_ed *ed)
{
	// ed must not be null; the callers test the tail first.
	while (ed->ed_prev)
		ed = ed->ed_prev;
	return ed;
}

// Stops the schedules, retires what finished, and puts the controller in
// its suspend state. An automatic stop keeps wake-up armed for the next
// port change and never drops the lock; a real suspend drops it for one
// sleep while the schedules drain.
static int ohci_rh_suspend(ohci_hcd *o, bool autostop, unsigned long *flags) __requires(o->lock)
{
	usb_device *rh = o->hcd->self.root_hub;
	o->hc_control = ohci_readl(o, OHCI_CONTROL);
	switch (o->hc_control & OHCI_CTRL_HCFS) {
	case OHCI_USB_RESUME:
		ohci_dbg(o, "resume/suspend?\n");
		// A controller caught in resume is put in reset and then handled like one found there: it
		// has no state worth suspending, so the caller gets -EBUSY.
		o->hc_control = (o->hc_control & ~OHCI_CTRL_HCFS) | OHCI_USB_RESET;
		ohci_writel(o, o->hc_control, OHCI_CONTROL);
		(void)ohci_readl(o, OHCI_CONTROL);
		[[fallthrough]];
	case OHCI_USB_RESET:
		ohci_dbg(o, "needs reinit!\n");
		return -EBUSY;
	case OHCI_USB_SUSPEND:
		// Stopped by itself: now suspended for real.
		if (!o->auto_stopped) {
			ohci_dbg(o, "already suspended\n");
			return 0;
		}
		break;
	default:
		break;
	}
	ohci_dbg(o, "%s root hub\n", autostop ? "auto-stop" : "suspend");
	if (!autostop && (o->hc_control & OHCI_SCHED_ENABLES)) {
		o->hc_control &= ~OHCI_SCHED_ENABLES;
		ohci_writel(o, o->hc_control, OHCI_CONTROL);
		o->hc_control = ohci_readl(o, OHCI_CONTROL);
		ohci_writel(o, OHCI_INTR_SF, OHCI_INTRSTATUS);
		ohci_dbg(o, "stopping schedules ...\n");
		// Cleared before the lock is dropped, so an interrupt during the sleep does not take this
		// for an automatic stop.
		o->auto_stopped = 0;
		spin_unlock_irqrestore(&o->lock, *flags);
		msleep(8);
		spin_lock_irqsave(&o->lock, *flags);
	}
	// With the schedules stopped, finished TDs are retired first and the pending removals after
	// them.
	if (o->hcca->done_head)
		dl_done_list(o, flags);
	finish_unlinks(o, (u16)(o->hcca->frame_no & 0xffff), flags);
	if (autostop || (rh && rh->do_remote_wakeup)) {
		o->hc_control |= OHCI_CTRL_RWE;
	} else {
		// Without remote wake-up no port event may interrupt while the bus is suspended.
		ohci_writel(o, OHCI_INTR_RHSC | OHCI_INTR_RD, OHCI_INTRDISABLE);
		o->hc_control &= ~OHCI_CTRL_RWE;
	}
	o->hc_control = (o->hc_control & ~OHCI_CTRL_HCFS) | OHCI_USB_SUSPEND;
	ohci_writel(o, o->hc_control, OHCI_CONTROL);
	(void)ohci_readl(o, OHCI_CONTROL);
	if (!autostop) {
		// ohci_bus_resume compares against this time and sleeps 5 ms when it is called earlier.
		o->next_state_change = jiffies + msecs_to_jiffies(5);
		o->auto_stopped = 0;
	}
	return 0;
}

// Sleeps with the lock dropped, unless the controller stopped by itself:
// then the caller may be the interrupt handler or the status poll.
static void ohci_rh_sleep(ohci_hcd *o, bool autostopped, unsigned int ms, unsigned long *flags) __requires(o->lock)
{
	if (autostopped)
		return;
	spin_unlock_irqrestore(&o->lock, *flags);
	msleep(ms);
	spin_lock_irqsave(&o->lock, *flags);
}

// Resume signalling, then the controller made operational again with its
// lists where they were. A controller that lost its state is built again
// and the hub driver told its devices are gone.
static int ohci_rh_resume(ohci_hcd *o, unsigned long *flags) __requires(o->lock)
{
	usb_hcd *hcd = o->hcd;
	bool autostopped = o->auto_stopped;
	int status = 0;
	o->auto_stopped = 0;
	o->hc_control = ohci_readl(o, OHCI_CONTROL);
	// The controller is in the firmware's hands or already runs its lists. Normally that means
	// there is nothing to resume; ohci_pci_resume sets HC_STATE_RESUMING first, and then the same
	// bits lead to a rebuild.
	if (o->hc_control & (OHCI_CTRL_IR | OHCI_SCHED_ENABLES)) {
		if (hcd->state != HC_STATE_RESUMING) {
			ohci_dbg(o, "duplicate resume\n");
			return 0;
		}
		ohci_dbg(o, "BIOS/SMM active, control %03x\n", o->hc_control);
		status = -EBUSY;
	} else {
		switch (o->hc_control & OHCI_CTRL_HCFS) {
		case OHCI_USB_SUSPEND:
			o->hc_control &= ~(OHCI_CTRL_HCFS | OHCI_SCHED_ENABLES);
			o->hc_control |= OHCI_USB_RESUME;
			ohci_writel(o, o->hc_control, OHCI_CONTROL);
			(void)ohci_readl(o, OHCI_CONTROL);
			ohci_dbg(o, "%s root hub\n", autostopped ? "auto-start" : "resume");
			break;
		case OHCI_USB_RESUME:
			ohci_dbg(o, "%swakeup root hub\n", autostopped ? "auto-" : "");
			break;
		case OHCI_USB_OPER:
			ohci_dbg(o, "snapshot resume? reinit\n");
			status = -EBUSY;
			break;
		default:
			ohci_dbg(o, "lost power\n");
			status = -EBUSY;
			break;
		}
	}
	if (status == -EBUSY) {
		// The rebuild below sleeps, which the callers of an automatic restart cannot do.
		if (autostopped)
			return -EBUSY;
		spin_unlock_irqrestore(&o->lock, *flags);
		// Runs with the lock dropped, as ohci_init sleeps and ohci_restart takes the lock itself.
		status = ohci_init(o);
		if (!status)
			status = ohci_restart(o);
		usb_root_hub_lost_power(hcd->self.root_hub);
		spin_lock_irqsave(&o->lock, *flags);
		return status;
	}
	if (!autostopped) {
		// USB asks for at least 20 ms of resume signalling. The lock was dropped meanwhile, so the
		// state is read again afterwards.
		ohci_rh_sleep(o, false, 33, flags);
		if ((ohci_readl(o, OHCI_CONTROL) & OHCI_CTRL_HCFS) != OHCI_USB_RESUME) {
			ohci_err(o, "controller won't resume\n");
			return -EBUSY;
		}
		// After a real suspend the registers are set up anew, with empty lists until the heads are
		// written further down. An automatic stop skips this.
		ohci_writel(o, 0, OHCI_ED_CONTROLHEAD);
		ohci_writel(o, 0, OHCI_ED_CONTROLCURRENT_REG);
		ohci_writel(o, 0, OHCI_ED_BULKHEAD);
		ohci_writel(o, 0, OHCI_ED_BULKCURRENT_REG);
		ohci_writel(o, 0, OHCI_ED_PERIODCURRENT);
		ohci_writel(o, (u32)o->hcca_dma, OHCI_HCCA);
		ohci_write_fminterval(o);
	}
	// Pending removals are finished from the SF interrupt, so it is enabled only when there are
	// some.
	ohci_writel(o, OHCI_INTR_INIT | (o->ed_rm_list ? OHCI_INTR_SF : 0), OHCI_INTRENABLE);
	// Operational with every list off; the next control write brings back RWC and CBSR from the
	// software copy.
	ohci_writel(o, OHCI_USB_OPER, OHCI_CONTROL);
	(void)ohci_readl(o, OHCI_CONTROL);
	ohci_rh_sleep(o, autostopped, 3, flags);
	o->hc_control = (o->hc_control & OHCI_CTRL_RWC) | OHCI_USB_OPER | OHCI_CTRL_CBSR;
	ohci_writel(o, o->hc_control, OHCI_CONTROL);
	(void)ohci_readl(o, OHCI_CONTROL);
	ohci_rh_sleep(o, autostopped, 10, flags);
	o->next_state_change = jiffies + msecs_to_jiffies(300);
	// The lists where they were, unless removals are still pending: those
	// restart them when they finish.
	if (o->ed_rm_list)
		return 0;
	// Collected first, so that one control write turns on every list that has work.
	u32 enables = 0, command = 0;
	if (o->ed_controltail) {
		ohci_writel(o, (u32)find_head(o->ed_controltail)->dma, OHCI_ED_CONTROLHEAD);
		enables |= OHCI_CTRL_CLE;
		// The filled bit tells the controller that the list has work; without it an enabled list
		// is not processed.
		command |= OHCI_CLF;
	}
	if (o->ed_bulktail) {
		ohci_writel(o, (u32)find_head(o->ed_bulktail)->dma, OHCI_ED_BULKHEAD);
		enables |= OHCI_CTRL_BLE;
		command |= OHCI_BLF;
	}
	usb_bus *bus = hcd_to_bus(hcd);
	// Reserved interrupt or isochronous bandwidth means the periodic tree is in use.
	if (bus->bandwidth_int_reqs || bus->bandwidth_isoc_reqs)
		enables |= OHCI_CTRL_PLE | OHCI_CTRL_IE;
	if (enables) {
		ohci_dbg(o, "restarting schedules ... %08x\n", enables);
		o->hc_control |= enables;
		ohci_writel(o, o->hc_control, OHCI_CONTROL);
		if (command)
			ohci_writel(o, command, OHCI_CMDSTATUS);
		(void)ohci_readl(o, OHCI_CONTROL);
	}
	return 0;
}

static int ohci_bus_suspend(usb_hcd *hcd)
{
	ohci_hcd *o = hcd_to_ohci(hcd);
	unsigned long flags;
	spin_lock_irqsave(&o->lock, flags);
	int rc = -ESHUTDOWN;
	if (test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags))
		rc = ohci_rh_suspend(o, false, &flags);
	// Set only on success: ohci_pci_suspend accepts no other state.
	if (!rc)
		hcd->state = HC_STATE_SUSPENDED;
	spin_unlock_irqrestore(&o->lock, flags);
	return rc;
}

static int ohci_bus_resume(usb_hcd *hcd)
{
	ohci_hcd *o = hcd_to_ohci(hcd);
	unsigned long flags;
	spin_lock_irqsave(&o->lock, flags);
	// Read under the lock, which is then released, because the wait for the 5 ms set by
	// ohci_rh_suspend sleeps.
	bool early = time_before(jiffies, o->next_state_change);
	spin_unlock_irqrestore(&o->lock, flags);
	if (early)
		msleep(5);
	spin_lock_irqsave(&o->lock, flags);
	int rc = -ESHUTDOWN;
	if (test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags))
		rc = ohci_rh_resume(o, &flags);
	if (!rc) {
		hcd->state = HC_STATE_RUNNING;
	}
	spin_unlock_irqrestore(&o->lock, flags);
	// Picks up port changes from the time of the suspend. Called unlocked, as ohci_hub_status_data
	// takes the lock.
	if (!rc)
		usb_hcd_poll_rh_status(hcd);
	return rc;
}

// ---- PCI power ----

// Only a suspended bus may lose its function's power.
static int ohci_pci_suspend(usb_hcd *hcd)
{
	ohci_hcd *o = hcd_to_ohci(hcd);
	unsigned long flags;
	int rc = -EINVAL;
	spin_lock_irqsave(&o->lock, flags);
	if (hcd->state == HC_STATE_SUSPENDED) {
		ohci_writel(o, OHCI_INTR_MIE, OHCI_INTRDISABLE);
		(void)ohci_readl(o, OHCI_INTRDISABLE);
		// Cleared under the lock, so a status poll or a register dump that holds it finishes
		// first, and later ones see no access.
		clear_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags);
		rc = 0;
	}
	spin_unlock_irqrestore(&o->lock, flags);
	return rc;
}

// A controller that kept its suspended state only needs its ports powered
// again; one that was reset, taken back by the firmware or left running is
// rebuilt and left suspended for the bus resume.
static int ohci_pci_resume(usb_hcd *hcd, bool hibernated)
{
	ohci_hcd *o = hcd_to_ohci(hcd);
	set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags);
	// Forces the rebuild below: 0x6c0, suspended with RWE and RWC, becomes 0x200, whose HCFS field
	// reads as reset.
	if (hibernated)
		ohci_writel(o, ohci_readl(o, OHCI_CONTROL) & OHCI_CTRL_RWC, OHCI_CONTROL);
	u32 control = ohci_control_unshared(o) = ohci_readl(o, OHCI_CONTROL);
	u32 hcfs = control & OHCI_CTRL_HCFS;
	if ((control & (OHCI_CTRL_IR | OHCI_SCHED_ENABLES)) || hcfs == OHCI_USB_RESET || hcfs == OHCI_USB_OPER) {
		unsigned long flags;
		spin_lock_irqsave(&o->lock, flags);
		// Without this state ohci_rh_resume would take a controller with lists on for a duplicate
		// resume and leave it as it is.
		hcd->state = HC_STATE_RESUMING;
		(void)ohci_rh_resume(o, &flags);
		// The resume left the controller operational, so it is suspended again to match what the
		// later bus resume expects.
		hcd->state = HC_STATE_QUIESCING;
		(void)ohci_rh_suspend(o, false, &flags);
		hcd->state = HC_STATE_SUSPENDED;
		spin_unlock_irqrestore(&o->lock, flags);
	} else {
		ohci_dbg(o, "powerup ports\n");
		for (unsigned int i = 0; i < o->num_ports; i++)
			ohci_writel(o, RH_PS_PPS, OHCI_RH_PORT(i));
		// ohci_pci_suspend turned this master enable off; the individual sources kept their
		// setting.
		ohci_writel(o, OHCI_INTR_MIE, OHCI_INTRENABLE);
		(void)ohci_readl(o, OHCI_INTRENABLE);
		msleep(20);
	}
	return 0;
}

static void ohci_shutdown(usb_hcd *hcd)
{
	ohci_hcd *o = hcd_to_ohci(hcd);
	ohci_writel(o, OHCI_INTR_MIE, OHCI_INTRDISABLE);
	// Reset, or on the NVIDIA parts keep the state with every list off.
	u32 &control = ohci_control_unshared(o);
	control = ohci_readl(o, OHCI_CONTROL);
	// Without HCFS in the mask the field becomes 0, the reset state. With the quirk it keeps its
	// value and only the other bits go.
	control &= (o->flags & OHCI_QUIRK_SHUTDOWN) ? (OHCI_CTRL_RWC | OHCI_CTRL_HCFS) : OHCI_CTRL_RWC;
	ohci_writel(o, control, OHCI_CONTROL);
	(void)ohci_readl(o, OHCI_CONTROL);
}

// The table the USB core drives the controller through. hcd_priv_size has to cover ohci_hcd,
// because hcd_to_ohci expects that structure in the private area.
static const hc_driver ohci_pci_hc_driver = {
	.description = "ohci_hcd",
	.product_desc = "OHCI Host Controller",
	.hcd_priv_size = sizeof(ohci_hcd),
	.irq = ohci_irq,
	.flags = HCD_MEMORY | HCD_USB11,
	.reset = ohci_pci_reset,
	.start = ohci_pci_start,
	.pci_suspend = ohci_pci_suspend,
	.pci_resume = ohci_pci_resume,
	.stop = ohci_stop,
	.shutdown = ohci_shutdown,
	.get_frame_number = ohci_get_frame,
	.urb_enqueue = ohci_urb_enqueue,
	.urb_dequeue = ohci_urb_dequeue,
	.endpoint_disable = ohci_endpoint_disable,
	.endpoint_reset = nullptr,
	.hub_status_data = ohci_hub_status_data,
	.hub_control = ohci_hub_control,
	.bus_suspend = ohci_bus_suspend,
	.bus_resume = ohci_bus_resume,
	.start_port_reset = nullptr,
	.relinquish_port = nullptr,
	.port_handed_over = nullptr,
};

// Matches by class and not by vendor: 0x0c0310 is a serial bus controller, USB, with the OHCI
// interface. The mask compares all 24 bits, so UHCI or EHCI functions do not match.
static const pci_device_id ohci_pci_ids[] = {
	{.vendor = PCI_ANY_ID, .device = PCI_ANY_ID, .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID,
	 .class_ = 0x0c0310, .class_mask = 0xffffff, .driver_data = (unsigned long)&ohci_pci_hc_driver},
	{},
};

static pci_driver ohci_pci_driver = {
	.name = "ohci_hcd",
	.id_table = ohci_pci_ids,
	.probe = usb_hcd_pci_probe,
	.remove = usb_hcd_pci_remove,
	.shutdown = usb_hcd_pci_shutdown,
};

static int __init ohci_hcd_mod_init(void)
{
	if (usb_disabled())
		return -ENODEV;
	printk(KERN_INFO "%s: USB 1.1 'Open' Host Controller (OHCI) Driver\n", "ohci_hcd");
	printk(KERN_DEBUG "%s: block sizes: ed %zd td %zd\n", "ohci_hcd", sizeof(ohci_ed), sizeof(ohci_td));
	// Set before the registration, since controllers may be probed inside pci_register_driver, and
	// cleared below when either step fails.
	set_bit(1, &usb_hcds_loaded);
	int retval = ohci_debug_init();
	// The debug directory comes first because the probe path creates files in it. Failing to make
	// it ends the load, and a failed registration removes it again.
	if (!retval) {
		retval = pci_register_driver(&ohci_pci_driver);
		if (retval < 0)
			ohci_debug_exit();
	}
	if (retval < 0)
		clear_bit(1, &usb_hcds_loaded);
	return retval;
}
device_initcall(ohci_hcd_mod_init);
