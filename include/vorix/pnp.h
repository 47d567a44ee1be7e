/*
 * Describes a device by the resources it has now, a list of pnp_resource, and by the
 * configurations it could take, a list of pnp_option. Alternatives are grouped through a packed
 * flags word: pnp_new_dependent_set makes one, the option registration calls take it, and the
 * pnp_option_ helpers decode it. A protocol supplies the callbacks that read, write or disable a
 * device, and the pnp_can_ macros combine these with the device's own capability bits. The inline
 * readers at the end look a resource up by type and index and turn a missing one into a default
 * value.
 */
#pragma once
// The PnP bus: configurable legacy devices described by protocols, their
// identifiers, possible configurations (options) and current resources,
// the resource manager that picks a configuration, cards of several
// devices and the drivers of both (drivers/pnp/).
#include "vorix/compiler.h"
#include "vorix/device.h"
#include "vorix/ioport.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"

#define PNP_READY 0
#define PNP_ATTACHED 1

#define PNP_READ 0x0001
#define PNP_WRITE 0x0002
#define PNP_DISABLE 0x0004
#define PNP_CONFIGURABLE 0x0008
// These three need both the protocol's callback and the device's capability bit, so test them
// before calling through the protocol, whose pointers may be null. Each expands dev twice: pass no
// expression with side effects.
#define pnp_can_read(dev) (((dev)->protocol->get) && ((dev)->capabilities & PNP_READ))
#define pnp_can_write(dev) (((dev)->protocol->set) && ((dev)->capabilities & PNP_WRITE))
#define pnp_can_disable(dev) (((dev)->protocol->disable) && ((dev)->capabilities & PNP_DISABLE))
// An active device cannot be configured, whatever its capabilities say.
#define pnp_can_configure(dev) ((!(dev)->active) && ((dev)->capabilities & PNP_CONFIGURABLE))

#define PNP_DRIVER_RES_DO_NOT_CHANGE 0x0001
// Contains the do-not-change bit, so a plain "flags & PNP_DRIVER_RES_DISABLE" is also true for
// 0x0001. Mask with it and compare the result with 0x0003.
#define PNP_DRIVER_RES_DISABLE 0x0003

// Resource entry flags beyond the common ones of vorix/ioport.h.
#define PNP_RES_TYPE_MASK 0x00000f00UL
#define IORESOURCE_BITS 0x000000ff
#define IORESOURCE_IRQ_SHAREABLE 0x10
#define IORESOURCE_PNP_READONLY 0x00002000
#define IORESOURCE_PNP_CACHEABLE 0x00004000
#define IORESOURCE_PNP_RANGELENGTH 0x00008000
#define IORESOURCE_PNP_SHADOWABLE 0x00010000
#define IORESOURCE_DISABLED 0x10000000UL
#define IORESOURCE_PNP_AUTO 0x40000000

// Option flags bytes.
#define IORESOURCE_IO_16BIT_ADDR 0x01
// From here on the same bit has a different meaning for each resource type: 0x01 is writeable for
// memory, high edge for an IRQ and part of the width for DMA. Know the type before testing a bit.
#define IORESOURCE_MEM_WRITEABLE 0x01
#define IORESOURCE_MEM_CACHEABLE 0x02
#define IORESOURCE_MEM_RANGELENGTH 0x04
// The memory width is a two-bit field, not two flags. Mask first and compare: 0x28 & 0x18 is 0x08,
// so 16-bit, and the remaining 0x20 means shadowable. The 8-bit width is 0 and cannot be found by
// testing a bit.
#define IORESOURCE_MEM_TYPE_MASK 0x18
#define IORESOURCE_MEM_8BIT 0x00
#define IORESOURCE_MEM_16BIT 0x08
#define IORESOURCE_MEM_8AND16BIT 0x10
#define IORESOURCE_MEM_32BIT 0x18
#define IORESOURCE_MEM_SHADOWABLE 0x20
#define IORESOURCE_MEM_EXPANSIONROM 0x40
#define IORESOURCE_IRQ_HIGHEDGE 0x01
#define IORESOURCE_IRQ_LOWEDGE 0x02
#define IORESOURCE_IRQ_HIGHLEVEL 0x04
#define IORESOURCE_IRQ_LOWLEVEL 0x08
#define IORESOURCE_IRQ_OPTIONAL 0x20
// DMA flags hold two such fields, width in bits 0-1 and speed in bits 6-7, around single-bit
// flags. For example 0x46 is 16-bit (0x02), bus master (0x04) and type A (0x40).
#define IORESOURCE_DMA_TYPE_MASK 0x03
#define IORESOURCE_DMA_8BIT 0x00
#define IORESOURCE_DMA_8AND16BIT 0x01
#define IORESOURCE_DMA_16BIT 0x02
#define IORESOURCE_DMA_MASTER 0x04
#define IORESOURCE_DMA_BYTE 0x08
#define IORESOURCE_DMA_WORD 0x10
#define IORESOURCE_DMA_SPEED_MASK 0xc0
#define IORESOURCE_DMA_COMPATIBLE 0x00
#define IORESOURCE_DMA_TYPEA 0x40
#define IORESOURCE_DMA_TYPEB 0x80
#define IORESOURCE_DMA_TYPEF 0xc0

// Layout of an option's flags word: bit 31 marks a dependent option, bits 12-27 hold the set
// number and bits 0-11 the priority. Set 2 with priority 1 is 0x80002001.
#define PNP_OPTION_DEPENDENT 0x80000000
#define PNP_OPTION_SET_MASK 0xffff
#define PNP_OPTION_SET_SHIFT 12
#define PNP_OPTION_PRIORITY_MASK 0xfff
#define PNP_OPTION_PRIORITY_SHIFT 0

#define PNP_RES_PRIORITY_PREFERRED 0
#define PNP_RES_PRIORITY_ACCEPTABLE 1
#define PNP_RES_PRIORITY_FUNCTIONAL 2
// The largest value the priority field can hold, so it compares as worse than every named
// priority.
#define PNP_RES_PRIORITY_INVALID PNP_OPTION_PRIORITY_MASK

#define PNP_IRQ_NR 256
#define PNP_MAX_DEVICES 8
// Room for an EISA-style identifier of seven characters, such as PNP0501, and its terminating NUL.
#define PNP_ID_LEN 8
#define PNP_NAME_LEN 50

struct pnp_dev;
struct pnp_card;
struct pnp_card_link;

// The get, set and disable callbacks may be null; the pnp_can_ macros check for that.
struct pnp_protocol {
	list_head protocol_list;
	const char *name;
	int (*get)(pnp_dev *dev);
	int (*set)(pnp_dev *dev);
	int (*disable)(pnp_dev *dev);
	int (*suspend)(pnp_dev *dev, int state);
	int (*resume)(pnp_dev *dev);
	u8 number;
	device dev;
	list_head cards;
	list_head devices;
};

// Identifiers form a singly linked chain, so one device or card can answer to several.
struct pnp_id {
	char id[PNP_ID_LEN];
	pnp_id *next;
};

struct pnp_resource {
	list_head list;
	resource res;
};

struct pnp_port {
	u64 min, max, align, size;
	u8 flags;
};

struct pnp_irq_mask {
	// One bit per IRQ number in native words: four of them where unsigned long has 64 bits, eight
	// where it has 32.
	unsigned long bits[PNP_IRQ_NR / (8 * sizeof(unsigned long))];
};

// A function further down is also called pnp_irq. Once it is declared, the plain name means the
// function, and the type has to be written "struct pnp_irq".
struct pnp_irq {
	pnp_irq_mask map;
	u8 flags;
};

struct pnp_dma {
	u8 map;
	u8 flags;
};

struct pnp_mem {
	u64 min, max, align, size;
	u8 flags;
};

struct pnp_option {
	list_head list;
	unsigned int flags;
	// Tells which member of the union is in use; check it before reading u.
	unsigned long type;
	union {
		pnp_port port;
		struct pnp_irq irq;
		pnp_dma dma;
		pnp_mem mem;
	} u;
};

// Three separate list links let a device be on three lists at once. Each link needs its own
// list_entry member: all have the same type, so the compiler cannot notice a mix-up.
struct pnp_dev {
	device dev;
	u64 dma_mask;
	unsigned int number;
	int status;
	list_head global_list;
	list_head protocol_list;
	list_head card_list;
	pnp_protocol *protocol;
	pnp_card *card;
	struct pnp_driver *driver;
	pnp_card_link *card_link;
	pnp_id *id;
	int active;
	int capabilities;
	// Also the number the next dependent set will get, so it must not be changed while options of
	// earlier sets exist.
	unsigned int num_dependent_sets;
	list_head resources;
	list_head options;
	// What the protocol calls the device, for drivers that look at names.
	char name[PNP_NAME_LEN];
	void *driver_data;	/* the bound driver's */
};

// n must be the global_list link. A protocol_list or card_list link would compile and yield a
// wrong address.
#define global_to_pnp_dev(n) list_entry(n, pnp_dev, global_list)
#define to_pnp_dev(n) container_of(n, pnp_dev, dev)

struct pnp_device_id {
	char id[PNP_ID_LEN];
	unsigned long driver_data;
};

struct pnp_driver {
	const char *name;
	const pnp_device_id *id_table;
	unsigned int flags;
	int (*probe)(pnp_dev *dev, const pnp_device_id *dev_id);
	void (*remove)(pnp_dev *dev);
	void (*shutdown)(pnp_dev *dev);
	int (*suspend)(pnp_dev *dev, int state);
	int (*resume)(pnp_dev *dev);
	device_driver driver;
};

#define to_pnp_driver(drv) container_of(drv, pnp_driver, driver)

struct pnp_card {
	device dev;
	unsigned char number;
	list_head global_list;
	list_head protocol_list;
	list_head devices;
	pnp_protocol *protocol;
	pnp_id *id;
	char name[PNP_NAME_LEN];
};

#define global_to_pnp_card(n) list_entry(n, pnp_card, global_list)
#define to_pnp_card(n) container_of(n, pnp_card, dev)

struct pnp_card_link {
	pnp_card *card;
	struct pnp_card_driver *driver;
	void *driver_data;
	int pm_state;
};

struct pnp_card_device_id {
	char id[PNP_ID_LEN];
	unsigned long driver_data;
	struct {
		char id[PNP_ID_LEN];
	} devs[PNP_MAX_DEVICES];
};

// Holds a complete pnp_driver by value in link, so container_of on that member leads back to the
// card driver.
struct pnp_card_driver {
	list_head global_list;
	const char *name;
	const pnp_card_device_id *id_table;
	unsigned int flags;
	int (*probe)(pnp_card_link *card, const pnp_card_device_id *card_id);
	void (*remove)(pnp_card_link *card);
	int (*suspend)(pnp_card_link *card, int state);
	int (*resume)(pnp_card_link *card);
	pnp_driver link;
};

// These two use the pointer kept by the embedded device, not the driver_data field of pnp_dev. A
// value stored in one place is not seen through the other.
static inline void *pnp_get_drvdata(pnp_dev *pdev) { return dev_get_drvdata(&pdev->dev); }
static inline void pnp_set_drvdata(pnp_dev *pdev, void *data) { dev_set_drvdata(&pdev->dev, data); }

// Reduced to 0 or 1 because the flag is the top bit of a 32-bit word, which would turn negative as
// an int.
static inline int pnp_option_is_dependent(const pnp_option *o) { return o->flags & PNP_OPTION_DEPENDENT ? 1 : 0; }
static inline unsigned long pnp_option_set(const pnp_option *o)
{
	// The mask also removes the dependent bit, which the shift moves down to bit 19: 0x80002001
	// gives 0x80002, then 2. An option that is not dependent can yield 0 as well, which is also
	// the first set's number, so ask pnp_option_is_dependent first.
	return (o->flags >> PNP_OPTION_SET_SHIFT) & PNP_OPTION_SET_MASK;
}
static inline unsigned long pnp_option_priority(const pnp_option *o)
{
	return (o->flags >> PNP_OPTION_PRIORITY_SHIFT) & PNP_OPTION_PRIORITY_MASK;
}
// Starts a new set on each call. Keep the returned flags and pass them for every option of that
// set; a second call would put the rest into another alternative. No lock is taken here, so
// callers must not run this concurrently for one device.
static inline unsigned long pnp_new_dependent_set(pnp_dev *dev, int priority)
{
	// Must come before the masking below: 0x1000 masked to 12 bits would be 0, the preferred
	// priority, instead of an invalid one.
	if (priority > PNP_RES_PRIORITY_FUNCTIONAL)
		priority = PNP_RES_PRIORITY_INVALID;
	// Uses the count before it is raised, so sets are numbered from 0. With two sets present and
	// priority 1 this gives 0x80000000 | 0x2000 | 1 = 0x80002001, and the count becomes 3.
	unsigned long flags = PNP_OPTION_DEPENDENT | ((dev->num_dependent_sets & PNP_OPTION_SET_MASK) << PNP_OPTION_SET_SHIFT) |
			      ((priority & PNP_OPTION_PRIORITY_MASK) << PNP_OPTION_PRIORITY_SHIFT);
	dev->num_dependent_sets++;
	return flags;
}

static inline bool pnp_irq_mask_test(const pnp_irq_mask *m, unsigned n)
{
	// The range check comes first, so a number of 256 or more reads nothing and gives false. With
	// 64-bit words, n = 70 tests bit 6 of word 1.
	return n < PNP_IRQ_NR && (m->bits[n / (8 * sizeof(unsigned long))] >> (n % (8 * sizeof(unsigned long)))) & 1;
}
static inline void pnp_irq_mask_set(pnp_irq_mask *m, unsigned n)
{
	// Numbers out of range are silently ignored. The constant has to be 1UL, since shifting a
	// plain int by 32 or more is undefined.
	if (n < PNP_IRQ_NR)
		m->bits[n / (8 * sizeof(unsigned long))] |= 1UL << (n % (8 * sizeof(unsigned long)));
}

static inline resource_size_t pnp_resource_len(const resource *res)
{
	// Start and end both 0 stand for an empty resource, so one that really covers just unit 0,
	// such as IRQ 0, also has length 0.
	if (res->start == 0 && res->end == 0)
		return 0;
	// The end is inclusive, hence the + 1: ports 0x3f8 to 0x3ff are 8 long.
	return res->end - res->start + 1;
}

__BEGIN_C
extern list_head pnp_global;
extern list_head pnp_cards;
extern list_head pnp_protocols;
extern spinlock_t pnp_lock;
extern mutex pnp_res_mutex;
extern int pnp_debug;
extern bus_type pnp_bus_type;
extern device_attribute pnp_interface_attrs[];
extern int pnp_reserve_irq[16];
extern int pnp_reserve_dma[8];
extern int pnp_reserve_io[16];
extern int pnp_reserve_mem[16];

/* Core and drivers. */
[[nodiscard]] int pnp_register_protocol(pnp_protocol *protocol);
void pnp_unregister_protocol(pnp_protocol *protocol);
pnp_dev *pnp_alloc_dev(pnp_protocol *protocol, int id, const char *pnpid);
[[nodiscard]] int pnp_add_device(pnp_dev *dev);
[[nodiscard]] int __pnp_add_device(pnp_dev *dev);
void __pnp_remove_device(pnp_dev *dev);
pnp_id *pnp_add_id(pnp_dev *dev, const char *id);
int compare_pnp_id(pnp_id *pos, const char *id);
void pnp_eisa_id_to_string(u32 id, char *str);
[[nodiscard]] int pnp_register_driver(pnp_driver *drv);
void pnp_unregister_driver(pnp_driver *drv);
[[nodiscard]] int pnp_device_attach(pnp_dev *pnp_dev);
void pnp_device_detach(pnp_dev *pnp_dev);
void *pnp_alloc(long size);
int pnp_device_probe(device *dev);
void pnp_fixup_device(pnp_dev *dev);

/* Resources and options. */
resource *pnp_get_resource(pnp_dev *dev, unsigned long type, unsigned int num);
const char *pnp_resource_type_name(resource *res);
pnp_resource *pnp_add_io_resource(pnp_dev *dev, resource_size_t start, resource_size_t end, int flags);
pnp_resource *pnp_add_mem_resource(pnp_dev *dev, resource_size_t start, resource_size_t end, int flags);
// An IRQ or DMA resource is a single number, unlike the start and end pair of ports and memory.
pnp_resource *pnp_add_irq_resource(pnp_dev *dev, int irq, int flags);
pnp_resource *pnp_add_dma_resource(pnp_dev *dev, int dma, int flags);
void pnp_free_resource(pnp_resource *pnp_res);
void pnp_free_resources(pnp_dev *dev);
void pnp_init_resources(pnp_dev *dev);
void pnp_clean_resource_table(pnp_dev *dev);
int pnp_is_active(pnp_dev *dev);
int pnp_range_reserved(resource_size_t start, resource_size_t end);
pnp_option *pnp_build_option(pnp_dev *dev, unsigned long type, unsigned int option_flags);
// For these four calls option_flags is the word from pnp_new_dependent_set, or one with bit 31
// clear, such as 0, for an option outside any set.
[[nodiscard]] int pnp_register_port_resource(pnp_dev *dev, unsigned int option_flags, resource_size_t min,
					     resource_size_t max, resource_size_t align, resource_size_t size, unsigned char flags);
[[nodiscard]] int pnp_register_mem_resource(pnp_dev *dev, unsigned int option_flags, resource_size_t min,
					    resource_size_t max, resource_size_t align, resource_size_t size, unsigned char flags);
[[nodiscard]] int pnp_register_irq_resource(pnp_dev *dev, unsigned int option_flags, const pnp_irq_mask *map,
					    unsigned char flags);
[[nodiscard]] int pnp_register_dma_resource(pnp_dev *dev, unsigned int option_flags, unsigned char map, unsigned char flags);
void pnp_free_options(pnp_dev *dev);
const char *pnp_option_priority_name(pnp_option *option);
int pnp_possible_config(pnp_dev *dev, int type, resource_size_t start, resource_size_t size);
int pnp_check_port(pnp_dev *dev, resource *res);
int pnp_check_mem(pnp_dev *dev, resource *res);
int pnp_check_irq(pnp_dev *dev, resource *res);
int pnp_check_dma(pnp_dev *dev, resource *res);
void dbg_pnp_show_resources(pnp_dev *dev, const char *desc);
void dbg_pnp_show_option(pnp_dev *dev, pnp_option *option);

/* The manager. */
[[nodiscard]] int pnp_auto_config_dev(pnp_dev *dev);
[[nodiscard]] int pnp_start_dev(pnp_dev *dev);
[[nodiscard]] int pnp_stop_dev(pnp_dev *dev);
[[nodiscard]] int pnp_activate_dev(pnp_dev *dev);
[[nodiscard]] int pnp_disable_dev(pnp_dev *dev);

/* Cards. */
pnp_card *pnp_alloc_card(pnp_protocol *protocol, int id, const char *pnpid);
[[nodiscard]] int pnp_add_card(pnp_card *card);
void pnp_remove_card(pnp_card *card);
int pnp_add_card_device(pnp_card *card, pnp_dev *dev);
void pnp_remove_card_device(pnp_dev *dev);
[[nodiscard]] int pnp_register_card_driver(pnp_card_driver *drv);
void pnp_unregister_card_driver(pnp_card_driver *drv);
pnp_dev *pnp_request_card_device(pnp_card_link *clink, const char *id, pnp_dev *from);
void pnp_release_card_device(pnp_dev *dev);

/* Firmware enumerators (the ACPI device scan) describe devices here. */
[[nodiscard]] int pnp_firmware_add_device(const char *const *ids, unsigned nids, const char *name,
					  const resource *res, unsigned nres);
__END_C

static inline bool pnp_resource_valid(const resource *res) { return res != nullptr; }
// Accepts null and calls it not enabled, so the readers below can pass a lookup result straight
// in.
static inline bool pnp_resource_enabled(const resource *res) { return res && !(res->flags & IORESOURCE_DISABLED); }
static inline resource_size_t pnp_port_start(pnp_dev *dev, unsigned bar)
{
	resource *res = pnp_get_resource(dev, IORESOURCE_IO, bar);
	// Gives the start even when the resource is disabled, and 0 when there is none. Use
	// pnp_port_valid to tell whether the address may be used.
	return pnp_resource_valid(res) ? res->start : 0;
}
static inline bool pnp_port_valid(pnp_dev *dev, unsigned bar)
{
	resource *res = pnp_get_resource(dev, IORESOURCE_IO, bar);
	return pnp_resource_enabled(res);
}
static inline bool pnp_mem_valid(pnp_dev *dev, unsigned bar)
{
	return pnp_resource_enabled(pnp_get_resource(dev, IORESOURCE_MEM, bar));
}
static inline resource_size_t pnp_mem_start(pnp_dev *dev, unsigned bar)
{
	resource *res = pnp_get_resource(dev, IORESOURCE_MEM, bar);
	// As with ports, 0 can mean a missing resource, and a disabled one still reports its address;
	// pnp_mem_valid decides.
	return res ? res->start : 0;
}
static inline bool pnp_irq_valid(pnp_dev *dev, unsigned bar)
{
	return pnp_resource_enabled(pnp_get_resource(dev, IORESOURCE_IRQ, bar));
}
static inline resource_size_t pnp_irq(pnp_dev *dev, unsigned bar)
{
	resource *res = pnp_get_resource(dev, IORESOURCE_IRQ, bar);
	// IRQ 0 is a real number, so a missing resource is reported as -1 instead. In the unsigned
	// return type that is the largest value: compare with (resource_size_t)-1, never with "< 0".
	return pnp_resource_valid(res) ? res->start : -1;
}
static inline unsigned long pnp_irq_flags(pnp_dev *dev, unsigned bar)
{
	resource *res = pnp_get_resource(dev, IORESOURCE_IRQ, bar);
	// Returns the whole flags word, including IORESOURCE_DISABLED when set; 0 stands for no such
	// resource.
	return res ? res->flags : 0;
}
