// AGP 3.5 isochronous set-up: the bridge's isochronous bandwidth and its
// request queue divided among the AGP masters behind it, or the request
// queue alone when isochronous transfers cannot be arranged.
#include "drivers/char/agp/agp.h"
#include "vorix/errno.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"

// Collects the display and multimedia devices that have an AGP capability, checks that they run in
// AGP 3.x mode, and sorts them by bandwidth. The isochronous path then works out shares from the
// bridge's limits and writes them to the masters only once the totals fit. If it refuses, the
// plain path divides the request queue alone. Both paths give leftovers to the last array element,
// which after sorting is a device with the largest bandwidth.
#define AGPNISTAT 0x0c
#define AGPNICMD 0x20
#define AGPSTAT_ISOCH_SUPPORTED (1 << 17)

// One master. The numbers are first read from its status register and later replaced by the values
// to program.
struct agp_3_5_dev {
	pci_dev *dev;
	u8 capndx;
	u32 maxbw, n, y, rq;
};

#define bridge_msg(level, bridge, fmt, ...)                                                          \
	printk(level "%s %s: " fmt, dev_driver_string(&(bridge)->dev->dev), pci_name((bridge)->dev), \
	       ##__VA_ARGS__)

// Stable: equal bandwidths keep their collection order.
static void sort_by_maxbw(agp_3_5_dev *devs, unsigned ndevs)
{
	// Insertion sort, ascending: 8, 3, 5 becomes 3, 5, 8. The strict comparison below is what
	// keeps equal elements in order.
	for (unsigned i = 1; i < ndevs; i++) {
		agp_3_5_dev cur = devs[i];
		unsigned j = i;
		while (j > 0 && devs[j - 1].maxbw > cur.maxbw) {
			devs[j] = devs[j - 1];
			j--;
		}
		devs[j] = cur;
	}
}

// Queue slots for n transactions: y of 0 or 1 gives n, 2 doubles it and 3 quadruples it, so n = 5
// with y = 3 needs 20.
static u32 rq_for(u32 n, u32 y) { return y > 1 ? n * (1u << (y - 1)) : n; }

// Returns -ENODEV when a total exceeds the bridge's limit. No master has been written by then,
// though the bridge's own y field may have been.
static int agp_3_5_isochronous_node_enable(agp_bridge_state *bridge, agp_3_5_dev *devs, unsigned ndevs)
{
	pci_dev *td = bridge->dev;
	u32 tnistat, tstatus, tnicmd;
	(void)pci_read_config_dword(td, bridge->capndx + AGPNISTAT, &tnistat);
	(void)pci_read_config_dword(td, bridge->capndx + AGPSTAT, &tstatus);
	u32 target_maxbw = (tnistat >> 16) & 0xff;
	u32 target_n, target_y = (tnistat >> 6) & 0x3;
	u32 tot_bw = 0, tot_n = 0, tot_rq = 0;

	for (unsigned i = 0; i < ndevs; i++) {
		u32 mnistat;
		(void)pci_read_config_dword(devs[i].dev, devs[i].capndx + AGPNISTAT, &mnistat);
		// A status of 0x00200540 gives maxbw 32, n 5 and y 1.
		devs[i].maxbw = (mnistat >> 16) & 0xff;
		devs[i].n = (mnistat >> 8) & 0xff;
		devs[i].y = (mnistat >> 6) & 0x3;
		tot_bw += devs[i].maxbw;
		// Bridge and masters must share one y, so the largest found is used.
		if (devs[i].y > target_y)
			target_y = devs[i].y;
	}
	if (tot_bw > target_maxbw) {
		bridge_msg(KERN_ERR, bridge, "isochronous bandwidth required by AGP 3.0 devices exceeds that which is "
					     "supported by the AGP 3.0 bridge!\n");
		return -ENODEV;
	}
	(void)pci_read_config_dword(td, bridge->capndx + AGPNICMD, &tnicmd);
	tnicmd = (tnicmd & 0xffff) & ~(0x3u << 6);
	(void)pci_write_config_word(td, bridge->capndx + AGPNICMD, (u16)(tnicmd | (target_y << 6)));
	(void)pci_read_config_dword(td, bridge->capndx + AGPNISTAT, &tnistat);
	// The bridge's n is read only after the new y has been written, since the first status read
	// was made under the old setting.
	target_n = (tnistat >> 8) & 0xff;

	for (unsigned i = 0; i < ndevs; i++) {
		devs[i].y = target_y;
		// With maxbw 32 and y 1 a master needs 16; the added one also keeps the divisor from being
		// zero.
		devs[i].n = devs[i].maxbw / (target_y + 1);
		tot_n += devs[i].n;
	}
	if (tot_n > target_n) {
		bridge_msg(KERN_ERR, bridge, "number of isochronous transactions per period required by AGP 3.0 "
					     "devices exceeds that which is supported by the AGP 3.0 bridge!\n");
		return -ENODEV;
	}
	for (unsigned i = 0; i < ndevs; i++) {
		// The slots are computed before the last master receives the unused transactions, so its
		// extra n shows up below as spare slots.
		devs[i].rq = rq_for(devs[i].n, devs[i].y);
		tot_rq += devs[i].rq;
		if (i == ndevs - 1)
			devs[i].n += target_n - tot_n;
	}
	u32 iso_rq = rq_for(target_n, target_y);
	if (tot_rq > iso_rq) {
		bridge_msg(KERN_ERR, bridge, "number of request queue slots required by the isochronous bandwidth "
					     "requested by AGP 3.0 devices exceeds the number provided by the AGP "
					     "3.0 bridge!\n");
		return -ENODEV;
	}
	u32 async_rq = ((tstatus >> 24) & 0xff) - iso_rq;
	// With a queue of 32, iso_rq 12, tot_rq 10 and three masters, step is 6, rem 2 and spare 2.
	// The shares then add up to 10 + 18 + 4 = 32.
	u32 step = async_rq / ndevs, rem = async_rq % ndevs, spare = iso_rq - tot_rq;
	for (unsigned i = 0; i < ndevs; i++) {
		devs[i].rq += step;
		if (i == ndevs - 1)
			devs[i].rq += rem + spare;
	}
	for (unsigned i = 0; i < ndevs; i++) {
		u32 mcmd, mnicmd;
		pci_dev *dev = devs[i].dev;
		(void)pci_read_config_dword(dev, devs[i].capndx + AGPCMD, &mcmd);
		(void)pci_write_config_dword(dev, devs[i].capndx + AGPCMD, (mcmd & 0x00ffffff) | (devs[i].rq << 24));
		(void)pci_read_config_dword(dev, devs[i].capndx + AGPNICMD, &mnicmd);
		// Keeps the low six bits, then places y in bits 6 and 7 and n from bit 8 up.
		mnicmd = (mnicmd & 0x3f) | (devs[i].y << 6) | (devs[i].n << 8);
		(void)pci_write_config_word(dev, devs[i].capndx + AGPNICMD, (u16)mnicmd);
	}
	return 0;
}

static void agp_3_5_nonisochronous_node_enable(agp_bridge_state *bridge, agp_3_5_dev *devs, unsigned ndevs)
{
	u32 tstatus;
	(void)pci_read_config_dword(bridge->dev, bridge->capndx + AGPSTAT, &tstatus);
	u32 trq = (tstatus >> 24) & 0xff;
	// A queue of 31 for three masters gives 10, 10 and 11. ndevs must not be zero, which
	// agp_3_5_enable ensures.
	u32 mrq = trq / ndevs, mrq_last = mrq + trq % ndevs;
	for (unsigned i = 0; i < ndevs; i++) {
		u32 mcmd;
		(void)pci_read_config_dword(devs[i].dev, devs[i].capndx + AGPCMD, &mcmd);
		mcmd = (mcmd & 0x00ffffff) | ((i == ndevs - 1 ? mrq_last : mrq) << 24);
		(void)pci_write_config_dword(devs[i].dev, devs[i].capndx + AGPCMD, mcmd);
	}
}

// Returns 0 only when isochronous mode was set up. After the fallback the first error is still
// returned, although the masters' queues have been programmed.
extern "C" int agp_3_5_enable(agp_bridge_state *bridge)
{
	u32 tstatus;
	(void)pci_read_config_dword(bridge->dev, bridge->capndx + AGPSTAT, &tstatus);
	if (!(tstatus & AGPSTAT_ISOCH_SUPPORTED))
		return -ENODEV;

	unsigned ndevs = 0, cap = 8;
	auto *devs = (agp_3_5_dev *)kzalloc(cap * sizeof(agp_3_5_dev), GFP_KERNEL);
	if (!devs)
		return -ENOMEM;
	int ret = 0;
	pci_dev *dev = nullptr;
	// pci_get_device drops the reference on the device passed in, so only leaving the loop early
	// needs a pci_dev_put.
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
		u8 base_class = (dev->class_ >> 16) & 0xff;
		if (base_class != 0x03 && base_class != 0x04)
			continue;
		u8 mcapndx = (u8)pci_find_capability(dev, PCI_CAP_ID_AGP);
		if (!mcapndx)
			continue;
		// The old array stays in place until the copy is done, so the common exit frees the right
		// one if the allocation fails.
		if (ndevs == cap) {
			auto *bigger = (agp_3_5_dev *)kzalloc(2 * cap * sizeof(agp_3_5_dev), GFP_KERNEL);
			if (!bigger) {
				pci_dev_put(dev);
				ret = -ENOMEM;
				goto free_and_exit;
			}
			for (unsigned i = 0; i < ndevs; i++)
				bigger[i] = devs[i];
			kfree(devs);
			devs = bigger;
			cap *= 2;
		}
		devs[ndevs].dev = dev;
		devs[ndevs].capndx = mcapndx;
		ndevs++;
	}
	// Past this point ndevs is at least one, which the divisions and the ndevs - 1 index rely on.
	if (ndevs == 0) {
		ret = -ENODEV;
		goto free_and_exit;
	}
	for (unsigned i = 0; i < ndevs; i++) {
		u32 ncapid, mstatus;
		(void)pci_read_config_dword(devs[i].dev, devs[i].capndx, &ncapid);
		if (((ncapid >> 20) & 0xf) < 3) {
			bridge_msg(KERN_ERR, bridge, "woah!  AGP 2.0 device %s on secondary bus of AGP 3.5 bridge "
						     "operating with AGP 3.0 electricals!\n",
				   pci_name(devs[i].dev));
			ret = -ENODEV;
			goto free_and_exit;
		}
		(void)pci_read_config_dword(devs[i].dev, devs[i].capndx + AGPSTAT, &mstatus);
		if (!(mstatus & AGPSTAT_MODE_3_0)) {
			bridge_msg(KERN_ERR, bridge, "woah!  AGP 3.x device %s not operating in AGP 3.x mode on "
						     "secondary bus of AGP 3.5 bridge operating with AGP 3.0 "
						     "electricals!\n",
				   pci_name(devs[i].dev));
			ret = -ENODEV;
			goto free_and_exit;
		}
		u32 mnistat;
		(void)pci_read_config_dword(devs[i].dev, devs[i].capndx + AGPNISTAT, &mnistat);
		// The sort needs the bandwidth now, before the isochronous path reads it again.
		devs[i].maxbw = (mnistat >> 16) & 0xff;
	}
	sort_by_maxbw(devs, ndevs);
	ret = agp_3_5_isochronous_node_enable(bridge, devs, ndevs);
	if (ret) {
		bridge_msg(KERN_INFO, bridge, "something bad happened setting up isochronous xfers; falling back to "
					      "non-isochronous xfer mode\n");
		agp_3_5_nonisochronous_node_enable(bridge, devs, ndevs);
	}
free_and_exit:
	kfree(devs);
	return ret;
}
