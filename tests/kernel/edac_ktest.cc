// Memory-controller error counting through a controller of the test's
// own (the emulator's chipset reports no ECC errors): index order,
// reports with and without a location, the poller. One controller stays
// registered for the machine test.
#include "vorix/device.h"
#include "vorix/edac.h"
#include "vorix/err.h"
#include "vorix/ktest.h"
#include "vorix/string.h"
#include "vorix/timer.h"

namespace {
int polls;
void kt_poll(mem_ctl_info *) { polls++; }
// Accepts rates up to 1 MB/s, like a controller with a bounded scrubber.
int kt_scrub_write(mem_ctl_info *, u32 *bw) { return *bw <= 1000000 ? 0 : -1; }

mem_ctl_info *make_mc(int idx, device *dev, bool polled)
{
	mem_ctl_info *mci = edac_mc_alloc(16, 4, 2, idx);
	if (!mci)
		return nullptr;
	mci->dev = dev;
	mci->driver_module = "ktest_edac";
	mci->controller_name = "ktest-mc";
	mci->bus_device_name = dev_name(dev);
	mci->rows[0].row_pages = 512;
	mci->rows[0].grain = 8;
	mci->rows[2].row_pages = 256;
	mci->rows[2].page_first = 0x1000;
	mci->rows[2].page_last = 0x10ff;
	strlcpy(mci->rows[2].channels[0].label, "DIMM_A", sizeof(mci->rows[2].channels[0].label));
	strlcpy(mci->rows[2].channels[1].label, "DIMM_B", sizeof(mci->rows[2].channels[1].label));
	if (polled)
		mci->poll_check = kt_poll;
	mci->write_scrub_rate = kt_scrub_write;
	return mci;
}
} // namespace

KTEST_THREADED(edac_test_controller_counts_errors)
{
	device *d0 = __root_device_register("ktest-mc0", nullptr);
	device *d2 = __root_device_register("ktest-mc2", nullptr);
	device *d9 = __root_device_register("ktest-mc9", nullptr);
	KEXPECT(!IS_ERR(d0) && !IS_ERR(d2) && !IS_ERR(d9));
	if (IS_ERR(d0) || IS_ERR(d2) || IS_ERR(d9))
		return;

	mem_ctl_info *mc2 = make_mc(2, d2, false);
	mem_ctl_info *mc0 = make_mc(0, d0, true);
	KEXPECT(mc2 && mc0);
	if (!mc2 || !mc0)
		return;
	KEXPECT(mc0->private_area != nullptr && ((unsigned long)mc0->private_area & 7) == 0);
	KEXPECT(edac_mc_add_mc(mc2) == 0);
	KEXPECT(edac_mc_add_mc(mc0) == 0);
	KEXPECT(edac_mc_find(0) == mc0 && edac_mc_find(2) == mc2 && edac_mc_find(1) == nullptr);
	KEXPECT(!strcmp(edac_op_state_to_string(mc2->op_state), "INTERRUPT"));
	KEXPECT(!strcmp(edac_op_state_to_string(mc0->op_state), "POLLED"));

	// A taken index has its directory already; a device has one controller.
	KEXPECT(make_mc(2, d9, false) == nullptr);
	mem_ctl_info *dup = make_mc(3, d2, false);
	KEXPECT(dup && edac_mc_add_mc(dup) == 1);
	if (dup)
		edac_mc_free(dup);
	KEXPECT(edac_mc_find(3) == nullptr);

	// Out of range: counted as an error without information.
	edac_mc_handle_ce(mc2, 0x1000, 0, 0, 5, 0, "ktest");
	KEXPECT(mc2->ce_count == 1 && mc2->ce_noinfo_count == 1);
	edac_mc_handle_ce(mc2, 0x1000, 0x10, 0x3, 2, 1, "ktest");
	KEXPECT(mc2->ce_count == 2 && mc2->rows[2].ce_count == 1 && mc2->rows[2].channels[1].ce_count == 1);
	edac_mc_handle_ue(mc2, 0x1000, 0, 2, "ktest");
	KEXPECT(mc2->ue_count == 1 && mc2->rows[2].ue_count == 1);
	edac_mc_handle_ue_no_info(mc2, "ktest");
	KEXPECT(mc2->ue_count == 2 && mc2->ue_noinfo_count == 1);
	KEXPECT(edac_mc_find_csrow_by_page(mc2, 0x1080) == 2);
	KEXPECT(edac_mc_find_csrow_by_page(mc2, 0x2000) == -1);

	// In poll mode the poller runs the controller's check.
	edac_op_state = EDAC_OPSTATE_POLL;
	edac_mc_reset_delay_period(10);
	msleep(100);
	KEXPECT(polls > 0);
	KEXPECT(edac_mc_del_mc(d0) == mc0);
	KEXPECT(edac_mc_del_mc(d0) == nullptr);
	int seen = polls;
	msleep(50);
	KEXPECT(polls == seen);
	edac_mc_free(mc0);
	edac_mc_reset_delay_period(1000);
	edac_op_state = EDAC_OPSTATE_INVAL;
}

#include "drivers/edac/edac_device.h"
#include "drivers/edac/edac_pci.h"
#include "vorix/pci.h"

namespace {
int dev_polls;
void kt_dev_poll(edac_device_ctl_info *) { dev_polls++; }
} // namespace

// A cache-like device of two instances with two blocks each, numbered
// from 1; it stays registered for the machine test.
KTEST_THREADED(edac_generic_device_and_pci_control)
{
	device *dd = __root_device_register("ktest-edac-dev", nullptr);
	KEXPECT(!IS_ERR(dd));
	if (IS_ERR(dd))
		return;
	edac_device_ctl_info *ctl = edac_device_alloc_ctl_info(8, "ktcache", 2, "ktblock", 2, 1, nullptr, 0,
							       edac_device_alloc_index());
	KEXPECT(ctl != nullptr);
	if (!ctl)
		return;
	ctl->dev = dd;
	ctl->driver_module = "ktest_edac";
	ctl->controller_name = "ktest-cache";
	ctl->bus_device_name = "ktest-edac-dev";
	ctl->poll_check = kt_dev_poll;
	KEXPECT(!strcmp(ctl->instances[1].name, "ktcache1"));
	KEXPECT(!strcmp(ctl->instances[1].blocks[0].name, "ktblock1"));
	KEXPECT(!strcmp(ctl->instances[1].blocks[1].name, "ktblock2"));
	KEXPECT(edac_device_add_device(ctl) == 0);
	KEXPECT(ctl->op_state == OP_RUNNING_POLL);

	edac_device_handle_ce(ctl, 2, 0, "ktest");	// instance out of range: nothing counted
	edac_device_handle_ce(ctl, 0, 2, "ktest");	// block out of range: nothing counted
	KEXPECT(ctl->counters.ce_count == 0);
	edac_device_handle_ce(ctl, 1, 1, "ktest");
	edac_device_handle_ue(ctl, 1, 0, "ktest");
	KEXPECT(ctl->counters.ce_count == 1 && ctl->instances[1].counters.ce_count == 1 &&
		ctl->instances[1].blocks[1].counters.ce_count == 1);
	KEXPECT(ctl->counters.ue_count == 1 && ctl->instances[1].blocks[0].counters.ue_count == 1);
	edac_device_reset_delay_period(ctl, 10);
	msleep(100);
	KEXPECT(dev_polls > 0);

	// A PCI control scans the emulator's own devices: all clean.
	pci_dev *pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr);
	KEXPECT(pdev != nullptr);
	if (!pdev)
		return;
	edac_pci_ctl_info *pci = edac_pci_create_generic_ctl(&pdev->dev, "ktest_edac");
	KEXPECT(pci != nullptr);
	if (!pci)
		return;
	KEXPECT(pci->op_state == OP_RUNNING_POLL);
	check_pci_errors = 1;
	edac_pci_handle_pe(pci, "ktest");
	KEXPECT(atomic_read(&pci->counters.pe_count) == 1);
	KEXPECT(atomic_read(&pci_parity_count) == 0 && atomic_read(&pci_nonparity_count) == 0);
	check_pci_errors = 0;
	edac_pci_handle_npe(pci, "ktest");
	KEXPECT(atomic_read(&pci->counters.npe_count) == 1);
}
