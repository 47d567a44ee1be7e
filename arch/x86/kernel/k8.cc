// The processor nodes' northbridge functions, cached once for the GART
// code and the flushes the AGP driver asks for.
#include "asm/gart.h"
#include "asm/processor.h"
#include "vorix/init.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"

// Finds the northbridge functions by two passes over the PCI devices and keeps them in a
// null-terminated array, with each one's GART cache control word beside it in flush_words.
// k8_flush_garts replays those words under gart_lock, so the cache must be filled before a flush
// can reach a device.
pci_dev **k8_northbridges;
int num_k8_northbridges;
static u32 *flush_words;
static spinlock_t gart_lock = __SPIN_LOCK_UNLOCKED(gart_lock);

static const u16 k8_nb_ids[] = {0x1103, 0x1203};

static bool is_k8_nb(const pci_dev *dev)
{
	if (dev->vendor != PCI_VENDOR_ID_AMD || PCI_FUNC(dev->devfn) != 3)
		return false;
	for (u16 id : k8_nb_ids)
		if (dev->device == id)
			return true;
	return false;
}

extern "C" int early_is_k8_nb(u32 device)
{
	// The argument packs the device number above the vendor: 0x1103 with AMD's 0x1022 is
	// 0x11031022.
	for (u16 id : k8_nb_ids)
		if (device == ((u32)id << 16 | PCI_VENDOR_ID_AMD))
			return 1;
	return 0;
}

static pci_dev *next_k8_northbridge(pci_dev *dev)
{
	do {
		dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev);
	} while (dev && !is_k8_nb(dev));
	return dev;
}

extern "C" int cache_k8_northbridges(void)
{
	// A filled cache is kept as it is; a scan that found nothing is not remembered, so the next
	// call looks again.
	if (num_k8_northbridges)
		return 0;
	int n = 0;
	pci_dev *dev = nullptr;
	while ((dev = next_k8_northbridge(dev)) != nullptr)
		n++;
	if (!n)
		return 0;
	// One extra slot holds the null terminator.
	k8_northbridges = (pci_dev **)kmalloc((n + 1) * sizeof(void *), GFP_KERNEL);
	flush_words = (u32 *)kmalloc(n * sizeof(u32), GFP_KERNEL);
	if (!k8_northbridges || !flush_words) {
		kfree(k8_northbridges);
		kfree(flush_words);
		k8_northbridges = nullptr;
		flush_words = nullptr;
		return -ENOMEM;
	}
	int i = 0;
	dev = nullptr;
	// The bound protects both arrays if this pass meets more devices than the first counted; the
	// reference to the surplus device is then dropped below.
	while ((dev = next_k8_northbridge(dev)) != nullptr && i < n) {
		k8_northbridges[i] = dev;
		pci_read_config_dword(dev, AMD64_GARTCACHECTL, &flush_words[i++]);
	}
	if (dev)
		pci_dev_put(dev);
	k8_northbridges[i] = nullptr;
	// Set only on success, so after a failed allocation the count stays zero and a flush touches
	// neither array.
	num_k8_northbridges = i;
	return 0;
}

extern "C" void k8_flush_garts(void)
{
	unsigned long flags;
	spin_lock_irqsave(&gart_lock, flags);
	for (int i = 0; i < num_k8_northbridges; i++)
		pci_write_config_dword(k8_northbridges[i], AMD64_GARTCACHECTL, flush_words[i] | 1);
	// All flushes are started before the first wait, so they overlap. Bit 0 reads as set until the
	// flush is done.
	for (int i = 0; i < num_k8_northbridges; i++) {
		u32 w;
		do {
			pci_read_config_dword(k8_northbridges[i], AMD64_GARTCACHECTL, &w);
			cpu_relax();
		} while (w & 1);
	}
	spin_unlock_irqrestore(&gart_lock, flags);
	if (!num_k8_northbridges)
		printk("nothing to flush?\n");
}

static int __init init_k8_nbs(void)
{
	// Failure is only reported; the initcall itself still succeeds.
	if (cache_k8_northbridges() < 0)
		printk(KERN_NOTICE "K8 NB: Cannot enumerate AMD northbridges.\n");
	return 0;
}
fs_initcall(init_k8_nbs);
