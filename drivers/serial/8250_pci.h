#pragma once
// The 8250 PCI driver's board descriptions and tables.
#include "vorix/compiler.h"
#include "vorix/mod_devicetable_pci.h"
#include "vorix/pci_ids.h"
#include "vorix/types.h"

#define FL_BASE_MASK 0x0007
#define FL_BASE_BARS 0x0008	/* one BAR per port */
#define FL_NOIRQ 0x0080
#define FL_REGION_SZ_CAP 0x0100	/* the BAR's size caps the ports */
#define PCI_BOARD_COUNT 93

struct pciserial_board {
	u32 flags;
	u32 num_ports;
	u32 base_baud;
	u32 uart_offset;
	u32 reg_shift;
	u32 first_offset;
};

struct timedia_ports {
	u32 num;
	u16 subdevice;
};

__BEGIN_C
extern const pciserial_board pci_boards[PCI_BOARD_COUNT];
extern const pci_device_id serial_pci_tbl[];
extern const timedia_ports timedia_data[];
__END_C
