// Counters of the SCI and of every event it carries, with files under
// /sys/firmware/acpi/interrupts that read them and steer the events.
#include "acpi/acpi_bus.h"
#include "acpi/acpi_gpe.h"
#include "drivers/acpi/internal.h"
#include "vorix/errno.h"
#include "vorix/kobject.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"

#define PREFIX "ACPI: "

// After the GPEs and the fixed events come these four.
#define COUNT_GPE 0
#define COUNT_SCI 1
#define COUNT_SCI_NOT 2
#define COUNT_ERROR 3
#define NUM_COUNTS_EXTRA 4

struct event_counter {
	u32 count;
	u32 flags;
};

static u32 num_gpes, num_counters;
static event_counter *all_counters;
static kobj_attribute *counter_attrs;
static attribute **counter_attr_ptrs;
static char (*counter_names)[16];
static attribute_group interrupt_stats_attr_group = {.name = "interrupts"};

extern "C" {
u32 acpi_gpe_count;

void acpi_os_gpe_count(u32 gpe_number)
{
	acpi_gpe_count++;
	if (!all_counters)
		return;
	if (gpe_number < num_gpes)
		all_counters[gpe_number].count++;
	else
		all_counters[num_gpes + ACPI_NUM_FIXED_EVENTS + COUNT_ERROR].count++;
}

void acpi_os_fixed_event_count(u32 event_number)
{
	if (!all_counters)
		return;
	if (event_number < ACPI_NUM_FIXED_EVENTS)
		all_counters[num_gpes + event_number].count++;
	else
		all_counters[num_gpes + ACPI_NUM_FIXED_EVENTS + COUNT_ERROR].count++;
}
}

static void delete_counters(void)
{
	kfree(counter_attr_ptrs);
	kfree(counter_attrs);
	kfree(counter_names);
	kfree(all_counters);
	counter_attr_ptrs = nullptr;
	counter_attrs = nullptr;
	counter_names = nullptr;
	all_counters = nullptr;
}

// The event's state: what the counter file prints after the count.
static int get_status(u32 index, u32 *status, acpi_handle *device)
{
	if (index < num_gpes) {
		if (ACPI_FAILURE(acpi_get_gpe_device(index, device))) {
			acpi_exception("interrupts", 0, AE_NOT_EXIST, "Invalid GPE 0x%x", index);
			return -ENODEV;
		}
		return ACPI_FAILURE(acpi_get_gpe_status(*device, index, ACPI_NOT_ISR, status)) ? -EINVAL : 0;
	}
	if (index < num_gpes + ACPI_NUM_FIXED_EVENTS)
		return ACPI_FAILURE(acpi_get_event_status(index - num_gpes, status)) ? -EINVAL : 0;
	return 0;
}

static u32 index_of(kobj_attribute *attr) { return (u32)(attr - counter_attrs); }

static ssize_t counter_show(kobject *, kobj_attribute *attr, char *buf)
{
	u32 index = index_of(attr);
	event_counter *extra = all_counters + num_gpes + ACPI_NUM_FIXED_EVENTS;
	extra[COUNT_SCI].count = acpi_irq_handled;
	extra[COUNT_SCI_NOT].count = acpi_irq_not_handled;
	extra[COUNT_GPE].count = acpi_gpe_count;
	int size = sprintf(buf, "%8d", (int)all_counters[index].count);
	if (index < num_gpes + ACPI_NUM_FIXED_EVENTS) {
		u32 status = 0;
		acpi_handle device = nullptr;
		int r = get_status(index, &status, &device);
		if (r)
			return r;
		const char *state = !(status & ACPI_EVENT_FLAG_HANDLE)	 ? "invalid"
				    : status & ACPI_EVENT_FLAG_ENABLED	 ? "enabled"
				    : status & ACPI_EVENT_FLAG_WAKE_ENABLED ? "wake_enabled"
									 : "disabled";
		size += sprintf(buf + size, "\t%s", state);
	}
	size += sprintf(buf + size, "\n");
	return size;
}

static void reset_counters(void)
{
	acpi_irq_handled = acpi_irq_not_handled = acpi_gpe_count = 0;
	for (u32 i = 0; i < num_counters; i++)
		all_counters[i].count = 0;
}

static ssize_t counter_set(kobject *, kobj_attribute *attr, const char *buf, size_t size)
{
	u32 index = index_of(attr);
	if (index == num_gpes + ACPI_NUM_FIXED_EVENTS + COUNT_SCI) {
		reset_counters();
		return (ssize_t)size;
	}
	acpi_status result = AE_OK;
	if (index < num_gpes + ACPI_NUM_FIXED_EVENTS) {
		u32 status = 0;
		acpi_handle device = nullptr;
		int r = get_status(index, &status, &device);
		if (r)
			return r;
		if (!(status & ACPI_EVENT_FLAG_HANDLE)) {
			printk(KERN_WARNING PREFIX "Can not change Invalid GPE/Fixed Event status\n");
			return -EINVAL;
		}
		bool gpe = index < num_gpes;
		u32 event = gpe ? index : index - num_gpes;
		if (!strcmp(buf, "disable\n") && (status & ACPI_EVENT_FLAG_ENABLED))
			result = gpe ? acpi_disable_gpe(device, event) : acpi_disable_event(event, ACPI_NOT_ISR);
		else if (!strcmp(buf, "enable\n") && !(status & ACPI_EVENT_FLAG_ENABLED))
			result = gpe ? acpi_enable_gpe(device, event) : acpi_enable_event(event, ACPI_NOT_ISR);
		else if (!strcmp(buf, "clear\n") && (status & ACPI_EVENT_FLAG_SET))
			result = gpe ? acpi_clear_gpe(device, event, ACPI_NOT_ISR) : acpi_clear_event(event);
		else
			all_counters[index].count = (u32)simple_strtoul(buf, nullptr, 0);
	} else {
		all_counters[index].count = (u32)simple_strtoul(buf, nullptr, 0);
	}
	return ACPI_FAILURE(result) ? -EINVAL : (ssize_t)size;
}

extern "C" void acpi_irq_stats_init(void)
{
	if (all_counters || !acpi_kobj)
		return;
	num_gpes = acpi_current_gpe_count;
	num_counters = num_gpes + ACPI_NUM_FIXED_EVENTS + NUM_COUNTS_EXTRA;
	all_counters = (event_counter *)kcalloc(num_counters, sizeof(event_counter), GFP_KERNEL);
	counter_attrs = (kobj_attribute *)kcalloc(num_counters, sizeof(kobj_attribute), GFP_KERNEL);
	counter_attr_ptrs = (attribute **)kcalloc(num_counters + 1, sizeof(attribute *), GFP_KERNEL);
	counter_names = (char (*)[16])kcalloc(num_counters, 16, GFP_KERNEL);
	if (!all_counters || !counter_attrs || !counter_attr_ptrs || !counter_names) {
		delete_counters();
		return;
	}
	static const char *const fixed[ACPI_NUM_FIXED_EVENTS] = {"ff_pmtimer", "ff_gbl_lock", "ff_pwr_btn",
								 "ff_slp_btn", "ff_rt_clk"};
	static const char *const extra[NUM_COUNTS_EXTRA] = {"gpe_all", "sci", "sci_not", "error"};
	for (u32 i = 0; i < num_counters; i++) {
		if (i < num_gpes)
			snprintf(counter_names[i], 16, "gpe%02X", i);
		else if (i < num_gpes + ACPI_NUM_FIXED_EVENTS)
			snprintf(counter_names[i], 16, "%s", fixed[i - num_gpes]);
		else if (i < num_counters)
			snprintf(counter_names[i], 16, "%s", extra[i - num_gpes - ACPI_NUM_FIXED_EVENTS]);
		else
			snprintf(counter_names[i], 16, "bug%02X", i);
		counter_attrs[i].attr.name = counter_names[i];
		counter_attrs[i].attr.mode = 0644;
		counter_attrs[i].show = counter_show;
		counter_attrs[i].store = counter_set;
		counter_attr_ptrs[i] = &counter_attrs[i].attr;
	}
	interrupt_stats_attr_group.attrs = counter_attr_ptrs;
	if (sysfs_create_group(acpi_kobj, &interrupt_stats_attr_group))
		delete_counters();
}

extern "C" void interrupt_stats_exit(void)
{
	if (!all_counters)
		return;
	sysfs_remove_group(acpi_kobj, &interrupt_stats_attr_group);
	delete_counters();
}
