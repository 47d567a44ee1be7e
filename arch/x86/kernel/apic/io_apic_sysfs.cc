// The IO-APICs as system devices of the class "ioapic": each saves its
// routing entries on suspend and writes them back, with its ID, on resume.
#include "arch/x86/kernel/apic/io_apic_sysfs.h"
#include "asm/io_apic.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/slab.h"

extern "C" {
u32 io_apic_read_locked(int apic, unsigned int reg);
void io_apic_write_locked(int apic, unsigned int reg, u32 value);
sysdev_ioapic *mp_ioapic_data[MAX_IO_APICS];
}

static int index_of(sys_device *dev) { return (int)dev->id; }

extern "C" int ioapic_suspend(sys_device *dev, int)
{
	sysdev_ioapic *data = container_of(dev, sysdev_ioapic, dev);
	int a = index_of(dev);
	for (int pin = 0; pin < nr_ioapic_registers[a]; pin++)
		data->entry[pin] = ioapic_read_entry(a, pin);
	return 0;
}

extern "C" int ioapic_resume(sys_device *dev)
{
	sysdev_ioapic *data = container_of(dev, sysdev_ioapic, dev);
	int a = index_of(dev);

	// Firmware may have given the IO-APIC another ID while we slept.
	// (Resume runs on one processor with interrupts off: nothing comes
	// between the read and the write.)
	u32 reg0 = io_apic_read_locked(a, 0);
	if ((reg0 >> 24) != mp_ioapics[a].apicid)
		io_apic_write_locked(a, 0, (reg0 & 0x00ffffffu) | (u32)mp_ioapics[a].apicid << 24);
	for (int pin = 0; pin < nr_ioapic_registers[a]; pin++)
		ioapic_write_entry(a, pin, data->entry[pin]);
	return 0;
}

static sysdev_class ioapic_sysdev_class = {
	.name = "ioapic",
	.suspend = ioapic_suspend,
	.resume = ioapic_resume,
};

static int __init ioapic_init_sysfs(void)
{
	int error = sysdev_class_register(&ioapic_sysdev_class);
	if (error)
		return error;
	for (int i = 0; i < nr_ioapics; i++) {
		size_t size = sizeof(sysdev_ioapic) + sizeof(ioapic_route_entry) * (size_t)nr_ioapic_registers[i];
		auto *data = (sysdev_ioapic *)kzalloc(size, GFP_KERNEL);
		mp_ioapic_data[i] = data;
		if (!data) {
			printk(KERN_ERR "Can't suspend/resume IOAPIC %d\n", i);
			continue;
		}
		data->dev.id = (u32)i;
		data->dev.cls = &ioapic_sysdev_class;
		if (sysdev_register(&data->dev)) {
			kfree(data);
			mp_ioapic_data[i] = nullptr;
			printk(KERN_ERR "Can't suspend/resume IOAPIC %d\n", i);
		}
	}
	return 0;
}
device_initcall(ioapic_init_sysfs);
