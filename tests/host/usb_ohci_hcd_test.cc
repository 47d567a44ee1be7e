// The OHCI core's bring-up and stop over a fake controller: its registers
// in memory (a reset ends at the first microsecond's wait unless the test
// holds it), the PCI device and the framework around it reduced to what
// the driver calls.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "../../drivers/usb/host/ohci-hcd.cc"

namespace {
bool reset_sticks;	/* the controller never finishes a reset */
u32 *fake_regs;
// The wheel a timer joins when it is prepared; the real del_timer_sync
// spins for ever on one that never was.
tvec_base *const prepared_base = (tvec_base *)0x1000;
int unprepared_timer_deletes;
int timer_inits;
int debug_dir_result, register_result, debug_dir_removals;
std::vector<unsigned int> sleeps;
}

extern "C" {
unsigned long usb_hcds_loaded;
const char *dev_driver_string(const device *) { return "ohci_hcd"; }
const char *dev_name(const device *) { return "0000:00:04.0"; }
void *dma_alloc_coherent(device *, size_t size, dma_addr_t *handle, gfp_t)
{
	void *p = aligned_alloc(256, size);
	*handle = (dma_addr_t)(uintptr_t)p;
	return p;
}
void dma_free_coherent(device *, size_t, void *vaddr, dma_addr_t) { free(vaddr); }
dma_pool *dma_pool_create(const char *, device *, size_t, size_t, size_t) { return (dma_pool *)malloc(1); }
void dma_pool_destroy(dma_pool *pool) { free(pool); }
void *dma_pool_alloc(dma_pool *, gfp_t, dma_addr_t *) { return nullptr; }
void dma_pool_free(dma_pool *, void *, dma_addr_t) {}
void free_irq(unsigned int, void *) {}
void init_timer_key(timer_list *timer, const char *, void *)
{
	timer->base = prepared_base;
	timer_inits++;
}
int mod_timer(timer_list *, unsigned long) { return 0; }
int del_timer_sync(timer_list *timer)
{
	if (timer->base != prepared_base)
		unprepared_timer_deletes++;
	return 0;
}
void msleep(unsigned int ms) { sleeps.push_back(ms); }
void __const_udelay(unsigned long) {}
void __udelay(unsigned long)
{
	if (!reset_sticks)
		fake_regs[OHCI_CMDSTATUS / 4] &= ~OHCI_HCR;
}
int cancel_work_sync(work_item *) { return 0; }
int schedule_work(work_item *) { return 1; }
int __pci_register_driver(pci_driver *, module *, const char *) { return register_result; }
const pci_device_id *pci_match_id(const pci_device_id *ids, pci_dev *dev)
{
	for (; ids->vendor || ids->device; ids++)
		if ((ids->vendor == PCI_ANY_ID || ids->vendor == dev->vendor) &&
		    (ids->device == PCI_ANY_ID || ids->device == dev->device) &&
		    (ids->subvendor == PCI_ANY_ID || ids->subvendor == dev->subsystem_vendor) &&
		    (ids->subdevice == PCI_ANY_ID || ids->subdevice == dev->subsystem_device))
			return ids;
	return nullptr;
}
void pci_dev_put(pci_dev *) {}
pci_dev *pci_get_device(unsigned int, unsigned int, pci_dev *) { return nullptr; }
pci_dev *pci_get_slot(pci_bus *, unsigned int) { return nullptr; }
int pci_read_config_dword(pci_dev *, int, u32 *v) { *v = 0; return 0; }
int pci_read_config_word(pci_dev *, int, u16 *v) { *v = 0; return 0; }
int pci_write_config_dword(pci_dev *, int, u32) { return 0; }
int pci_write_config_word(pci_dev *, int, u16) { return 0; }
long usb_calc_bus_time(int, int, int, int) { return 0; }
int usb_disabled(void) { return 0; }
int usb_hcd_check_unlink_urb(usb_hcd *, urb *, int) { return 0; }
void usb_hcd_giveback_urb(usb_hcd *, urb *, int) {}
int usb_hcd_link_urb_to_ep(usb_hcd *, urb *) { return 0; }
void usb_hcd_unlink_urb_from_ep(usb_hcd *, urb *) {}
int usb_hcd_pci_probe(pci_dev *, const pci_device_id *) { return -ENODEV; }
void usb_hcd_pci_remove(pci_dev *) {}
void usb_hcd_pci_shutdown(pci_dev *) {}
void usb_hcd_poll_rh_status(usb_hcd *) {}
void usb_hcd_resume_root_hub(usb_hcd *) {}
void usb_root_hub_lost_power(usb_device *) {}
}
void ohci_create_debug_files(ohci_hcd *) {}
int ohci_debug_init(void) { return debug_dir_result; }
void ohci_debug_exit(void) { debug_dir_removals++; }
void ohci_dump(ohci_hcd *) {}
void ohci_remove_debug_files(ohci_hcd *) {}

namespace {
struct fake_controller {
	alignas(64) u32 regs[0x100 / 4] = {};
	pci_dev pdev{};
	usb_device root_hub{};
	usb_hcd *hcd;
	ohci_hcd *ohci;
	fake_controller(u16 vendor, u16 device, u16 subvendor = 0, u16 subdevice = 0)
	{
		size_t sz = sizeof(usb_hcd) + sizeof(ohci_hcd);
		hcd = (usb_hcd *)aligned_alloc(64, (sz + 63) & ~size_t(63));
		memset(hcd, 0, sz);
		pdev.vendor = vendor;
		pdev.device = device;
		pdev.subsystem_vendor = subvendor;
		pdev.subsystem_device = subdevice;
		root_hub.dev.power.can_wakeup = 1;
		hcd->self.root_hub = &root_hub;
		hcd->self.controller = &pdev.dev;
		hcd->self.bus_name = "0000:00:04.0";
		hcd->regs = regs;
		hcd->irq = -1;
		hcd->driver = &ohci_pci_hc_driver;
		ohci = hcd_to_ohci(hcd);
		fake_regs = regs;
		reset_sticks = false;
		unprepared_timer_deletes = 0;
		timer_inits = 0;
		sleeps.clear();
		regs[OHCI_FMINTERVAL / 4] = 0x2edf;
		regs[OHCI_RH_A / 4] = 2;
	}
	~fake_controller()
	{
		if (ohci->hcca)
			ohci_stop(hcd);
		free(hcd);
	}
	u32 reg(unsigned int off) const { return regs[off / 4]; }
};
}

// The ZFMicro orphan watchdog is prepared once, at bring-up: a stop after
// a start whose reset never ends deletes a prepared timer (deleting one
// that never was would never return), and a restart leaves the one that
// may be armed alone.
TEST(OhciCore, ZfmicroWatchdogIsPreparedOnce)
{
	{
		fake_controller f(0x0e11, 0xa0f8);
		ASSERT_EQ(ohci_pci_hc_driver.reset(f.hcd), 0);
		EXPECT_TRUE(f.ohci->flags & OHCI_QUIRK_ZFMICRO);
		reset_sticks = true;
		EXPECT_EQ(ohci_pci_hc_driver.start(f.hcd), -1);
		EXPECT_EQ(unprepared_timer_deletes, 0);
		EXPECT_EQ(f.ohci->hcca, nullptr);
	}
	{
		fake_controller f(0x0e11, 0xa0f8);
		ASSERT_EQ(ohci_pci_hc_driver.reset(f.hcd), 0);
		ASSERT_EQ(ohci_pci_hc_driver.start(f.hcd), 0);
		ASSERT_EQ(ohci_init(f.ohci), 0);
		ASSERT_EQ(ohci_restart(f.ohci), 0);
		EXPECT_EQ(timer_inits, 1);
	}
}

// A start from a 1 ms frame: FSMP from the frame interval with FIT
// toggled, 90 % of the frame periodic, CBSR 3:1 operational, the normal
// interrupt set, and a distrusted root hub always powered.
TEST(OhciCore, StartProgramsTheFrameAndTheRootHub)
{
	fake_controller f(0x106b, 0x003f);
	ASSERT_EQ(ohci_pci_hc_driver.reset(f.hcd), 0);
	ASSERT_EQ(ohci_pci_hc_driver.start(f.hcd), 0);
	EXPECT_EQ(f.reg(OHCI_FMINTERVAL), 0x80000000u | 0x27782edfu);
	EXPECT_EQ(f.reg(OHCI_PERIODICSTART), 0x2a2fu);
	EXPECT_EQ(f.reg(OHCI_CONTROL), 0x83u);
	EXPECT_EQ(f.reg(OHCI_INTRENABLE), 0x8000005au);
	EXPECT_TRUE(f.reg(OHCI_RH_A) & RH_A_NPS);
	EXPECT_EQ(f.reg(OHCI_RH_B), 0u);
	EXPECT_EQ(f.reg(OHCI_HCCA), (u32)f.ohci->hcca_dma);
	EXPECT_EQ(f.hcd->state, HC_STATE_RUNNING);
	// A second init (the NEC restart) keeps the memory it has.
	ohci_hcca *hcca = f.ohci->hcca;
	ASSERT_EQ(ohci_init(f.ohci), 0);
	EXPECT_EQ(f.ohci->hcca, hcca);
}

// The functional state found decides the wait before the reset: a
// suspended controller resumes for 10 ms, one in reset waits 50 ms, an
// operational one none and keeps its state; the others keep only remote
// wake-up.
TEST(OhciCore, ResetWaitFollowsTheFunctionalState)
{
	struct {
		u32 hcfs, written;
		std::vector<unsigned int> waits;
	} cases[] = {
		{OHCI_USB_SUSPEND, OHCI_USB_RESUME, {10}},
		{OHCI_USB_RESUME, OHCI_USB_RESUME, {10}},
		{OHCI_USB_RESET, OHCI_USB_RESET, {50}},
		{OHCI_USB_OPER, OHCI_USB_OPER | OHCI_CTRL_CLE, {0}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.hcfs);
		fake_controller f(0x106b, 0x003f);
		f.regs[OHCI_CONTROL / 4] = c.hcfs | OHCI_CTRL_RWC;
		ASSERT_EQ(ohci_pci_hc_driver.reset(f.hcd), 0);
		ohci_control_unshared(f.ohci) = c.hcfs | OHCI_CTRL_RWC | OHCI_CTRL_CLE;
		sleeps.clear();
		reset_sticks = true;	/* stop right after the write */
		EXPECT_EQ(ohci_run(f.ohci), -1);
		EXPECT_EQ(ohci_control_unshared(f.ohci), c.written | OHCI_CTRL_RWC);
		EXPECT_EQ(sleeps, c.waits);
	}
}

// The parts whose remote wake-up is broken take it from their root hub (so
// it never stops by itself when idle); the controller's own stays.
TEST(OhciCore, BrokenWakeupPartsDisableTheRootHubs)
{
	struct {
		u16 vendor, device, subvendor, subdevice;
		bool rh_wakeup;
	} cases[] = {
		{0x1022, 0x740c, 0, 0, false},	/* AMD-756 */
		{0x10b9, 0x5237, 0x1179, 0x0004, false},
		{0x10b9, 0x5237, 0x1179, 0x0005, true},
		{0x1283, 0x8152, 0, 0, false},
		{0x106b, 0x003f, 0, 0, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.device);
		fake_controller f(c.vendor, c.device, c.subvendor, c.subdevice);
		f.pdev.dev.power.can_wakeup = 1;
		ASSERT_EQ(ohci_pci_hc_driver.reset(f.hcd), 0);
		EXPECT_EQ((bool)f.root_hub.dev.power.can_wakeup, c.rh_wakeup);
		EXPECT_TRUE(f.pdev.dev.power.can_wakeup);
	}
}

// Refused and failing bring-ups: the big-endian Toshiba part before
// anything is allocated; firmware that keeps the controller after 500
// polls; a frame interval that does not take, once more with the
// rewrite after reset, then refused.
TEST(OhciCore, BringUpFailures)
{
	{
		fake_controller f(0x102f, 0x01b6);
		EXPECT_EQ(ohci_pci_hc_driver.reset(f.hcd), -ENXIO);
		EXPECT_EQ(f.ohci->hcca, nullptr);
	}
	{
		fake_controller f(0x106b, 0x003f);
		f.regs[OHCI_CONTROL / 4] = OHCI_CTRL_IR;
		EXPECT_EQ(ohci_pci_hc_driver.reset(f.hcd), -EBUSY);
		EXPECT_EQ(sleeps.size(), 500u);
		EXPECT_EQ(f.reg(OHCI_CMDSTATUS), (u32)OHCI_OCR);
		EXPECT_EQ(f.ohci->hcca, nullptr);
	}
	{
		fake_controller f(0x106b, 0x003f);
		f.regs[OHCI_FMINTERVAL / 4] = 0;	/* FI 0: no periodic start */
		ASSERT_EQ(ohci_pci_hc_driver.reset(f.hcd), 0);
		EXPECT_EQ(ohci_pci_hc_driver.start(f.hcd), -EOVERFLOW);
		EXPECT_TRUE(f.ohci->flags & OHCI_QUIRK_INITRESET);
		EXPECT_EQ(f.ohci->hcca, nullptr);
	}
}

// The module's start: a debug directory that cannot be made fails it, a
// registration that fails removes the directory again, and either failure
// leaves the driver not counted as loaded.
TEST(OhciCore, ModuleStartFailures)
{
	struct {
		int dir, reg, result, removals;
		bool loaded;
	} cases[] = {
		{0, 0, 0, 0, true},
		{-ENOENT, 0, -ENOENT, 0, false},
		{0, -ENOMEM, -ENOMEM, 1, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.result);
		usb_hcds_loaded = 0;
		debug_dir_result = c.dir;
		register_result = c.reg;
		debug_dir_removals = 0;
		EXPECT_EQ(ohci_hcd_mod_init(), c.result);
		EXPECT_EQ(debug_dir_removals, c.removals);
		EXPECT_EQ(test_bit(1, &usb_hcds_loaded), c.loaded);
	}
}
