// Wake-up GPEs around a sleep transition: armed for the devices asked to
// wake the machine, and the run-wake ones (lid, buttons) kept on at run
// time.
#include "acpi/acpi_bus.h"
#include "acpi/acpi_gpe.h"
#include "vorix/printk.h"

static bool wakes_from(acpi_device_record *d, u8 sleep_state)
{
	return (d->wakeup.state_enabled || d->wakeup.prepare_count) && sleep_state <= d->wakeup.sleep_state;
}

extern "C" void acpi_enable_wakeup_device_prep(u8 sleep_state)
{
	acpi_device_record *d, *tmp;
	list_for_each_entry_safe(d, tmp, &acpi_wakeup_device_list, wakeup_list) {
		if (!d->wakeup.flags.valid || !d->wakeup.state_enabled || sleep_state > d->wakeup.sleep_state)
			continue;
		(void)acpi_enable_wakeup_device_power(d, sleep_state);
	}
}

// Interrupts are off here.
extern "C" void acpi_enable_wakeup_device(u8 sleep_state)
{
	acpi_device_record *d, *tmp;
	list_for_each_entry_safe(d, tmp, &acpi_wakeup_device_list, wakeup_list) {
		if (!d->wakeup.flags.valid)
			continue;
		if (!wakes_from(d, sleep_state)) {
			// Run-time only: it stays off through the sleep.
			if (d->wakeup.flags.run_wake)
				(void)acpi_set_gpe_type(d->wakeup.gpe_device, (u32)d->wakeup.gpe_number,
							ACPI_GPE_TYPE_RUNTIME);
			continue;
		}
		if (!d->wakeup.flags.run_wake)
			(void)acpi_enable_gpe(d->wakeup.gpe_device, (u32)d->wakeup.gpe_number);
	}
}

extern "C" void acpi_disable_wakeup_device(u8 sleep_state)
{
	acpi_device_record *d, *tmp;
	list_for_each_entry_safe(d, tmp, &acpi_wakeup_device_list, wakeup_list) {
		if (!d->wakeup.flags.valid)
			continue;
		if (!wakes_from(d, sleep_state)) {
			if (d->wakeup.flags.run_wake) {
				(void)acpi_set_gpe_type(d->wakeup.gpe_device, (u32)d->wakeup.gpe_number,
							ACPI_GPE_TYPE_WAKE_RUN);
				(void)acpi_enable_gpe(d->wakeup.gpe_device, (u32)d->wakeup.gpe_number);
			}
			continue;
		}
		(void)acpi_disable_wakeup_device_power(d);
		if (!d->wakeup.flags.run_wake) {
			(void)acpi_disable_gpe(d->wakeup.gpe_device, (u32)d->wakeup.gpe_number);
			(void)acpi_clear_gpe(d->wakeup.gpe_device, (u32)d->wakeup.gpe_number, ACPI_NOT_ISR);
		}
	}
}

// A lid or a button wakes the machine even with no driver for it loaded.
extern "C" int acpi_wakeup_device_init(void)
{
	if (acpi_disabled)
		return 0;
	mutex_lock(&acpi_device_lock);
	acpi_device_record *d;
	list_for_each_entry(d, &acpi_wakeup_device_list, wakeup_list) {
		if (!d->wakeup.flags.run_wake || d->wakeup.state_enabled)
			continue;
		(void)acpi_set_gpe_type(d->wakeup.gpe_device, (u32)d->wakeup.gpe_number, ACPI_GPE_TYPE_WAKE_RUN);
		(void)acpi_enable_gpe(d->wakeup.gpe_device, (u32)d->wakeup.gpe_number);
		d->wakeup.state_enabled = 1;
	}
	mutex_unlock(&acpi_device_lock);
	return 0;
}
