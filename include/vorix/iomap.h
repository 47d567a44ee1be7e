/*
 * Reaches device registers through one opaque cookie, so the same read and write calls serve both
 * port and memory space. A mapping call yields the cookie, the accessors take it in place of a raw
 * address, and the matching unmap call takes the same cookie back. The devm_ forms also take the
 * device and the pcim_ forms the PCI device, so a cookie should go back through the family that
 * made it.
 */
#pragma once
// One handle for device registers in port or memory space: a cookie above
// 0x40000 is a mapped address, one in (0x10000, 0x40000) a port + 0x10000.
#include "vorix/compiler.h"
#include "vorix/types.h"

struct device;
struct pci_dev;

__BEGIN_C
unsigned int ioread8(void *addr);
unsigned int ioread16(void *addr);
unsigned int ioread16be(void *addr);
unsigned int ioread32(void *addr);
unsigned int ioread32be(void *addr);
void iowrite8(u8 val, void *addr);
void iowrite16(u16 val, void *addr);
void iowrite16be(u16 val, void *addr);
void iowrite32(u32 val, void *addr);
void iowrite32be(u32 val, void *addr);
void ioread8_rep(void *addr, void *dst, unsigned long count);
void ioread16_rep(void *addr, void *dst, unsigned long count);
void ioread32_rep(void *addr, void *dst, unsigned long count);
void iowrite8_rep(void *addr, const void *src, unsigned long count);
void iowrite16_rep(void *addr, const void *src, unsigned long count);
void iowrite32_rep(void *addr, const void *src, unsigned long count);
// The port is carried inside the pointer value: port 0x3f8 becomes cookie 0x103f8, which must
// never be dereferenced.
void *ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void *addr);
// Unmaps a memory cookie; a port cookie needs nothing.
void iounmap_cookie(void *addr);
void bad_io_access(unsigned long port, const char *access);
void *devm_ioremap(device *dev, resource_size_t offset, unsigned long size);
void *devm_ioremap_nocache(device *dev, resource_size_t offset, unsigned long size);
void devm_iounmap(device *dev, void *addr);
void *devm_ioport_map(device *dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(device *dev, void *addr);
void **pcim_iomap_table(pci_dev *pdev);
void *pcim_iomap(pci_dev *pdev, int bar, unsigned long maxlen);
void pcim_iounmap(pci_dev *pdev, void *addr);
// Returns a status, not cookies; the compiler warns if a caller drops it.
[[nodiscard]] int pcim_iomap_regions(pci_dev *pdev, u16 mask, const char *name);
[[nodiscard]] int pcim_iomap_regions_request_all(pci_dev *pdev, u16 mask, const char *name);
void pcim_iounmap_regions(pci_dev *pdev, u16 mask);
int check_signature(const volatile void *io_addr, const unsigned char *signature, int length);
__END_C
