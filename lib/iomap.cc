// Register accessors over iomap cookies, port and memory mappings of PCI
// BARs, and their managed forms that go away with the driver.
#include "asm/io.h"
#include "vorix/bug.h"
#include "vorix/device.h"
#include "vorix/io.h"
#include "vorix/iomap.h"
#include "vorix/pci.h"
#include "vorix/printk.h"

#define PIO_OFFSET 0x10000UL
#define PIO_MASK 0x0ffffUL
#define PIO_RESERVED 0x40000UL

static int bad_io_budget = 10;

extern "C" void bad_io_access(unsigned long port, const char *access)
{
	if (bad_io_budget > 0) {
		bad_io_budget--;
		printk(KERN_ERR "Bad IO access at port %#lx (%s)\n", port, access);
		WARN_ON_AT(1, "lib/iomap", 50);
	}
}

// The description names the port access the cookie asked for; it is what
// the report prints.
#define IO_COND(addr, what, is_pio, is_mmio)                                 \
	do {                                                                 \
		unsigned long port = (unsigned long)(addr);                  \
		if (port >= PIO_RESERVED) {                                  \
			is_mmio;                                             \
		} else if (port > PIO_OFFSET) {                              \
			port &= PIO_MASK;                                    \
			is_pio;                                              \
		} else                                                       \
			bad_io_access(port, what);                           \
	} while (0)

static u16 swab16_(u16 v) { return __builtin_bswap16(v); }
static u32 swab32_(u32 v) { return __builtin_bswap32(v); }

extern "C" {
unsigned int ioread8(void *addr)
{
	IO_COND(addr, "return inb(port)", return inb((u16)port), return readb(addr));
	return 0xff;
}
unsigned int ioread16(void *addr)
{
	IO_COND(addr, "return inw(port)", return inw((u16)port), return readw(addr));
	return 0xffff;
}
unsigned int ioread16be(void *addr)
{
	IO_COND(addr, "return pio_read16be(port)", return swab16_(inw((u16)port)), return swab16_(readw(addr)));
	return 0xffff;
}
unsigned int ioread32(void *addr)
{
	IO_COND(addr, "return inl(port)", return inl((u16)port), return readl(addr));
	return 0xffffffff;
}
unsigned int ioread32be(void *addr)
{
	IO_COND(addr, "return pio_read32be(port)", return swab32_(inl((u16)port)), return swab32_(readl(addr)));
	return 0xffffffff;
}
void iowrite8(u8 val, void *addr) { IO_COND(addr, "outb(val,port)", outb(val, (u16)port), writeb(val, addr)); }
void iowrite16(u16 val, void *addr) { IO_COND(addr, "outw(val,port)", outw(val, (u16)port), writew(val, addr)); }
void iowrite16be(u16 val, void *addr)
{
	IO_COND(addr, "pio_write16be(val,port)", outw(swab16_(val), (u16)port), writew(swab16_(val), addr));
}
void iowrite32(u32 val, void *addr) { IO_COND(addr, "outl(val,port)", outl(val, (u16)port), writel(val, addr)); }
void iowrite32be(u32 val, void *addr)
{
	IO_COND(addr, "pio_write32be(val,port)", outl(swab32_(val), (u16)port), writel(swab32_(val), addr));
}

#define REP_READ(name, what, type, pio, mmio)                                                         \
	void name(void *addr, void *dst, unsigned long count)                                         \
	{                                                                                             \
		type *d = (type *)dst;                                                                \
		IO_COND(addr, what, while (count--) *d++ = pio((u16)port), while (count--) *d++ = mmio(addr)); \
	}
#define REP_WRITE(name, what, type, pio, mmio)                                                        \
	void name(void *addr, const void *src, unsigned long count)                                   \
	{                                                                                             \
		const type *s = (const type *)src;                                                    \
		IO_COND(addr, what, while (count--) pio(*s++, (u16)port), while (count--) mmio(*s++, addr)); \
	}
REP_READ(ioread8_rep, "insb(port,dst,count)", u8, inb, readb)
REP_READ(ioread16_rep, "insw(port,dst,count)", u16, inw, readw)
REP_READ(ioread32_rep, "insl(port,dst,count)", u32, inl, readl)
REP_WRITE(iowrite8_rep, "outsb(port, src, count)", u8, outb, writeb)
REP_WRITE(iowrite16_rep, "outsw(port, src, count)", u16, outw, writew)
REP_WRITE(iowrite32_rep, "outsl(port, src,count)", u32, outl, writel)

void *ioport_map(unsigned long port, unsigned int nr)
{
	(void)nr;
	if (port > PIO_MASK)
		return nullptr;
	return (void *)(port + PIO_OFFSET);
}

void ioport_unmap(void *addr) { (void)addr; }

void iounmap_cookie(void *addr) { IO_COND(addr, "", /* nothing */, iounmap(addr)); }

int check_signature(const volatile void *io_addr, const unsigned char *signature, int length)
{
	const volatile u8 *p = (const volatile u8 *)io_addr;
	while (length--)
		if (readb(p++) != *signature++)
			return 0;
	return 1;
}

// ---- Managed mappings ----

static void devm_ioremap_release(device *dev, void *res)
{
	(void)dev;
	iounmap(*(void **)res);
}

static int devm_ioremap_match(device *dev, void *res, void *match_data)
{
	(void)dev;
	return *(void **)res == match_data;
}

void *devm_ioremap(device *dev, resource_size_t offset, unsigned long size)
{
	auto **ptr = (void **)__devres_alloc(devm_ioremap_release, sizeof(void *), GFP_KERNEL, "devm_ioremap_release");
	if (!ptr)
		return nullptr;
	void *addr = ioremap_nocache(offset, size);
	if (addr) {
		*ptr = addr;
		devres_add(dev, ptr);
	} else {
		devres_free(ptr);
	}
	return addr;
}

void *devm_ioremap_nocache(device *dev, resource_size_t offset, unsigned long size)
{
	return devm_ioremap(dev, offset, size);
}

void devm_iounmap(device *dev, void *addr)
{
	iounmap(addr);
	WARN_ON_AT(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, addr), "lib/iomap", 280);
}

static void devm_ioport_map_release(device *dev, void *res)
{
	(void)dev;
	ioport_unmap(*(void **)res);
}

void *devm_ioport_map(device *dev, unsigned long port, unsigned int nr)
{
	auto **ptr = (void **)__devres_alloc(devm_ioport_map_release, sizeof(void *), GFP_KERNEL,
					     "devm_ioport_map_release");
	if (!ptr)
		return nullptr;
	void *addr = ioport_map(port, nr);
	if (addr) {
		*ptr = addr;
		devres_add(dev, ptr);
	} else {
		devres_free(ptr);
	}
	return addr;
}

void devm_ioport_unmap(device *dev, void *addr)
{
	ioport_unmap(addr);
	WARN_ON_AT(devres_destroy(dev, devm_ioport_map_release, devm_ioremap_match, addr), "lib/iomap", 280);
}

struct pcim_iomap_devres {
	void *table[6];
};

static void pcim_iomap_release(device *gendev, void *res)
{
	pci_dev *dev = container_of(gendev, pci_dev, dev);
	auto *this_ = (pcim_iomap_devres *)res;
	for (int i = 0; i < 6; i++)
		if (this_->table[i])
			pci_iounmap(dev, this_->table[i]);
}

void **pcim_iomap_table(pci_dev *pdev)
{
	auto *dr = (pcim_iomap_devres *)devres_find(&pdev->dev, pcim_iomap_release, nullptr, nullptr);
	if (dr)
		return dr->table;
	auto *n = (pcim_iomap_devres *)__devres_alloc(pcim_iomap_release, sizeof(pcim_iomap_devres), GFP_KERNEL,
						      "pcim_iomap_release");
	if (!n)
		return nullptr;
	dr = (pcim_iomap_devres *)devres_get(&pdev->dev, n, nullptr, nullptr);
	return dr->table;
}

void *pcim_iomap(pci_dev *pdev, int bar, unsigned long maxlen)
{
	if (bar < 0 || bar >= 6)
		return nullptr;
	void **tbl = pcim_iomap_table(pdev);
	if (!tbl || tbl[bar])
		return nullptr;
	tbl[bar] = pci_iomap(pdev, bar, maxlen);
	return tbl[bar];
}

void pcim_iounmap(pci_dev *pdev, void *addr)
{
	pci_iounmap(pdev, addr);
	void **tbl = pcim_iomap_table(pdev);
	if (!tbl)
		return;
	for (int i = 0; i < 6; i++)
		if (tbl[i] == addr) {
			tbl[i] = nullptr;
			return;
		}
	WARN_ON_AT(1, "lib/iomap", 345);
}

int pcim_iomap_regions(pci_dev *pdev, u16 mask, const char *name)
{
	void **iomap = pcim_iomap_table(pdev);
	if (!iomap)
		return -ENOMEM;
	int i, rc = 0;
	for (i = 0; i < 6; i++) {
		if (!(mask & (1 << i)))
			continue;
		rc = -EINVAL;
		unsigned long len = (unsigned long)pci_resource_len(pdev, i);
		if (!len)
			goto err_inval;
		rc = pci_request_region(pdev, i, name);
		if (rc)
			goto err_inval;
		rc = -ENOMEM;
		if (!pcim_iomap(pdev, i, 0))
			goto err_region;
	}
	return 0;
err_region:
	pci_release_region(pdev, i);
err_inval:
	while (--i >= 0) {
		if (!(mask & (1 << i)))
			continue;
		pcim_iounmap(pdev, iomap[i]);
		pci_release_region(pdev, i);
	}
	return rc;
}

int pcim_iomap_regions_request_all(pci_dev *pdev, u16 mask, const char *name)
{
	int request_mask = ((1 << 6) - 1) & ~mask;
	for (int i = 0; i < 6; i++)
		if ((request_mask & (1 << i)) && pci_request_region(pdev, i, name)) {
			while (--i >= 0)
				if (request_mask & (1 << i))
					pci_release_region(pdev, i);
			return -EBUSY;
		}
	int rc = pcim_iomap_regions(pdev, mask, name);
	if (rc)
		for (int i = 0; i < 6; i++)
			if (request_mask & (1 << i))
				pci_release_region(pdev, i);
	return rc;
}

void pcim_iounmap_regions(pci_dev *pdev, u16 mask)
{
	void **iomap = pcim_iomap_table(pdev);
	if (!iomap)
		return;
	for (int i = 0; i < 6; i++) {
		if (!(mask & (1 << i)))
			continue;
		pcim_iounmap(pdev, iomap[i]);
		pci_release_region(pdev, i);
	}
}
}
