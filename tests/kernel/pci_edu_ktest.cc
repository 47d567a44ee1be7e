// A driver for QEMU's "edu" device, linked into the test image only: it
// binds by id, maps BAR 0, takes an MSI the device raises on request and
// moves a buffer to the device and back by DMA through the mapping layer.
// Any other function handed to it (by new_id) is bound and left alone.
#include "vorix/completion.h"
#include "vorix/dma-mapping.h"
#include "vorix/interrupt.h"
#include "vorix/iomap.h"
#include "vorix/irq.h"
#include "vorix/irqdesc.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/swiotlb.h"

#define EDU_IDENT 0x00
#define EDU_LIVENESS 0x04
#define EDU_IRQ_STATUS 0x24
#define EDU_IRQ_RAISE 0x60
#define EDU_IRQ_ACK 0x64
#define EDU_DMA_SRC 0x80
#define EDU_DMA_DST 0x88
#define EDU_DMA_COUNT 0x90
#define EDU_DMA_CMD 0x98
#define EDU_DMA_START 0x1
#define EDU_DMA_TO_RAM 0x2
#define EDU_DMA_IRQ 0x4
#define EDU_DMA_IRQ_STATUS 0x100
#define EDU_BUFFER 0x40000
#define EDU_DMA_BYTES 2048	/* QEMU refuses a transfer that ends at the end of its buffer */

extern "C" int irq_set_affinity(unsigned int irq, const cpumask *mask);

struct edu {
	pci_dev *pdev;
	void *regs;
	completion done;
	u32 last_status;
	unsigned int irqs;
	int last_cpu;
};

struct edu_results {
	int probes;		/* edu probes that ran the whole check */
	int others;		/* other functions bound through a dynamic id */
	int msi_ok;
	int msi_moved;
	int lost_msi;
	int dma_ok;
	int removes;
};
static edu_results results;

static int edu_irq(int, void *cookie)
{
	auto *e = (edu *)cookie;
	u32 status = ioread32((u8 *)e->regs + EDU_IRQ_STATUS);
	if (!status)
		return IRQ_NONE;
	iowrite32(status, (u8 *)e->regs + EDU_IRQ_ACK);
	e->last_status = status;
	e->last_cpu = smp_processor_id();
	e->irqs++;
	complete(&e->done);
	return IRQ_HANDLED;
}

static bool edu_wait(edu *e, u32 want)
{
	if (!wait_for_completion_timeout(&e->done, 5 * HZ))
		return false;
	return (e->last_status & want) == want;
}

// The device's 64-bit registers, written as two halves.
static void writeq_edu(u64 v, void *addr)
{
	iowrite32((u32)v, addr);
	iowrite32((u32)(v >> 32), (u8 *)addr + 4);
}

static bool edu_dma(edu *e, dma_addr_t src, dma_addr_t dst, u32 cmd)
{
	u8 *r = (u8 *)e->regs;
	init_completion(&e->done);
	writeq_edu(src, r + EDU_DMA_SRC);
	writeq_edu(dst, r + EDU_DMA_DST);
	writeq_edu(EDU_DMA_BYTES, r + EDU_DMA_COUNT);
	iowrite32(cmd | EDU_DMA_START | EDU_DMA_IRQ, r + EDU_DMA_CMD);
	return edu_wait(e, EDU_DMA_IRQ_STATUS);
}

static int edu_check(edu *e)
{
	pci_dev *pdev = e->pdev;
	u8 *r = (u8 *)e->regs;
	u32 ident = ioread32(r + EDU_IDENT);
	if ((ident & 0xff) != 0xed) {
		printk(KERN_ERR "edu-test %s: ident %08x is not the device's\n", pci_name(pdev), ident);
		return -ENODEV;
	}
	iowrite32(0x12345678, r + EDU_LIVENESS);
	if (ioread32(r + EDU_LIVENESS) != ~0x12345678u) {
		printk(KERN_ERR "edu-test %s: liveness register does not answer\n", pci_name(pdev));
		return -EIO;
	}
	int err = pci_enable_msi(pdev);
	if (err) {
		printk(KERN_ERR "edu-test %s: MSI refused (%d)\n", pci_name(pdev), err);
		return err < 0 ? err : -ENOSPC;
	}
	err = request_irq(pdev->irq, edu_irq, 0, "edu-test", e);
	if (err) {
		pci_disable_msi(pdev);
		return err;
	}
	init_completion(&e->done);
	iowrite32(0x5, r + EDU_IRQ_RAISE);
	if (edu_wait(e, 0x5) && pdev->msi_enabled) {
		results.msi_ok++;
		// With MSI on, a lost interrupt points at the message routing.
		results.lost_msi = pci_lost_interrupt(pdev);
		printk(KERN_INFO "edu-test %s: MSI delivered on irq %u\n", pci_name(pdev), pdev->irq);
	} else {
		printk(KERN_ERR "edu-test %s: MSI did not arrive (irqs %u)\n", pci_name(pdev), e->irqs);
	}

	// A new affinity asked from process context waits for the line's next
	// interrupt, whose acknowledgement reprograms the message: the one
	// after arrives on the processor asked for.
	if (results.msi_ok && num_online_cpus() > 1) {
		unsigned int target = 0;
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			if (cpu_online(cpu))
				target = cpu;
		cpumask only;
		cpumask_clear(&only);
		cpumask_set_cpu(target, &only);
		bool asked = irq_set_affinity(pdev->irq, &only) == 0;
		bool ok = asked;
		for (int round = 0; ok && round < 2; round++) {
			init_completion(&e->done);
			iowrite32(0x7, r + EDU_IRQ_RAISE);
			ok = edu_wait(e, 0x7);
		}
		irq_desc *desc = irq_to_desc(pdev->irq);
		if (ok && e->last_cpu == (int)target && !(irq_desc_status_snapshot(desc) & IRQ_AFFINITY_PENDING)) {
			results.msi_moved++;
			printk(KERN_INFO "edu-test %s: MSI moved to cpu %u\n", pci_name(pdev), target);
		} else {
			printk(KERN_ERR "edu-test %s: MSI not moved to cpu %u (%s, last on cpu %d)\n", pci_name(pdev),
			       target, asked ? "asked" : "refused", e->last_cpu);
		}
		if (asked)
			(void)irq_set_affinity(pdev->irq, cpu_online_mask);
	}

	// The device reaches 28 bits of address unless QEMU was told more; a
	// bounce pool beyond that reach refuses the mask.
	if (pci_set_dma_mask(pdev, DMA_BIT_MASK(28)) || dma_set_mask(&pdev->dev, DMA_BIT_MASK(28))) {
		printk(KERN_INFO "edu-test %s: 28-bit DMA mask refused, trying 32 bits\n", pci_name(pdev));
		if (pci_set_dma_mask(pdev, DMA_BIT_MASK(32)) || dma_set_mask(&pdev->dev, DMA_BIT_MASK(32)))
			printk(KERN_ERR "edu-test %s: 32-bit DMA mask refused\n", pci_name(pdev));
	}
	// Ordinary kernel memory: past 4 GiB it is out of the device's reach.
	auto *out = (u8 *)kmalloc(EDU_DMA_BYTES, GFP_KERNEL);
	auto *in = (u8 *)kzalloc(EDU_DMA_BYTES, GFP_KERNEL);
	if (out && in) {
		for (int i = 0; i < EDU_DMA_BYTES; i++)
			out[i] = (u8)(i * 7 + 3);
		dma_addr_t a = dma_map_single(&pdev->dev, out, EDU_DMA_BYTES, DMA_TO_DEVICE);
		dma_addr_t b = dma_map_single(&pdev->dev, in, EDU_DMA_BYTES, DMA_FROM_DEVICE);
		if (dma_mapping_error(&pdev->dev, a) || dma_mapping_error(&pdev->dev, b)) {
			printk(KERN_ERR "edu-test %s: DMA mapping failed\n", pci_name(pdev));
		} else {
			// Forced bounce buffering must hand the device pool addresses.
			bool bounced = is_swiotlb_buffer(a) && is_swiotlb_buffer(b);
			if (bounced)
				printk(KERN_INFO "edu-test %s: DMA through bounce buffers\n", pci_name(pdev));
			else if (swiotlb_force)
				printk(KERN_ERR "edu-test %s: forced bounce buffering not used\n", pci_name(pdev));
			bool ok = (bounced || !swiotlb_force) && edu_dma(e, a, EDU_BUFFER, 0) &&
				  edu_dma(e, EDU_BUFFER, b, EDU_DMA_TO_RAM);
			dma_unmap_single(&pdev->dev, a, EDU_DMA_BYTES, DMA_TO_DEVICE);
			dma_unmap_single(&pdev->dev, b, EDU_DMA_BYTES, DMA_FROM_DEVICE);
			if (ok && !memcmp(out, in, EDU_DMA_BYTES)) {
				results.dma_ok++;
				printk(KERN_INFO "edu-test %s: DMA round trip of %d bytes ok\n", pci_name(pdev),
				       EDU_DMA_BYTES);
			} else {
				printk(KERN_ERR "edu-test %s: DMA round trip failed (%s)\n", pci_name(pdev),
				       ok ? "data differs" : "no completion");
			}
		}
	}
	kfree(out);
	kfree(in);
	return 0;
}

static int edu_probe(pci_dev *pdev, const pci_device_id *id)
{
	if (pdev->vendor != PCI_VENDOR_ID_QEMU || pdev->device != PCI_DEVICE_ID_QEMU_EDU) {
		results.others++;
		printk(KERN_INFO "edu-test %s: bound by a dynamic id (driver data %lu)\n", pci_name(pdev),
		       id->driver_data);
		return 0;
	}
	auto *e = (edu *)kzalloc(sizeof(edu), GFP_KERNEL);
	if (!e)
		return -ENOMEM;
	e->pdev = pdev;
	int err = pci_enable_device(pdev);
	if (err)
		goto free;
	err = pci_request_regions(pdev, "edu-test");
	if (err)
		goto disable;
	e->regs = pci_iomap(pdev, 0, 0);
	if (!e->regs) {
		err = -ENOMEM;
		goto release;
	}
	pci_set_master(pdev);
	err = edu_check(e);
	if (err)
		goto unmap;
	pci_set_drvdata(pdev, e);
	results.probes++;
	return 0;
unmap:
	pci_iounmap(pdev, e->regs);
release:
	pci_release_regions(pdev);
disable:
	pci_disable_device(pdev);
free:
	kfree(e);
	return err;
}

static void edu_remove(pci_dev *pdev)
{
	results.removes++;
	auto *e = (edu *)pci_get_drvdata(pdev);
	if (!e)
		return;
	free_irq(pdev->irq, e);
	pci_disable_msi(pdev);
	pci_iounmap(pdev, e->regs);
	pci_release_regions(pdev);
	pci_clear_master(pdev);
	pci_disable_device(pdev);
	pci_set_drvdata(pdev, nullptr);
	kfree(e);
	printk(KERN_INFO "edu-test %s: unbound\n", pci_name(pdev));
}

static const pci_device_id edu_ids[] = {
	{PCI_DEVICE(PCI_VENDOR_ID_QEMU, PCI_DEVICE_ID_QEMU_EDU)},
	{0, 0, 0, 0, 0, 0, 0},
};

static pci_driver edu_driver = {
	.node = {nullptr, nullptr},
	.name = "edu-test",
	.id_table = edu_ids,
	.probe = edu_probe,
	.remove = edu_remove,
	.suspend = nullptr,
	.resume = nullptr,
	.shutdown = nullptr,
	.driver = {},
	.dynids = {},
};

KTEST_THREADED(pci_edu_msi_dma)
{
	pci_dev *pdev = pci_get_device(PCI_VENDOR_ID_QEMU, PCI_DEVICE_ID_QEMU_EDU, nullptr);
	if (!pdev)
		KTEST_SKIP("no edu device (boot with -device edu)");
	// On its firmware line under ACPI routing, before any driver.
	KEXPECT(pci_lost_interrupt(pdev) == PCI_LOST_IRQ_DISABLE_ACPI);
	// A bus that cannot carry MSI refuses it to every function below it,
	// and passes that on to the buses created behind it.
	pdev->bus->bus_flags |= PCI_BUS_FLAGS_NO_MSI;
	KEXPECT(pci_enable_msi(pdev) == -EINVAL && !pdev->msi_enabled);
	pci_bus *child = pci_add_new_bus(pdev->bus, nullptr, 0xfe);
	KEXPECT(child && (child->bus_flags & PCI_BUS_FLAGS_NO_MSI));
	pdev->bus->bus_flags &= (unsigned short)~PCI_BUS_FLAGS_NO_MSI;
	if (child) {
		down_write(&pci_bus_sem);
		list_del(&child->node);
		up_write(&pci_bus_sem);
		put_device(&child->dev);
	}
	KEXPECT(pci_register_driver(&edu_driver) == 0);
	KEXPECT(pdev->driver == &edu_driver);
	KEXPECT(results.probes == 1);
	KEXPECT(results.msi_ok == 1);
	KEXPECT(results.msi_moved == (num_online_cpus() > 1 ? 1 : 0));
	KEXPECT(results.lost_msi == PCI_LOST_IRQ_DISABLE_MSI);
	KEXPECT(results.dma_ok == 1);
	pci_dev_put(pdev);
	// The driver stays registered: the machine test binds and unbinds it
	// through sysfs afterwards.
}
