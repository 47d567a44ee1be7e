#pragma once
// The VGA arbiter: which VGA-class PCI device owns the legacy VGA I/O
// ports and memory, moved on request (drivers/gpu/vga/vgaarb.cc).
#include "vorix/compiler.h"

struct pci_dev;

#define VGA_RSRC_NONE 0x00
#define VGA_RSRC_LEGACY_IO 0x01
#define VGA_RSRC_LEGACY_MEM 0x02
#define VGA_RSRC_LEGACY_MASK (VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM)
#define VGA_RSRC_NORMAL_IO 0x04
#define VGA_RSRC_NORMAL_MEM 0x08

__BEGIN_C
pci_dev *vga_default_device(void);
[[nodiscard]] int vga_get(pci_dev *pdev, unsigned int rsrc, int interruptible);
[[nodiscard]] int vga_tryget(pci_dev *pdev, unsigned int rsrc);
void vga_put(pci_dev *pdev, unsigned int rsrc);
void vga_set_legacy_decoding(pci_dev *pdev, unsigned int decodes);
int vga_client_register(pci_dev *pdev, void *cookie, void (*irq_set_state)(void *cookie, bool state),
			unsigned int (*set_vga_decode)(void *cookie, bool state));
__END_C
