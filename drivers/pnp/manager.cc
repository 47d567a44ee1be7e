// The PnP resource manager: picks a configuration from a device's
// options, one dependent set at a time, and activates or disables the
// device through its protocol.
#include "drivers/pnp/base.h"
#include "vorix/errno.h"
#include "vorix/export.h"

// Chooses ports, memory, interrupt lines and DMA channels from a device's options and has the
// protocol program them. Activation runs pnp_auto_config_dev, which tries one dependent set after
// another until pnp_assign_resources fills the table, and then pnp_start_dev, which passes the
// device to the protocol. The assign helpers share a pattern: keep an entry that is already there,
// otherwise try candidates against the pnp_check functions and add the first that passes.
// pnp_res_mutex is held while a set is being tried.
static int pnp_assign_port_mem(pnp_dev *dev, pnp_port *rule, int idx, unsigned long type)
{
	const bool io = type == IORESOURCE_IO;
	resource *res = pnp_get_resource(dev, type, idx);
	if (res) {
		pnp_dbg(&dev->dev, "  %s %d already set to %#llx-%#llx flags %#lx\n", io ? "io" : "mem", idx, (unsigned long long)res->start, (unsigned long long)res->end, res->flags);
		return 0;
	}
	resource local = {};
	local.flags = rule->flags | IORESOURCE_PNP_AUTO;
	if (!io) {
		if (!(rule->flags & IORESOURCE_MEM_WRITEABLE))
			local.flags |= IORESOURCE_PNP_READONLY;
		if (rule->flags & IORESOURCE_MEM_CACHEABLE)
			local.flags |= IORESOURCE_PNP_CACHEABLE;
		if (rule->flags & IORESOURCE_MEM_RANGELENGTH)
			local.flags |= IORESOURCE_PNP_RANGELENGTH;
		if (rule->flags & IORESOURCE_MEM_SHADOWABLE)
			local.flags |= IORESOURCE_PNP_SHADOWABLE;
	}
	// A rule of size zero asks for nothing, but a disabled entry is still added so that later
	// indexes of this type stay in step with the options.
	if (!rule->size) {
		local.flags |= IORESOURCE_DISABLED;
		pnp_dbg(&dev->dev, "  %s %d disabled\n", io ? "io" : "mem", idx);
		goto add;
	}
	local.start = rule->min;
	local.end = local.start + rule->size - 1;
	// Steps the start by align until the range is free. With min 0x300, max 0x310, align 8 and
	// size 8 it tries 0x300, 0x308 and 0x310, then fails at 0x318. The limit applies to the start,
	// so the last range may end at 0x317. An align of zero allows one try.
	while (!(io ? pnp_check_port(dev, &local) : pnp_check_mem(dev, &local))) {
		local.start += rule->align;
		local.end = local.start + rule->size - 1;
		if (local.start > rule->max || !rule->align) {
			pnp_dbg(&dev->dev, "  couldn't assign %s %d (min %#llx max %#llx)\n", io ? "io" : "mem", idx, (unsigned long long)rule->min, (unsigned long long)rule->max);
			return -EBUSY;
		}
	}
add:
	local.flags |= type;
	pnp_add_resource(dev, &local);
	return 0;
}

static int pnp_assign_irq(pnp_dev *dev, struct pnp_irq *rule, int idx)
{
	// Lines in the order the manager prefers them.
	static const unsigned char xtab[16] = {5, 10, 11, 12, 9, 14, 15, 7, 3, 4, 13, 0, 1, 6, 8, 2};
	resource *res = pnp_get_resource(dev, IORESOURCE_IRQ, idx);
	if (res) {
		pnp_dbg(&dev->dev, "  irq %d already set to %d flags %#lx\n", idx, (int)res->start, res->flags);
		return 0;
	}
	resource local = {};
	local.flags = rule->flags | IORESOURCE_PNP_AUTO;
	local.start = local.end = (resource_size_t)-1;

	bool empty = true;
	for (int i = 0; i < PNP_IRQ_NR; i++)
		if (pnp_irq_mask_test(&rule->map, i))
			empty = false;
	if (empty) {
		local.flags |= IORESOURCE_DISABLED;
		pnp_dbg(&dev->dev, "  irq %d disabled\n", idx);
		goto add;
	}
	// The lowest permitted line from 16 up is taken at once, ahead of the lines in xtab.
	for (int i = 16; i < PNP_IRQ_NR; i++)
		if (pnp_irq_mask_test(&rule->map, i)) {
			local.start = local.end = i;
			goto add;
		}
	// A rule allowing 3 and 5 tries 5 first, since it stands earlier in xtab, and 3 if
	// pnp_check_irq turns 5 down.
	for (unsigned char irq : xtab) {
		if (!pnp_irq_mask_test(&rule->map, irq))
			continue;
		local.start = local.end = irq;
		if (pnp_check_irq(dev, &local))
			goto add;
	}
	if (rule->flags & IORESOURCE_IRQ_OPTIONAL) {
		// The loop may have left the last refused line here, so the entry goes back to no line
		// before it is added as disabled.
		local.start = local.end = (resource_size_t)-1;
		local.flags |= IORESOURCE_DISABLED;
		pnp_dbg(&dev->dev, "  irq %d disabled (optional)\n", idx);
		goto add;
	}
	pnp_dbg(&dev->dev, "  couldn't assign irq %d\n", idx);
	return -EBUSY;
add:
	local.flags |= IORESOURCE_IRQ;
	pnp_add_resource(dev, &local);
	return 0;
}

// Cannot fail: when no permitted channel is free, the entry is added as disabled and the set goes
// on.
static void pnp_assign_dma(pnp_dev *dev, pnp_dma *rule, int idx)
{
	static const unsigned char xtab[8] = {1, 3, 5, 6, 7, 0, 2, 4};
	resource *res = pnp_get_resource(dev, IORESOURCE_DMA, idx);
	if (res) {
		pnp_dbg(&dev->dev, "  dma %d already set to %d flags %#lx\n", idx, (int)res->start, res->flags);
		return;
	}
	resource local = {};
	local.flags = rule->flags | IORESOURCE_PNP_AUTO;
	local.start = local.end = (resource_size_t)-1;
	for (unsigned char dma : xtab) {
		if (!(rule->map & (1 << dma)))
			continue;
		local.start = local.end = dma;
		if (pnp_check_dma(dev, &local))
			goto add;
	}
	local.flags |= IORESOURCE_DISABLED;
	pnp_dbg(&dev->dev, "  disable dma %d\n", (int)local.start);
add:
	local.flags |= IORESOURCE_DMA;
	pnp_add_resource(dev, &local);
}

// Options outside a dependent set apply to whichever set is tried. The counters run by type, so
// the second IRQ option is compared with the IRQ resource at index 1.
static int pnp_assign_resources(pnp_dev *dev, int set)
{
	int nport = 0, nmem = 0, nirq = 0, ndma = 0;
	int ret = 0;
	pnp_dbg(&dev->dev, "pnp_assign_resources, try dependent set %d\n", set);
	mutex_lock(&pnp_res_mutex);
	pnp_clean_resource_table(dev);
	pnp_option *option;
	list_for_each_entry(option, &dev->options, list) {
		if (pnp_option_is_dependent(option) && pnp_option_set(option) != (unsigned long)set)
			continue;
		switch (option->type) {
		case IORESOURCE_IO:
			ret = pnp_assign_port_mem(dev, &option->u.port, nport++, IORESOURCE_IO);
			break;
		case IORESOURCE_MEM:
			// The cast relies on pnp_mem and pnp_port sharing the layout of the fields the helper
			// reads.
			ret = pnp_assign_port_mem(dev, (pnp_port *)&option->u.mem, nmem++, IORESOURCE_MEM);
			break;
		case IORESOURCE_IRQ:
			ret = pnp_assign_irq(dev, &option->u.irq, nirq++);
			break;
		case IORESOURCE_DMA:
			pnp_assign_dma(dev, &option->u.dma, ndma++);
			break;
		default:
			ret = -EINVAL;
			break;
		}
		if (ret < 0)
			break;
	}
	mutex_unlock(&pnp_res_mutex);
	if (ret < 0) {
		pnp_dbg(&dev->dev, "pnp_assign_resources failed (%d)\n", ret);
		// Drops what this set had gathered before it failed, so that the next one does not build
		// on it.
		pnp_clean_resource_table(dev);
	} else {
		dbg_pnp_show_resources(dev, "pnp_assign_resources succeeded");
	}
	return ret;
}

extern "C" {

int pnp_auto_config_dev(pnp_dev *dev)
{
	if (!pnp_can_configure(dev)) {
		pnp_dbg(&dev->dev, "configuration not supported\n");
		return -ENODEV;
	}
	// Set 0 is tried even when the device has no dependent sets, which covers the independent
	// options. With three sets the loop goes on to 1 and 2, and the last error is returned.
	int ret = pnp_assign_resources(dev, 0);
	if (ret == 0)
		return 0;
	for (unsigned i = 1; i < dev->num_dependent_sets; i++) {
		ret = pnp_assign_resources(dev, i);
		if (ret == 0)
			return 0;
	}
	pnp_msg(KERN_ERR, &dev->dev, "unable to assign resources\n");
	return ret;
}

// Programs the table as it stands and leaves the active flag to the caller; pnp_bus_resume uses it
// to restore a device that stayed marked active.
int pnp_start_dev(pnp_dev *dev)
{
	if (!pnp_can_write(dev)) {
		pnp_dbg(&dev->dev, "activation not supported\n");
		return -EINVAL;
	}
	dbg_pnp_show_resources(dev, "pnp_start_dev");
	if (dev->protocol->set(dev) < 0) {
		pnp_msg(KERN_ERR, &dev->dev, "activation failed\n");
		return -EIO;
	}
	pnp_msg(KERN_INFO, &dev->dev, "activated\n");
	return 0;
}
EXPORT_SYMBOL(pnp_start_dev);

int pnp_stop_dev(pnp_dev *dev)
{
	if (!pnp_can_disable(dev)) {
		pnp_dbg(&dev->dev, "disabling not supported\n");
		return -EINVAL;
	}
	if (dev->protocol->disable(dev) < 0) {
		pnp_msg(KERN_ERR, &dev->dev, "disable failed\n");
		return -EIO;
	}
	pnp_msg(KERN_INFO, &dev->dev, "disabled\n");
	return 0;
}
EXPORT_SYMBOL(pnp_stop_dev);

// An active device succeeds at once with its resources untouched. A failed configuration is
// reported as -EBUSY whatever the cause, while an error from pnp_start_dev is passed on.
int pnp_activate_dev(pnp_dev *dev)
{
	if (dev->active)
		return 0;
	if (pnp_auto_config_dev(dev))
		return -EBUSY;
	int error = pnp_start_dev(dev);
	if (error)
		return error;
	dev->active = 1;
	return 0;
}
EXPORT_SYMBOL(pnp_activate_dev);

int pnp_disable_dev(pnp_dev *dev)
{
	if (!dev->active)
		return 0;
	int error = pnp_stop_dev(dev);
	if (error)
		return error;
	// Reached after the protocol has let go of the hardware; on failure the flag and the table
	// keep describing a device that is still running.
	dev->active = 0;
	mutex_lock(&pnp_res_mutex);
	pnp_clean_resource_table(dev);
	mutex_unlock(&pnp_res_mutex);
	return 0;
}
EXPORT_SYMBOL(pnp_disable_dev);
}
