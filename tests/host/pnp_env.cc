// The machine behind tests/host/pnp_env.h.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include "pnp_env.h"
#include "vorix/errno.h"
#include "vorix/irq.h"
#include "vorix/slab.h"

namespace {
// Both ends of a range belong to it.
std::vector<std::pair<u64, u64>> busy_io;
std::set<unsigned> busy_irq, busy_dma;
// Held by pointer so that a device keeps its address when the vector grows; pci_get_device hands
// out these addresses and later looks them up.
std::vector<std::unique_ptr<pci_dev>> pcis;
// Holds each device made by pnp_env_dev, listed or not, so that pnp_env_free_all finds them all.
std::vector<pnp_dev *> devs;
}

extern "C" {
LIST_HEAD(pnp_global);
DEFINE_SPINLOCK(pnp_lock);
int pnp_debug;
resource ioport_resource = {.start = 0, .end = 0xffff};
resource iomem_resource = {.start = 0, .end = ~0ULL};

const char *dev_name(const device *dev) { return dev->kobj.name ? dev->kobj.name : ""; }
const char *dev_driver_string(const device *) { return "pnp"; }

void *pnp_alloc(long size) { return kzalloc(size, GFP_KERNEL); }
// Appends, so the first id given stays first. It copies exactly 7 characters, which the caller's
// id must have; the zeroed allocation supplies the terminator.
pnp_id *pnp_add_id(pnp_dev *dev, const char *id)
{
	auto *p = (pnp_id *)kzalloc(sizeof(pnp_id), GFP_KERNEL);
	memcpy(p->id, id, 7);
	pnp_id **pp = &dev->id;
	while (*pp)
		pp = &(*pp)->next;
	*pp = p;
	return p;
}
// Plain comparison of whole ids without regard to case; wildcards are not understood here.
int compare_pnp_id(pnp_id *pos, const char *id)
{
	for (; pos; pos = pos->next)
		if (!strcasecmp(pos->id, id))
			return 1;
	return 0;
}

// Only ports can be busy; memory is always free. Asking for 16 ports at 0x220 covers 0x220-0x22f,
// so a busy range ending at 0x220 conflicts and one starting at 0x230 does not.
int __check_region(resource *root, resource_size_t start, resource_size_t n)
{
	if (root != &ioport_resource)
		return 0;
	for (auto &r : busy_io)
		if (start <= r.second && start + n - 1 >= r.first)
			return -EBUSY;
	return 0;
}

// Only looks the line up and records nothing, so a trial request leaves nothing for free_irq to
// undo.
int request_threaded_irq(unsigned int irq, irq_handler_t, irq_handler_t, unsigned long, const char *, void *)
{
	return busy_irq.count(irq) ? -EBUSY : 0;
}
void free_irq(unsigned int, void *) {}
int request_dma(unsigned int dmanr, const char *) { return busy_dma.count(dmanr) ? -EBUSY : 0; }
void free_dma(unsigned int) {}
void pcibios_penalize_isa_irq(int, int) {}

// Null starts the walk, otherwise the device after from is returned. The ids are ignored, and a
// from that is not found ends the walk.
pci_dev *pci_get_device(unsigned int, unsigned int, pci_dev *from)
{
	size_t i = 0;
	if (from) {
		while (i < pcis.size() && pcis[i].get() != from)
			i++;
		i++;
	}
	return i < pcis.size() ? pcis[i].get() : nullptr;
}
void pci_dev_put(pci_dev *) {}
int pci_read_config_dword(pci_dev *dev, int where, u32 *val)
{
	*val = where == 8 ? dev->saved_config_space[2] : 0;
	return 0;
}
}

void pnp_env_reset()
{
	pnp_env_free_all();
	busy_io.clear();
	busy_irq.clear();
	busy_dma.clear();
	pcis.clear();
	// -1 marks a free slot in the boot-option reservations.
	for (int &v : pnp_reserve_irq)
		v = -1;
	for (int &v : pnp_reserve_dma)
		v = -1;
	for (int &v : pnp_reserve_io)
		v = -1;
	for (int &v : pnp_reserve_mem)
		v = -1;
}
void pnp_env_busy_io(u64 start, u64 end) { busy_io.push_back({start, end}); }
void pnp_env_busy_irq(unsigned irq) { busy_irq.insert(irq); }
void pnp_env_busy_dma(unsigned dma) { busy_dma.insert(dma); }
void pnp_env_add_pci(const pnp_env_pci &p)
{
	auto d = std::make_unique<pci_dev>();
	memset(d.get(), 0, sizeof(pci_dev));
	d->irq = p.irq;
	d->saved_config_space[2] = p.class_rev;
	static char pci_name[] = "0000:00:1f.1";
	d->dev.kobj.name = pci_name;	/* outlives every test's devices */
	for (size_t i = 0; i < p.bars.size() && i < 6; i++) {
		d->resource[i].start = p.bars[i].first;
		d->resource[i].end = p.bars[i].second;
		d->resource[i].flags = IORESOURCE_IO;
	}
	pcis.push_back(std::move(d));
}

pnp_dev *pnp_env_dev(const char *id, bool listed, int capabilities)
{
	auto *dev = (pnp_dev *)kzalloc(sizeof(pnp_dev), GFP_KERNEL);
	INIT_LIST_HEAD(&dev->resources);
	INIT_LIST_HEAD(&dev->options);
	// An unlisted device is linked to itself, so the list_del in pnp_env_free_all works for it
	// too.
	INIT_LIST_HEAD(&dev->global_list);
	INIT_LIST_HEAD(&dev->card_list);
	INIT_LIST_HEAD(&dev->protocol_list);
	dev->capabilities = capabilities;
	// Comes from strdup, so it is released with free, not kfree.
	dev->dev.kobj.name = strdup(id);
	pnp_add_id(dev, id);
	if (listed)
		list_add_tail(&dev->global_list, &pnp_global);
	devs.push_back(dev);
	return dev;
}

// Safe to repeat, as devs is emptied at the end: both the tear-down and the next reset call it.
void pnp_env_free_all()
{
	for (pnp_dev *dev : devs) {
		list_del(&dev->global_list);
		pnp_free_resources(dev);
		pnp_free_options(dev);
		while (dev->id) {
			pnp_id *n = dev->id->next;
			kfree(dev->id);
			dev->id = n;
		}
		free((void *)dev->dev.kobj.name);
		kfree(dev);
	}
	devs.clear();
	INIT_LIST_HEAD(&pnp_global);
}
