// Early take-over of USB host controllers from the firmware: before any
// driver binds, every controller is claimed from the firmware, stopped and
// left with its interrupts (and system-management interrupts) off.
#include "asm/io.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/io.h"
#include "vorix/ioport.h"
#include "vorix/pci.h"
#include "vorix/pci_regs.h"
#include "vorix/printk.h"
#include "vorix/timer.h"

// All four codes share 0x0c03 in their upper bytes and differ only in the low one (0x00, 0x10,
// 0x20, 0x30), so quirk_usb_early_handoff has to compare all 24 bits to pick the right take-over.
#define CLASS_UHCI 0x0c0300
#define CLASS_OHCI 0x0c0310
#define CLASS_EHCI 0x0c0320
#define CLASS_XHCI 0x0c0330

// UHCI legacy support and registers.
#define UHCI_USBLEGSUP 0xc0
#define UHCI_USBLEGSUP_RWC 0x8f00
#define UHCI_USBLEGSUP_RO 0x5040
#define UHCI_USBCMD 0
#define UHCI_USBINTR 4
#define UHCI_USBCMD_RUN 0x0001
#define UHCI_USBCMD_HCRESET 0x0002
#define UHCI_USBCMD_EGSM 0x0008
#define UHCI_USBCMD_CONFIGURE 0x0040
#define UHCI_USBINTR_RESUME 0x0002

#define OHCI_CONTROL 0x04
#define OHCI_CMDSTATUS 0x08
#define OHCI_INTRSTATUS 0x0c
#define OHCI_INTRENABLE 0x10
#define OHCI_INTRDISABLE 0x14
#define OHCI_FMINTERVAL 0x34
#define OHCI_HCR (1 << 0)
#define OHCI_OCR (1 << 3)
#define OHCI_CTRL_IR (1 << 8)
#define OHCI_CTRL_RWC (1 << 9)
#define OHCI_INTR_OC (1u << 30)

#define EHCI_HCC_PARAMS 0x08
#define EHCI_USBCMD 0
#define EHCI_USBCMD_RUN (1 << 0)
#define EHCI_USBSTS 4
#define EHCI_USBSTS_HALTED (1 << 12)
#define EHCI_USBINTR 8
#define EHCI_CONFIGURED_FLAG 0x40
#define EHCI_USBLEGSUP_BIOS (1 << 16)
#define EHCI_USBLEGSUP_OS (1 << 24)
#define EHCI_USBLEGCTLSTS 4

#define XHCI_HCC_PARAMS 0x10
#define XHCI_EXT_CAPS_LEGACY 1
#define XHCI_HC_BIOS_OWNED (1 << 16)
#define XHCI_HC_OS_OWNED (1 << 24)
#define XHCI_LEGACY_CONTROL_OFFSET 0x04
#define XHCI_LEGACY_DISABLE_SMI 0x000e1fe6u
#define XHCI_CMD_RUN (1 << 0)
#define XHCI_STS_HALT (1 << 0)
#define XHCI_STS_CNR (1 << 11)

// base is an I/O port number, hence the u16 casts. The zero writes to the interrupt and command
// registers follow even when HCRESET is still set after 5 µs, so a slow reset costs a warning and
// not the rest of the sequence.
extern "C" void uhci_reset_hc(pci_dev *pdev, unsigned long base)
{
	// Legacy support and SMIs off, every write-1-to-clear bit cleared.
	pci_write_config_word(pdev, UHCI_USBLEGSUP, UHCI_USBLEGSUP_RWC);
	outw(UHCI_USBCMD_HCRESET, (u16)(base + UHCI_USBCMD));
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	udelay(5);
	if (inw((u16)(base + UHCI_USBCMD)) & UHCI_USBCMD_HCRESET)
		printk(KERN_WARNING "pci %s: HCRESET not completed yet!\n", pci_name(pdev));
	outw(0, (u16)(base + UHCI_USBINTR));
	outw(0, (u16)(base + UHCI_USBCMD));
}
EXPORT_SYMBOL(uhci_reset_hc);

// Returns 1 after a reset and 0 when the controller was already quiet and was left as found. The
// checks run from config space to command to interrupt enables, and the first one that fails goes
// straight to the reset.
extern "C" int uhci_check_and_reset_hc(pci_dev *pdev, unsigned long base)
{
	u16 legsup;
	pci_read_config_word(pdev, UHCI_USBLEGSUP, &legsup);
	// The two masks together cover 0xdf40, so any bit of 0x20bf that is set means legacy support
	// is still in use. A value of 0x2000 forces the reset, while 0x8f00 does not.
	if (legsup & ~(UHCI_USBLEGSUP_RO | UHCI_USBLEGSUP_RWC)) {
		printk(KERN_DEBUG "pci %s: %s: legsup = 0x%04x\n", pci_name(pdev), "uhci_check_and_reset_hc", legsup);
		goto reset_needed;
	}
	{
		u16 cmd = inw((u16)(base + UHCI_USBCMD));
		// A controller is left alone only if it is stopped with both CONFIGURE and EGSM set:
		// 0x0048 passes, while 0x0049 (running) and 0x0040 (EGSM clear) lead to the reset.
		if ((cmd & UHCI_USBCMD_RUN) || !(cmd & UHCI_USBCMD_CONFIGURE) || !(cmd & UHCI_USBCMD_EGSM)) {
			printk(KERN_DEBUG "pci %s: %s: cmd = 0x%04x\n", pci_name(pdev), "uhci_check_and_reset_hc", cmd);
			goto reset_needed;
		}
		u16 intr = inw((u16)(base + UHCI_USBINTR));
		if (intr & ~UHCI_USBINTR_RESUME) {
			printk(KERN_DEBUG "pci %s: %s: intr = 0x%04x\n", pci_name(pdev), "uhci_check_and_reset_hc", intr);
			goto reset_needed;
		}
	}
	return 0;
reset_needed:
	printk(KERN_DEBUG "pci %s: Performing full reset\n", pci_name(pdev));
	uhci_reset_hc(pdev, base);
	return 1;
}
EXPORT_SYMBOL(uhci_check_and_reset_hc);

// A config read that fails counts as decoding being off; the && then keeps cmd, which may not have
// been filled in, from being tested.
static bool io_type_enabled(pci_dev *pdev, u16 mask)
{
	u16 cmd;
	return !pci_read_config_word(pdev, PCI_COMMAND, &cmd) && (cmd & mask);
}

static void quirk_usb_handoff_uhci(pci_dev *pdev)
{
	if (!io_type_enabled(pdev, PCI_COMMAND_IO))
		return;
	for (int i = 0; i < 6; i++)
		if (pci_resource_flags(pdev, i) & IORESOURCE_IO) {
			unsigned long base = (unsigned long)pci_resource_start(pdev, i);
			if (base)
				(void)uhci_check_and_reset_hc(pdev, base);
			// The first I/O region decides: the search ends here even when its base was 0.
			return;
		}
}

// Gives nullptr unless BAR 0 has an address and memory decoding is on. A caller that gets a
// mapping owns it and must iounmap it on its way out.
static u8 *map_bar0(pci_dev *pdev)
{
	if (!pci_resource_start(pdev, 0) || !io_type_enabled(pdev, PCI_COMMAND_MEMORY))
		return nullptr;
	return (u8 *)ioremap_nocache(pci_resource_start(pdev, 0), (unsigned long)pci_resource_len(pdev, 0));
}

static void quirk_usb_handoff_ohci(pci_dev *pdev)
{
	u8 *base = map_bar0(pdev);
	if (!base)
		return;
	u32 control = readl(base + OHCI_CONTROL);
	// The IR bit says that the firmware's system-management code holds the controller. Writing OCR
	// asks for the change of owner, and the loop allows 50 sleeps of 10 ms for IR to drop. On a
	// timeout the code warns and carries on with the take-over.
	if (control & OHCI_CTRL_IR) {
		writel(OHCI_INTR_OC, base + OHCI_INTRENABLE);
		writel(OHCI_OCR, base + OHCI_CMDSTATUS);
		for (int wait = 500; wait > 0 && (readl(base + OHCI_CONTROL) & OHCI_CTRL_IR); wait -= 10)
			msleep(10);
		if (readl(base + OHCI_CONTROL) & OHCI_CTRL_IR)
			printk(KERN_WARNING "pci %s: OHCI: BIOS handoff failed (BIOS bug?) %08x\n", pci_name(pdev),
			       readl(base + OHCI_CONTROL));
	}
	// Reset state, keeping the wake-up wiring.
	writel(control & OHCI_CTRL_RWC, base + OHCI_CONTROL);
	(void)readl(base + OHCI_CONTROL);
	// Controllers of this vendor ID also get a full HCR reset. The frame interval is read
	// beforehand and written back afterwards, because the reset puts that register back to its
	// default. The wait for HCR is bounded at 30 polls, 1 µs apart.
	if (pdev->vendor == 0x10de) {
		msleep(50);
		u32 fminterval = readl(base + OHCI_FMINTERVAL);
		writel(OHCI_HCR, base + OHCI_CMDSTATUS);
		for (int cnt = 30; cnt > 0 && (readl(base + OHCI_CMDSTATUS) & OHCI_HCR); cnt--)
			udelay(1);
		writel(fminterval, base + OHCI_FMINTERVAL);
	}
	// Sources are masked before their status bits are acknowledged; in the other order an enabled
	// source could raise a new interrupt between the two writes.
	writel(~0u, base + OHCI_INTRDISABLE);
	writel(~0u, base + OHCI_INTRSTATUS);
	iounmap(base);
}

static void quirk_usb_disable_ehci(pci_dev *pdev)
{
	u8 *base = map_bar0(pdev);
	if (!base)
		return;
	// The first capability byte is the length of that register block, and the operational
	// registers follow it: a length of 0x20 puts them at base + 0x20.
	u8 *op = base + readb(base);
	u32 hcc_params = readl(base + EHCI_HCC_PARAMS);
	// This is a config-space offset, and 0 means there are no extended capabilities. Since count
	// is decremented before each pass, at most 63 entries are visited, which ends a list that
	// loops back on itself.
	int offset = (hcc_params >> 8) & 0xff;
	int count = 64;
	bool firmware_owned = false;
	while (offset && --count) {
		// A read the bus refuses (an offset out of line) writes nothing: it
		// ends the walk as a capability of ID 0 would.
		u32 cap = 0;
		(void)pci_read_config_dword(pdev, offset, &cap);
		switch (cap & 0xff) {
		case 1: {
			if (cap & EHCI_USBLEGSUP_BIOS) {
				printk(KERN_DEBUG "pci %s: EHCI: BIOS handoff\n", pci_name(pdev));
				// The two ownership flags sit in separate bytes: bit 24 is bit 0 of byte offset +
				// 3, bit 16 is bit 0 of byte offset + 2. A byte write sets ours without rewriting
				// the firmware's.
				pci_write_config_byte(pdev, offset + 3, 1);
			}
			// Up to 100 sleeps of 10 ms. firmware_owned is noted here because cap is reread in the
			// loop, and once the flag has dropped cap no longer tells that the firmware had the
			// ports.
			for (int msec = 1000; (cap & EHCI_USBLEGSUP_BIOS) && msec > 0; msec -= 10) {
				firmware_owned = true;
				msleep(10);
				pci_read_config_dword(pdev, offset, &cap);
			}
			if (cap & EHCI_USBLEGSUP_BIOS) {
				printk(KERN_WARNING "pci %s: EHCI: BIOS handoff failed (BIOS bug?) %08x\n", pci_name(pdev),
				       cap);
				pci_write_config_byte(pdev, offset + 2, 0);
			}
			// Every SMI off.
			pci_write_config_dword(pdev, offset + EHCI_USBLEGCTLSTS, 0);
			// Nothing the firmware set up on the ports survives.
			if (firmware_owned)
				writel(0, op + EHCI_CONFIGURED_FLAG);
			break;
		}
		case 0:
			// A zeroed cap makes the next offset 0, which ends the walk.
			cap = 0;
			[[fallthrough]];
		default:
			printk(KERN_WARNING "pci %s: EHCI: unrecognized capability %02x\n", pci_name(pdev), cap & 0xff);
			break;
		}
		offset = (cap >> 8) & 0xff;
	}
	if (!count)
		printk(KERN_DEBUG "pci %s: EHCI: capability loop?\n", pci_name(pdev));
	// Clearing the run bit only starts the halt, so up to 20 rounds of 100 µs wait for it. An
	// all-ones status is what a device that no longer answers reads as, and waiting longer for it
	// would be pointless.
	if (!(readl(op + EHCI_USBSTS) & EHCI_USBSTS_HALTED)) {
		writel(readl(op + EHCI_USBCMD) & ~EHCI_USBCMD_RUN, op + EHCI_USBCMD);
		for (int wait = 20; wait > 0; wait--) {
			writel(0x3f, op + EHCI_USBSTS);
			udelay(100);
			u32 sts = readl(op + EHCI_USBSTS);
			if (sts == ~0u || (sts & EHCI_USBSTS_HALTED))
				break;
		}
	}
	writel(0, op + EHCI_USBINTR);
	writel(0x3f, op + EHCI_USBSTS);
	iounmap(base);
}

// Polls a register until (value & mask) == done: 0 or -ETIMEDOUT.
static int handshake(u8 *reg, u32 mask, u32 done, int wait_usec, int delay_usec)
{
	// The register is read before the first delay, and not again after the last one: 2000 µs in
	// steps of 125 gives 16 reads.
	do {
		if ((readl(reg) & mask) == done)
			return 0;
		udelay((unsigned long)delay_usec);
		wait_usec -= delay_usec;
	} while (wait_usec > 0);
	return -ETIMEDOUT;
}

static void quirk_usb_handoff_xhci(pci_dev *pdev)
{
	u8 *base = map_bar0(pdev);
	if (!base)
		return;
	// The field counts 32-bit words from base, so 0x0200 means byte 0x800. Later links are
	// relative to the capability that holds them, which is why next is added to ext and does not
	// replace it.
	u32 ext = (readl(base + XHCI_HCC_PARAMS) >> 16) * 4;
	u8 *cap = nullptr;
	while (ext) {
		u32 val = readl(base + ext);
		if ((val & 0xff) == XHCI_EXT_CAPS_LEGACY) {
			cap = base + ext;
			break;
		}
		u32 next = ((val >> 8) & 0xff) * 4;
		if (!next)
			break;
		ext += next;
	}
	if (cap) {
		u32 val = readl(cap);
		if (val & XHCI_HC_BIOS_OWNED) {
			writel(val | XHCI_HC_OS_OWNED, cap);
			if (handshake(cap, XHCI_HC_BIOS_OWNED, 0, 5000, 10)) {
				printk(KERN_WARNING "pci %s: xHCI BIOS handoff failed (BIOS bug ?) %08x\n", pci_name(pdev),
				       val);
				writel(val & ~XHCI_HC_BIOS_OWNED, cap);
			}
		}
		writel(XHCI_LEGACY_DISABLE_SMI, cap + XHCI_LEGACY_CONTROL_OFFSET);
	}
	u8 *op = base + (readl(base) & 0xff);
	// The command register must not be written while the controller reports not ready, so this
	// wait comes before the halt below.
	if (handshake(op + 4, XHCI_STS_CNR, 0, 5000000, 10))
		printk(KERN_WARNING "pci %s: xHCI HW not ready after 5 sec (HC bug?) status = 0x%x\n", pci_name(pdev),
		       readl(op + 4));
	// The mask clears bits 0, 2, 3 and 10, bit 0 being the run bit, and keeps the others as read.
	writel(readl(op) & 0xfffffbf2u, op);
	if (handshake(op + 4, XHCI_STS_HALT, XHCI_STS_HALT, 2000, 125))
		printk(KERN_WARNING "pci %s: xHCI HW did not halt within %d usec status = 0x%x\n", pci_name(pdev), 2000,
		       readl(op + 4));
	iounmap(base);
}

// Selects one take-over by class code and brackets it with pci_enable_device and
// pci_disable_device, so the enable taken here is given back whatever the handler found. The
// handlers return nothing; their failures show up only in the log.
extern "C" void quirk_usb_early_handoff(pci_dev *pdev)
{
	if (pdev->vendor == 0x184e)
		return;
	unsigned int cls = pdev->class_;
	if (cls != CLASS_UHCI && cls != CLASS_OHCI && cls != CLASS_EHCI && cls != CLASS_XHCI)
		return;
	if (pci_enable_device(pdev) < 0) {
		printk(KERN_WARNING "pci %s: Can't enable PCI device, BIOS handoff failed.\n", pci_name(pdev));
		return;
	}
	if (cls == CLASS_UHCI)
		quirk_usb_handoff_uhci(pdev);
	else if (cls == CLASS_OHCI)
		quirk_usb_handoff_ohci(pdev);
	else if (cls == CLASS_EHCI)
		quirk_usb_disable_ehci(pdev);
	else
		quirk_usb_handoff_xhci(pdev);
	pci_disable_device(pdev);
}
