// The log lines of an error: the root port's line, then per device the
// severity, layer and agent, the unmasked status bits by name and the
// header of the packet that failed.
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "drivers/pci/pcie/aer/aerdrv.h"

// Turns one error record into log lines. aer_print_error looks up the severity text, lets two
// helpers derive the layer and the agent from the status word, and then walks the status bits
// through the name table that fits the severity. aer_print_port_info prints the port's line from
// the same kind of record. Nothing is kept between calls: all input comes from the device and the
// record.
#define AER_AGENT_RECEIVER 0
#define AER_AGENT_REQUESTER 1
#define AER_AGENT_COMPLETER 2
#define AER_AGENT_TRANSMITTER 3

#define AER_PHYSICAL_LAYER_ERROR 0
#define AER_DATA_LINK_LAYER_ERROR 1
#define AER_TRANSACTION_LAYER_ERROR 2

// Indexed directly by info->severity, so the order must match the AER severity values; a value
// outside 0 to 2 would read past the end.
static const char *const aer_error_severity_string[] = {
	"Uncorrected (Non-Fatal)",
	"Uncorrected (Fatal)",
	"Corrected",
};

static const char *const aer_error_layer[] = {
	"Physical Layer",
	"Data Link Layer",
	"Transaction Layer",
};

static const char *const aer_agent_string[] = {
	"Receiver ID",
	"Requester ID",
	"Completer ID",
	"Transmitter ID",
};

// The tables end at the entry with a null name. Bit number 0 cannot serve as the end mark, because
// it is a real entry.
struct aer_bit_name {
	int bit;
	const char *name;
};

static const aer_bit_name aer_correctable_error_string[] = {
	{0, "Receiver Error        "},
	{6, "Bad TLP               "},
	{7, "Bad DLLP              "},
	{8, "RELAY_NUM Rollover    "},
	{12, "Replay Timer Timeout  "},
	{13, "Advisory Non-Fatal    "},
	{-1, nullptr},
};

static const aer_bit_name aer_uncorrectable_error_string[] = {
	{4, "Data Link Protocol    "},
	{12, "Poisoned TLP          "},
	{13, "Flow Control Protocol "},
	{14, "Completion Timeout    "},
	{15, "Completer Abort       "},
	{16, "Unexpected Completion "},
	{17, "Receiver Overflow     "},
	{18, "Malformed TLP         "},
	{19, "ECRC                  "},
	{20, "Unsupported Request   "},
	{-1, nullptr},
};

static const char *aer_bit_text(const aer_bit_name *names, int bit)
{
	for (; names->name; names++)
		if (names->bit == bit)
			return names->name;
	return nullptr;
}

// Names one layer for the whole status word, testing the lower layers first: a correctable status
// of 0x41 has bits 0 and 6 set and is reported as physical.
static int aer_get_error_layer(const aer_err_info *info)
{
	if (info->severity == AER_CORRECTABLE) {
		if (info->status & 0x1)
			return AER_PHYSICAL_LAYER_ERROR;
		// Bits 6, 7, 8 and 12, which the correctable table names as bad packets and replay
		// trouble.
		if (info->status & 0x11c0)
			return AER_DATA_LINK_LAYER_ERROR;
		return AER_TRANSACTION_LAYER_ERROR;
	}
	if (info->status & 0x10)
		return AER_DATA_LINK_LAYER_ERROR;
	return AER_TRANSACTION_LAYER_ERROR;
}

static int aer_get_agent(const aer_err_info *info)
{
	if (info->severity != AER_CORRECTABLE) {
		if (info->status & PCI_ERR_UNC_COMP_ABORT)
			return AER_AGENT_COMPLETER;
		// Bits 20 and 14, Unsupported Request and Completion Timeout. A completer abort is tested
		// before them and wins if both are set.
		if (info->status & 0x104000)
			return AER_AGENT_REQUESTER;
		return AER_AGENT_RECEIVER;
	}
	if (info->status & 0x1100)
		return AER_AGENT_TRANSMITTER;
	return AER_AGENT_RECEIVER;
}

// Bus number in the high byte, devfn in the low one: bus 3 with devfn 0x10 gives 0x0310.
static u16 dev_requester_id(const pci_dev *dev) { return (u16)(dev->bus->number << 8 | dev->devfn); }

extern "C" void aer_print_error(pci_dev *dev, aer_err_info *info)
{
	const char *drv = dev_driver_string(&dev->dev);
	const char *name = pci_name(dev);
	u16 id = dev_requester_id(dev);
	const char *sev = aer_error_severity_string[info->severity];

	if (info->status == 0) {
		printk("%s%s %s: PCIE Bus Error: severity=%s, type=Unaccessible, id=%04x(Unregistered Agent ID)\n",
		       KERN_INFO, drv, name, sev, id);
	} else {
		printk("%s%s %s: PCIE Bus Error: severity=%s, type=%s, id=%04x(%s)\n", KERN_INFO, drv, name, sev,
		       aer_error_layer[aer_get_error_layer(info)], id, aer_agent_string[aer_get_agent(info)]);
		printk("%s%s %s:   device [%04x:%04x] error status/mask=%08x/%08x\n", KERN_INFO, drv, name,
		       dev->vendor, dev->device, info->status, info->mask);
		const aer_bit_name *names = info->severity == AER_CORRECTABLE ? aer_correctable_error_string
									      : aer_uncorrectable_error_string;
		// Masked bits are not listed, although the layer and agent above come from the full
		// status. Status 0x5000 with mask 0x1000 leaves 0x4000, so only bit 14 is printed.
		u32 shown = info->status & ~info->mask;
		for (int i = 0; i < 32; i++) {
			if (!(shown & (1u << i)))
				continue;
			const char *first = info->first_error == i ? " (First)" : "";
			if (const char *text = aer_bit_text(names, i))
				printk("%s%s %s:    [%2d] %s%s\n", KERN_INFO, drv, name, i, text, first);
			else
				printk("%s%s %s:    [%2d] Unknown Error Bit%s\n", KERN_INFO, drv, name, i, first);
		}
		if (info->tlp_header_valid) {
			const u8 *t = (const u8 *)info->tlp;
			// Each group of four bytes is printed backwards, so that a header word stored in
			// little-endian order reads as its value: bytes 01 00 00 4a come out as 4a000001.
			printk("%s%s %s:   TLP Header: %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x\n",
			       KERN_INFO, drv, name, t[3], t[2], t[1], t[0], t[7], t[6], t[5], t[4], t[11], t[10], t[9],
			       t[8], t[15], t[14], t[13], t[12]);
		}
	}
	// Worth saying only when several devices were collected for the error and this one's ID is the
	// one in the record.
	if (info->id && info->error_dev_num > 1 && info->id == id)
		printk("%s%s %s:   Error of this Agent(%04x) is reported first\n", KERN_INFO, drv, name, id);
}

extern "C" void aer_print_port_info(pci_dev *dev, aer_err_info *info)
{
	pci_printk(KERN_INFO, dev, "AER: %s%s error received: id=%04x\n", info->multi_error_valid ? "Multiple " : "",
	           aer_error_severity_string[info->severity], info->id);
}
