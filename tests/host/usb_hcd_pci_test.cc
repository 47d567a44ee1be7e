// The PCI glue of the controller drivers over a PCI function and a
// framework reduced to a record of what was claimed, mapped and released.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include "vorix/ioport.h"
#include "vorix/pci.h"
#include "vorix/usb.h"
#include "vorix/usb/hcd.h"

namespace {
// Each counter rises when something is acquired and falls when it is released, so zero after a
// remove or a failed probe means the glue balanced every step. The busy fields and add_result are
// inputs: a test sets them before the probe to make a chosen step fail.
struct glue_sim {
	int enabled = 0;
	int live_hcds = 0;
	int mem_claims = 0, io_claims = 0, maps = 0;
	bool mem_busy = false;
	unsigned int io_busy_mask = 0;	/* I/O ranges starting at 0x1000 * (bit + 1) are taken */
	int add_result = 0;
	void *drvdata = nullptr;
	std::string log;
};
// The stubs below use this without a null check, so SetUp has to run before any glue code is
// called.
glue_sim *sim;
}  // namespace

extern "C" {
resource ioport_resource, iomem_resource;
int usb_disabled(void) { return 0; }
int pci_enable_device(pci_dev *) { return sim->enabled++, 0; }
void pci_disable_device(pci_dev *) { sim->enabled--; }
void pci_set_master(pci_dev *) {}
int dma_set_mask(device *, u64) { return 0; }
const char *dev_driver_string(const device *) { return "hcd"; }
const char *dev_name(const device *) { return "0000:00:1d.7"; }
// One slot serves whatever device is passed, which is enough while a test has a single PCI
// function.
void dev_set_drvdata(device *, void *data) { sim->drvdata = data; }
void *dev_get_drvdata(const device *) { return sim->drvdata; }
int vprintk(const char *fmt, va_list ap)
{
	// A message of 256 bytes or more is cut in the log, while the return value is still its full
	// length.
	char buf[256];
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	sim->log += buf;
	return n;
}
int printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vprintk(fmt, ap);
	va_end(ap);
	return n;
}
// The parent resource tells a memory claim from an I/O one. Success hands out the same static
// resource each time, so its contents mean nothing.
resource *__request_region(resource *parent, resource_size_t start, resource_size_t, const char *, int)
{
	static resource r;
	if (parent == &iomem_resource) {
		if (sim->mem_busy)
			return nullptr;
		sim->mem_claims++;
	} else {
		// Start 0x1000 tests bit 0 and 0x2000 tests bit 1. A start below 0x1000 would wrap the
		// shift count, so I/O ranges have to begin at 0x1000 or above.
		if (sim->io_busy_mask & (1u << (start / 0x1000 - 1)))
			return nullptr;
		sim->io_claims++;
	}
	return &r;
}
// No check is made that the range was claimed; a release too many shows as a negative count.
void __release_region(resource *parent, resource_size_t, resource_size_t)
{
	(parent == &iomem_resource ? sim->mem_claims : sim->io_claims)--;
}
// The address is only a non-null marker with no registers behind it.
void *ioremap_nocache(phys_addr_t, unsigned long) { return sim->maps++, (void *)0x1000; }
void *ioremap_cache(phys_addr_t, unsigned long) { ADD_FAILURE() << "registers mapped cached"; return nullptr; }
void iounmap(void *) { sim->maps--; }
usb_hcd *usb_create_hcd(const hc_driver *driver, device *dev, const char *)
{
	auto *hcd = (usb_hcd *)calloc(1, sizeof(usb_hcd));
	hcd->driver = driver;
	hcd->self.controller = dev;
	dev_set_drvdata(dev, hcd);
	sim->live_hcds++;
	return hcd;
}
// The drvdata pointer set at creation is left alone here, so expect_nothing_held can tell whether
// the glue cleared it.
void usb_put_hcd(usb_hcd *hcd)
{
	if (hcd) {
		free(hcd);
		sim->live_hcds--;
	}
}
int usb_add_hcd(usb_hcd *, unsigned int, unsigned long) { return sim->add_result; }
void usb_remove_hcd(usb_hcd *) {}
}

namespace {
struct HcdPciTest : ::testing::Test {
	glue_sim s;
	pci_dev pdev{};
	hc_driver mem_driver{}, io_driver{};
	pci_device_id mem_id{}, io_id{};
	void SetUp() override
	{
		sim = &s;
		pdev.dev.kobj.name = (char *)"0000:00:1d.7";
		pdev.irq = 11;
		pdev.current_state = PCI_UNKNOWN;
		mem_driver.description = "ehci_hcd";
		// io_driver leaves this flag clear, which sends its probe to the I/O BARs instead.
		mem_driver.flags = HCD_MEMORY;
		io_driver.description = "uhci_hcd";
		mem_id.driver_data = (kernel_ulong_t)&mem_driver;
		io_id.driver_data = (kernel_ulong_t)&io_driver;
	}
	void mem_bar()
	{
		pdev.resource[0].start = 0xfebd0000;
		// Resource ends are inclusive: 0xfebd03ff - 0xfebd0000 + 1 gives the length 0x400.
		pdev.resource[0].end = 0xfebd03ff;
		pdev.resource[0].flags = IORESOURCE_MEM | IORESOURCE_CACHEABLE;
	}
	// I/O ranges in BARs 2 and 4; BAR 0 is memory.
	void io_bars()
	{
		mem_bar();
		for (int bar : {2, 4}) {
			// BAR 2 starts at 0x1000 and BAR 4 at 0x2000, matching bits 0 and 1 of io_busy_mask.
			pdev.resource[bar].start = 0x1000 * (resource_size_t)(bar / 2);
			pdev.resource[bar].end = pdev.resource[bar].start + 0x1f;
			pdev.resource[bar].flags = IORESOURCE_IO;
		}
	}
	void expect_nothing_held()
	{
		EXPECT_EQ(s.enabled, 0);
		EXPECT_EQ(s.live_hcds, 0);
		EXPECT_EQ(s.mem_claims, 0);
		EXPECT_EQ(s.io_claims, 0);
		EXPECT_EQ(s.maps, 0);
		EXPECT_EQ(pci_get_drvdata(&pdev), nullptr) << "a released controller left behind";
	}
};

TEST_F(HcdPciTest, MemoryMappedProbeAndRemove)
{
	mem_bar();
	ASSERT_EQ(usb_hcd_pci_probe(&pdev, &mem_id), 0);
	auto *hcd = (usb_hcd *)pci_get_drvdata(&pdev);
	ASSERT_NE(hcd, nullptr);
	EXPECT_EQ(pdev.current_state, PCI_D0);
	EXPECT_EQ(hcd->rsrc_start, 0xfebd0000u);
	EXPECT_EQ(hcd->rsrc_len, 0x400u);
	EXPECT_EQ(s.mem_claims, 1);
	EXPECT_EQ(s.maps, 1);
	usb_hcd_pci_remove(&pdev);
	expect_nothing_held();
}

TEST_F(HcdPciTest, PortIoTakesTheFirstFreeIoRange)
{
	io_bars();
	s.io_busy_mask = 1;	/* BAR 2's range is someone else's */
	ASSERT_EQ(usb_hcd_pci_probe(&pdev, &io_id), 0);
	auto *hcd = (usb_hcd *)pci_get_drvdata(&pdev);
	ASSERT_NE(hcd, nullptr);
	EXPECT_EQ(hcd->rsrc_start, 0x2000u);
	EXPECT_EQ(hcd->rsrc_len, 0x20u);
	EXPECT_EQ(s.mem_claims, 0);
	EXPECT_EQ(s.maps, 0);
	usb_hcd_pci_remove(&pdev);
	expect_nothing_held();
}

TEST_F(HcdPciTest, FailuresUndoWhatWasDone)
{
	// An io_busy of 3 takes both I/O ranges. A null message means only the closing "init ... fail"
	// line is looked for.
	struct {
		const char *what;
		bool io, mem_busy;
		unsigned int io_busy, irq;
		int add_result, want;
		const char *message;
	} cases[] = {
		{"no irq", false, false, 0, 0, 0, -ENODEV, "Found HC with no IRQ.  Check BIOS/PCI 0000:00:1d.7 setup!"},
		{"memory claimed", false, true, 0, 11, 0, -EBUSY, "controller already in use"},
		{"add fails", false, false, 0, 11, -EIO, -EIO, nullptr},
		{"no free i/o", true, false, 3, 11, 0, -EBUSY, "no i/o regions available"},
		{"add fails, i/o", true, false, 0, 11, -EIO, -EIO, nullptr},
	};
	for (auto &c : cases) {
		// Assigning into s keeps the sim pointer valid.
		s = glue_sim{};
		pdev = pci_dev{};
		SetUp();
		if (c.io)
			io_bars();
		else
			mem_bar();
		// This has to follow SetUp, which puts the irq back to 11 and would hide the "no irq"
		// case.
		pdev.irq = c.irq;
		s.mem_busy = c.mem_busy;
		s.io_busy_mask = c.io_busy;
		s.add_result = c.add_result;
		EXPECT_EQ(usb_hcd_pci_probe(&pdev, c.io ? &io_id : &mem_id), c.want) << c.what;
		if (c.message) {
			EXPECT_NE(s.log.find(c.message), std::string::npos) << c.what << ": " << s.log;
		}
		char fail[64];
		snprintf(fail, sizeof(fail), "init 0000:00:1d.7 fail, %d", c.want);
		EXPECT_NE(s.log.find(fail), std::string::npos) << c.what << ": " << s.log;
		expect_nothing_held();
	}
}
}  // namespace
