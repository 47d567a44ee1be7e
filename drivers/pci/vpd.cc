// Vital product data through the PCI 2.2 capability: one address/flag
// word and one data word, polled until the function flips the flag.
#include "vorix/delay.h"
#include "vorix/export.h"
#include "vorix/jiffies.h"
#include "vorix/mutex.h"
#include "vorix/pci.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "drivers/pci/pci.h"

// Reads and writes a function's VPD one 32-bit word at a time through the address and data
// registers of its capability. pci_read_vpd and pci_write_vpd go through the ops in dev->vpd to
// the pci22 routines, which take the lock, wait out any pending access and then start their own.
// busy and flag carry state between calls: an access that timed out leaves busy set, so the next
// caller waits for it first. Until pci_vpd_pci22_init has set dev->vpd, both entry points return
// -ENODEV.
struct pci_vpd_pci22 {
	pci_vpd base;
	struct mutex lock;	/* one access at a time */
	u16 flag __guarded_by(lock);	/* the F bit that ends the pending access */
	bool busy __guarded_by(lock);
	u8 cap;	/* base and cap: set before the device's VPD is published */
};

static int pci_vpd_pci22_wait(pci_dev *dev, pci_vpd_pci22 *vpd) __requires(vpd->lock)
{
	if (!vpd->busy)
		return 0;
	// A twentieth of a second plus two ticks, 52 jiffies if HZ is 1000. The status is read before
	// the deadline is tested, so it is checked at least once.
	unsigned long timeout = jiffies + HZ / 20 + 2;
	for (;;) {
		u16 status;
		int ret = pci_user_read_config_word(dev, vpd->cap + PCI_VPD_ADDR, &status);
		if (ret)
			return ret;
		// Reads wait for F to become set, writes for it to become clear; flag holds the value
		// awaited.
		if ((status & PCI_VPD_ADDR_F) == vpd->flag) {
			vpd->busy = false;
			return 0;
		}
		if (time_after(jiffies, timeout))
			return -ETIMEDOUT;
		if (fatal_signal_pending(current))
			return -EINTR;
		if (!cond_resched())
			udelay(10);
	}
}

static ssize_t pci_vpd_pci22_read(pci_dev *dev, loff_t pos, size_t count, void *arg)
{
	auto *vpd = container_of(dev->vpd, pci_vpd_pci22, base);
	loff_t end = pos + (loff_t)count;
	u8 *buf = (u8 *)arg;
	if (pos < 0 || pos > vpd->base.len || end > vpd->base.len)
		return -EINVAL;
	if (mutex_lock_killable(&vpd->lock))
		return -EINTR;
	int ret = pci_vpd_pci22_wait(dev, vpd);
	if (ret < 0)
		goto out;
	while (pos < end) {
		// Writing the address with F clear starts a read, and the function sets F once the data
		// register is filled.
		ret = pci_user_write_config_word(dev, vpd->cap + PCI_VPD_ADDR, (u16)(pos & ~3));
		if (ret < 0)
			break;
		vpd->busy = true;
		vpd->flag = PCI_VPD_ADDR_F;
		ret = pci_vpd_pci22_wait(dev, vpd);
		if (ret < 0)
			break;
		u32 val;
		ret = pci_user_read_config_dword(dev, vpd->cap + PCI_VPD_DATA, &val);
		if (ret < 0)
			break;
		// The register delivers whole aligned words, low byte first. For pos 5 and count 2 the
		// address is 4, skip is 1, and bytes 5 and 6 are copied before pos reaches end at 7.
		unsigned int skip = pos & 3;
		for (unsigned int i = 0; i < sizeof(u32); i++) {
			if (i >= skip) {
				*buf++ = (u8)val;
				if (++pos == end)
					break;
			}
			val >>= 8;
		}
	}
out:
	mutex_unlock(&vpd->lock);
	// An error part-way returns the error alone, though earlier bytes may already be in the
	// buffer.
	return ret ? ret : (ssize_t)count;
}

static ssize_t pci_vpd_pci22_write(pci_dev *dev, loff_t pos, size_t count, const void *arg)
{
	auto *vpd = container_of(dev->vpd, pci_vpd_pci22, base);
	const u8 *buf = (const u8 *)arg;
	loff_t end = pos + (loff_t)count;
	// Only whole aligned words can be stored, so position and count must both be multiples of 4.
	if (pos < 0 || (pos & 3) || (count & 3) || end > vpd->base.len)
		return -EINVAL;
	if (mutex_lock_killable(&vpd->lock))
		return -EINTR;
	int ret = pci_vpd_pci22_wait(dev, vpd);
	if (ret < 0)
		goto out;
	while (pos < end) {
		// Bytes 11 22 33 44 (hex) become 0x44332211, the same order the read path unpacks.
		u32 val = buf[0] | ((u32)buf[1] << 8) | ((u32)buf[2] << 16) | ((u32)buf[3] << 24);
		buf += 4;
		// Data goes first, because writing the address with F set is what starts the store.
		ret = pci_user_write_config_dword(dev, vpd->cap + PCI_VPD_DATA, val);
		if (ret < 0)
			break;
		ret = pci_user_write_config_word(dev, vpd->cap + PCI_VPD_ADDR, (u16)(pos | PCI_VPD_ADDR_F));
		if (ret < 0)
			break;
		vpd->busy = true;
		vpd->flag = 0;
		ret = pci_vpd_pci22_wait(dev, vpd);
		if (ret < 0)
			break;
		pos += 4;
	}
out:
	mutex_unlock(&vpd->lock);
	return ret ? ret : (ssize_t)count;
}

static void pci_vpd_pci22_release(pci_dev *dev) { kfree(container_of(dev->vpd, pci_vpd_pci22, base)); }

static const pci_vpd_ops pci_vpd_pci22_ops = {
	.read = pci_vpd_pci22_read,
	.write = pci_vpd_pci22_write,
	.release = pci_vpd_pci22_release,
};

extern "C" int pci_vpd_pci22_init(pci_dev *dev)
{
	int cap = pci_find_capability(dev, PCI_CAP_ID_VPD);
	if (!cap)
		return -ENODEV;
	auto *vpd = (pci_vpd_pci22 *)kzalloc(sizeof(pci_vpd_pci22), GFP_KERNEL);
	if (!vpd)
		return -ENOMEM;
	// F occupies bit 15 of the address word, which leaves 15 bits of address.
	vpd->base.len = 0x8000;
	vpd->base.ops = &pci_vpd_pci22_ops;
	mutex_init(&vpd->lock);
	vpd->cap = (u8)cap;
	// Published last, once ops, lock and cap are ready for use.
	dev->vpd = &vpd->base;
	return 0;
}

extern "C" void pci_vpd_release(pci_dev *dev)
{
	if (dev->vpd && dev->vpd->ops)
		dev->vpd->ops->release(dev);
	dev->vpd = nullptr;
}

extern "C" ssize_t pci_read_vpd(pci_dev *dev, loff_t pos, size_t count, void *buf)
{
	if (!dev->vpd || !dev->vpd->ops)
		return -ENODEV;
	return dev->vpd->ops->read(dev, pos, count, buf);
}
EXPORT_SYMBOL(pci_read_vpd);

extern "C" ssize_t pci_write_vpd(pci_dev *dev, loff_t pos, size_t count, const void *buf)
{
	if (!dev->vpd || !dev->vpd->ops)
		return -ENODEV;
	return dev->vpd->ops->write(dev, pos, count, buf);
}
EXPORT_SYMBOL(pci_write_vpd);

extern "C" unsigned int pci_vpd_len(pci_dev *dev) { return dev->vpd ? dev->vpd->len : 0; }

// The length can only shrink. The attribute's size follows it when one is attached, so the two
// stay equal.
extern "C" int pci_vpd_truncate(pci_dev *dev, size_t size)
{
	if (!dev->vpd || size > dev->vpd->len)
		return -EINVAL;
	dev->vpd->len = (unsigned int)size;
	if (dev->vpd->attr)
		dev->vpd->attr->size = size;
	return 0;
}
EXPORT_SYMBOL(pci_vpd_truncate);

extern "C" bin_attribute *pci_vpd_attr(pci_dev *dev) { return dev->vpd ? dev->vpd->attr : nullptr; }
extern "C" void pci_vpd_set_attr(pci_dev *dev, bin_attribute *attr)
{
	if (dev->vpd)
		dev->vpd->attr = attr;
}
