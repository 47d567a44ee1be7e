// Sleep states as far as this system goes: soft-off through \_S5 and the
// PM1 control registers, and reset through the FADT's reset register.
#include "acpi/acpi_bus.h"
#include "asm/io.h"
#include "drivers/acpi/aml/aml.h"
#include "drivers/acpi/internal.h"
#include "acpi/acpi_gpe.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "asm/irqflags.h"
#include "vorix/moduleparam.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/reboot.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "acpi."

#define PREFIX "ACPI: "
#define SLP_TYP_SHIFT 10
#define SLP_TYP_MASK (7u << SLP_TYP_SHIFT)
#define SLP_EN (1u << 13)
#define WAK_STS (1u << 15)

extern "C" void (*pm_power_off)(void);
extern "C" void acpi_reboot(void);

static u8 sleep_states[ACPI_STATE_S5 + 1];

// Whether the firmware's _GTS and _BFS run around sleep.
static unsigned int gts, bfs;
module_param(gts, uint, 0644);
module_param(bfs, uint, 0644);

static void pm1_write(acpi_generic_address cnt, u32 value)
{
	if (!cnt.address)
		return;
	if (cnt.space_id == ACPI_ADR_SPACE_SYSTEM_IO)
		acpi_os_write_port((unsigned long)cnt.address, value, 16);
	else if (cnt.space_id == ACPI_ADR_SPACE_SYSTEM_MEMORY)
		acpi_os_write_memory(cnt.address, value, 16);
}

static u32 pm1_read(acpi_generic_address cnt)
{
	u32 v = 0;
	if (cnt.space_id == ACPI_ADR_SPACE_SYSTEM_IO && cnt.address)
		acpi_os_read_port((unsigned long)cnt.address, &v, 16);
	else if (cnt.space_id == ACPI_ADR_SPACE_SYSTEM_MEMORY && cnt.address)
		acpi_os_read_memory(cnt.address, &v, 16);
	return v;
}

extern "C" acpi_status acpi_enter_sleep_state_prep(u8 state)
{
	u8 a, b;
	acpi_status st = acpi_get_sleep_type_data(state, &a, &b);
	if (ACPI_FAILURE(st))
		return st;
	acpi_object arg = {};
	arg.integer.type = ACPI_TYPE_INTEGER;
	arg.integer.value = state;
	acpi_object_list args = {1, &arg};
	st = acpi_evaluate_object(nullptr, "\\_PTS", &args, nullptr);
	if (st == AE_NOT_FOUND)
		st = AE_OK;
	// _GTS is optional, carries no answer, and runs only when asked for.
	if (gts)
		(void)acpi_evaluate_object(nullptr, "\\_GTS", &args, nullptr);
	return st == AE_AML_NO_RETURN_VALUE ? AE_OK : st;
}

extern "C" acpi_status acpi_enter_sleep_state(u8 state)
{
	u8 a, b;
	acpi_status st = acpi_get_sleep_type_data(state, &a, &b);
	if (ACPI_FAILURE(st))
		return st;
	acpi_generic_address ca = fadt_block(acpi_gbl_FADT.xpm1a_control_block, acpi_gbl_FADT.pm1a_control_block);
	acpi_generic_address cb = fadt_block(acpi_gbl_FADT.xpm1b_control_block, acpi_gbl_FADT.pm1b_control_block);
	u32 va = (pm1_read(ca) & ~(SLP_TYP_MASK | SLP_EN)) | ((u32)a << SLP_TYP_SHIFT);
	u32 vb = (pm1_read(cb) & ~(SLP_TYP_MASK | SLP_EN)) | ((u32)b << SLP_TYP_SHIFT);
	// The type first, then the enable bit: some chipsets want two writes.
	pm1_write(ca, va);
	pm1_write(cb, vb);
	pm1_write(ca, va | SLP_EN);
	pm1_write(cb, vb | SLP_EN);
	// The chipset acts a little after the write: wait for the machine to go
	// (or, from a state it comes back from, for the wake status) before
	// reporting that it did not.
	acpi_generic_address sa = fadt_block(acpi_gbl_FADT.xpm1a_event_block, acpi_gbl_FADT.pm1a_event_block);
	for (int ms = 0; ms < 1000 && !(pm1_read(sa) & WAK_STS); ms++)
		mdelay(1);
	return AE_OK;
}

extern "C" acpi_status acpi_reset(void)
{
	acpi_reboot();
	return AE_OK;
}

static void acpi_power_off_prepare(void)
{
	printk(KERN_INFO PREFIX "Preparing to enter system sleep state S%d\n", ACPI_STATE_S5);
	(void)acpi_enter_sleep_state_prep(ACPI_STATE_S5);
	(void)acpi_disable_all_gpes();
}

static void acpi_power_off(void)
{
	printk(KERN_DEBUG "%s called\n", "acpi_power_off");
	local_irq_disable();
	acpi_enable_wakeup_device(ACPI_STATE_S5);
	(void)acpi_enter_sleep_state(ACPI_STATE_S5);
}

// Suspend to RAM and hibernation are not part of this system.
extern "C" int acpi_suspend(u32 state)
{
	if (state > ACPI_STATE_S5)
		return -EINVAL;
	if (state == 1 || state == 3 || state == 4 || state == 5)
		return -ENOSYS;
	return -EINVAL;
}

// The firmware hears of a coming reboot.
static int tts_notify_reboot(notifier_block *, unsigned long, void *)
{
	acpi_object arg = {};
	arg.integer.type = ACPI_TYPE_INTEGER;
	arg.integer.value = ACPI_STATE_S5;
	acpi_object_list args = {1, &arg};
	acpi_status st = acpi_evaluate_object(nullptr, "\\_TTS", &args, nullptr);
	if (ACPI_FAILURE(st) && st != AE_NOT_FOUND && st != AE_AML_NO_RETURN_VALUE)
		printk(KERN_NOTICE "Failure in evaluating _TTS object\n");
	return NOTIFY_DONE;
}

static notifier_block tts_notifier = {
	.notifier_call = tts_notify_reboot,
};

extern "C" int acpi_sleep_init(void)
{
	if (acpi_disabled)
		return 0;
	sleep_states[ACPI_STATE_S0] = 1;
	printk(KERN_INFO PREFIX "(supports S0");
	u8 a, b;
	if (ACPI_SUCCESS(acpi_get_sleep_type_data(ACPI_STATE_S5, &a, &b))) {
		sleep_states[ACPI_STATE_S5] = 1;
		printk(KERN_CONT " S5");
		pm_power_off_prepare = acpi_power_off_prepare;
		pm_power_off = acpi_power_off;
	}
	printk(KERN_CONT ")\n");
	register_reboot_notifier(&tts_notifier);
	acpi_handle h;
	if (ACPI_SUCCESS(acpi_get_handle(nullptr, "\\_GTS", &h))) {
		printk(KERN_NOTICE PREFIX "BIOS offers _GTS\n");
		printk(KERN_NOTICE PREFIX "If \"acpi.gts=1\" improves suspend, please notify the ACPI maintainers\n");
	}
	if (ACPI_SUCCESS(acpi_get_handle(nullptr, "\\_BFS", &h))) {
		printk(KERN_NOTICE PREFIX "BIOS offers _BFS\n");
		printk(KERN_NOTICE PREFIX "If \"acpi.bfs=1\" improves resume, please notify the ACPI maintainers\n");
	}
	return 0;
}
