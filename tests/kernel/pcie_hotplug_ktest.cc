// A driver for QEMU's edu device in a hot-plug slot, linked into the test
// image: its probe takes a while (so that a removal can arrive during
// it), it proves the device answers through its BAR, counts the error
// recovery steps the error-reporting service takes it through, and says
// when it is removed. The ktest only registers it; the machine test
// plugs, breaks and pulls the device.
#include "vorix/delay.h"
#include "vorix/iomap.h"
#include "vorix/ktest.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/timer.h"

#define EDU_IDENT 0x00
#define EDU_LIVENESS 0x04

struct edu_hp_counts {
	int probes;
	int removes;
	int detected;
	int mmio;
	int resumes;
};
static edu_hp_counts counts;

static bool edu_alive(pci_dev *pdev, void *regs)
{
	u32 ident = ioread32((u8 *)regs + EDU_IDENT);
	iowrite32(0x0badf00d, (u8 *)regs + EDU_LIVENESS);
	u32 back = ioread32((u8 *)regs + EDU_LIVENESS);
	if ((ident & 0xff) != 0xed || back != ~0x0badf00du) {
		printk(KERN_ERR "edu-hp %s: device does not answer (ident %08x)\n", pci_name(pdev), ident);
		return false;
	}
	return true;
}

static int edu_hp_probe(pci_dev *pdev, const pci_device_id *)
{
	printk(KERN_INFO "edu-hp %s: probe started\n", pci_name(pdev));
	// A slow probe: a removal request may come in meanwhile.
	msleep(1500);
	int err = pci_enable_device(pdev);
	if (err)
		return err;
	err = pci_request_regions(pdev, "edu-hp");
	if (err)
		goto disable;
	{
		void *regs = pci_ioremap_bar(pdev, 0);
		if (!regs) {
			err = -ENOMEM;
			goto release;
		}
		if (!edu_alive(pdev, regs)) {
			pci_iounmap(pdev, regs);
			err = -EIO;
			goto release;
		}
		pci_set_drvdata(pdev, regs);
	}
	counts.probes++;
	printk(KERN_INFO "edu-hp %s: bound, device answers (probe %d)\n", pci_name(pdev), counts.probes);
	return 0;
release:
	pci_release_regions(pdev);
disable:
	pci_disable_device(pdev);
	return err;
}

static void edu_hp_remove(pci_dev *pdev)
{
	void *regs = pci_get_drvdata(pdev);
	pci_iounmap(pdev, regs);
	pci_release_regions(pdev);
	pci_disable_device(pdev);
	counts.removes++;
	printk(KERN_INFO "edu-hp %s: removed (remove %d)\n", pci_name(pdev), counts.removes);
}

static pci_ers_result_t edu_hp_error_detected(pci_dev *pdev, pci_channel_state_t state)
{
	counts.detected++;
	printk(KERN_INFO "edu-hp %s: error detected, channel state %d (%d)\n", pci_name(pdev), state, counts.detected);
	return ERS_RESULT_CAN_RECOVER;
}

static pci_ers_result_t edu_hp_mmio_enabled(pci_dev *pdev)
{
	counts.mmio++;
	bool ok = edu_alive(pdev, pci_get_drvdata(pdev));
	printk(KERN_INFO "edu-hp %s: registers %s after the error (%d)\n", pci_name(pdev), ok ? "answer" : "dead",
	       counts.mmio);
	return ok ? ERS_RESULT_RECOVERED : ERS_RESULT_NEED_RESET;
}

static void edu_hp_resume(pci_dev *pdev)
{
	counts.resumes++;
	printk(KERN_INFO "edu-hp %s: resumed, error state %d (%d)\n", pci_name(pdev), pdev->error_state,
	       counts.resumes);
}

static const pci_error_handlers edu_hp_err = {
	.error_detected = edu_hp_error_detected,
	.mmio_enabled = edu_hp_mmio_enabled,
	.link_reset = nullptr,
	.slot_reset = nullptr,
	.resume = edu_hp_resume,
};

static const pci_device_id edu_hp_ids[] = {
	{PCI_DEVICE(PCI_VENDOR_ID_QEMU, PCI_DEVICE_ID_QEMU_EDU)},
	{},
};

static pci_driver edu_hp_driver = {
	.node = {nullptr, nullptr},
	.name = "edu-hp",
	.id_table = edu_hp_ids,
	.probe = edu_hp_probe,
	.remove = edu_hp_remove,
	.suspend = nullptr,
	.resume = nullptr,
	.shutdown = nullptr,
	.err_handler = &edu_hp_err,
	.driver = {},
	.dynids = {},
};

KTEST_THREADED(pcie_hotplug_driver)
{
	KEXPECT(pci_register_driver(&edu_hp_driver) == 0);
	// Stays registered: the slot is filled and emptied from outside.
}
