// The ACPI driver of /dev/hpet over the emulator's firmware: the device's
// description names the block the kernel's clock code already registered,
// so it is refused without a second block, and the record walker maps new
// blocks, refuses known ones and collects interrupts. Registration itself
// over a block in memory.
#include "acpi/acpi_bus.h"
#include "acpi/acpi_resource.h"
#include "acpi/acpi_types.h"
#include "asm/hpet.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/hpet_dev.h"
#include "vorix/io.h"
#include "vorix/ktest.h"
#include "vorix/string.h"

extern "C" {
int hpet_acpi_add(acpi_device_record *device);
int hpet_acpi_remove(acpi_device_record *device, int type);
acpi_status hpet_resources(acpi_resource *res, void *data);
}

namespace {
const acpi_device_id hpet_ids[] = {{"PNP0103"}, {""}};

int find_hpet(device *dev, void *data)
{
	acpi_device_record *adev = to_acpi_device(dev);
	if (acpi_match_device_ids(adev, hpet_ids))
		return 0;
	*(acpi_device_record **)data = adev;
	return 1;
}

acpi_resource fixed_memory(u32 address)
{
	acpi_resource r;
	memset(&r, 0, sizeof(r));
	r.type = ACPI_RESOURCE_TYPE_FIXED_MEMORY32;
	r.length = sizeof(r);
	r.data.fixed_memory32.address = address;
	r.data.fixed_memory32.address_length = 1024;
	return r;
}
}  // namespace

KTEST(hpet_acpi_driver)
{
	acpi_device_record *adev = nullptr;
	(void)bus_for_each_dev(&acpi_bus_type, nullptr, &adev, find_hpet);
	if (!hpet_address)
		KTEST_SKIP("no HPET on this machine");
	KEXPECT(adev != nullptr);
	if (!adev)
		return;
	// The firmware's block is the clock code's: refused, nothing left mapped.
	KEXPECT(hpet_acpi_add(adev) == -ENODEV);
	KEXPECT(hpet_acpi_remove(adev, 0) == -EINVAL);

	hpet_registration reg;
	memset(&reg, 0, sizeof(reg));
	acpi_resource known = fixed_memory((u32)hpet_address);
	KEXPECT(hpet_resources(&known, &reg) == AE_ALREADY_EXISTS);
	KEXPECT(reg.address == nullptr);
	KEXPECT(hpet_resources(nullptr, &reg) == AE_NO_MEMORY);

	// A block not seen before is mapped; a later known one drops that mapping.
	acpi_resource fresh = fixed_memory((u32)hpet_address + 0x1000);
	KEXPECT(hpet_resources(&fresh, &reg) == AE_OK);
	KEXPECT(reg.address != nullptr && reg.regs_phys == hpet_address + 0x1000);
	KEXPECT(hpet_resources(&known, &reg) == AE_ALREADY_EXISTS);
	KEXPECT(reg.address == nullptr);

	// An address range naming the known block is refused the same way.
	acpi_resource other;
	memset(&other, 0, sizeof(other));
	other.type = ACPI_RESOURCE_TYPE_ADDRESS64;
	other.data.address64.minimum = hpet_address;
	other.data.address64.address_length = 1024;
	KEXPECT(hpet_resources(&other, &reg) == AE_ALREADY_EXISTS);
	KEXPECT(reg.address == nullptr && reg.regs_phys == hpet_address);

	// An interrupt the ACPI layer cannot register ends the walk, counting nothing.
	memset(&other, 0, sizeof(other));
	other.type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
	other.data.extended_irq.interrupt_count = 1;
	other.data.extended_irq.interrupts[0] = 0x80000000u;
	KEXPECT(hpet_resources(&other, &reg) == AE_ERROR);
	KEXPECT(reg.nentries == 0);

	// Records of other kinds are passed over; an empty interrupt list adds none.
	memset(&other, 0, sizeof(other));
	other.type = ACPI_RESOURCE_TYPE_IO;
	KEXPECT(hpet_resources(&other, &reg) == AE_OK);
	other.type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
	KEXPECT(hpet_resources(&other, &reg) == AE_OK);
	KEXPECT(reg.nentries == 0);
	// A full registration takes no more lines.
	reg.nentries = HPET_MAX_IRQ;
	other.data.extended_irq.interrupt_count = 1;
	other.data.extended_irq.interrupts[0] = 23;
	KEXPECT(hpet_resources(&other, &reg) == AE_OK);
	KEXPECT(reg.nentries == HPET_MAX_IRQ);
}

// A block whose capabilities count other comparators than its registrant is
// refused (its number stays taken); a good one has its counter started
// from 0 and its rate derived from the period; the same block again is
// ignored. The block lives in memory with every comparator held back, so
// calibration has nothing to time and /dev/hpet hands none of them out; it
// stays registered, hence a case of its own (machine.hpet-alloc).
KTEST_CASE_(hpet_alloc_registers_blocks, KTEST_NEEDS_NAMED)
{
	alignas(1024) static u64 block[0x400 / 8];
	block[0] = (69841279ULL << 32) | (1ULL << 13) | (2ULL << 8);	// 3 comparators, 64-bit
	block[0xf0 / 8] = 12345;
	hpet_registration reg;
	memset(&reg, 0, sizeof(reg));
	reg.regs_phys = 0xfed40000;
	reg.address = block;
	reg.state = 0x7;
	reg.irq[0] = 5;
	reg.irq[1] = 6;
	reg.irq[2] = 7;
	reg.nentries = 2;
	KEXPECT(hpet_alloc(&reg) == -ENODEV);
	KEXPECT(!(block[0x10 / 8] & 1));
	reg.nentries = 3;
	KEXPECT(hpet_alloc(&reg) == 0);
	KEXPECT(block[0x10 / 8] & 1);
	KEXPECT(block[0xf0 / 8] == 0);
	block[0xf0 / 8] = 777;
	KEXPECT(hpet_alloc(&reg) == 0);
	KEXPECT(block[0xf0 / 8] == 777);
}
