// ACPI start-up: the interpreter comes up over the firmware tables in
// early start-up, the bus and the device scan at the subsystem level.
#include "acpi/acpi_bus.h"
#include "acpi/acpi_ec.h"
#include "acpi/acpi_gpe.h"
#include "acpi/acpi_glue.h"
#include "acpi/acpi_osc.h"
#include "asm/acpi.h"
#include "asm/io.h"
#include "drivers/acpi/aml/aml.h"
#include "drivers/acpi/internal.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/dmi.h"
#include "vorix/kobject.h"
#include "vorix/moduleparam.h"
#include "vorix/proc_fs.h"
#include "vorix/notifier.h"
#include "vorix/pm.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

#undef MODULE_PARAM_PREFIX
// Brings ACPI up in two stages, then serves device power and notification requests.
// acpi_early_init builds the namespace, loads the tables and switches the hardware to ACPI mode;
// acpi_init, a subsystem initcall, later enables events, runs the _INI methods, installs
// acpi_bus_notify and starts the device scan. A failure in the main steps of either stage calls
// disable_acpi, and acpi_init does nothing more once acpi_disabled is set. The power functions
// work on the state cached in each device record, refreshing it from firmware or from the parent.
#define MODULE_PARAM_PREFIX "acpi."

#define PREFIX "ACPI: "
#define ACPI_CA_VERSION 0x20090903

__BEGIN_C
u8 acpi_gbl_enable_interpreter_slack;
u8 acpi_gbl_all_methods_serialized;
u8 acpi_gbl_leave_wake_gpes_disabled = 1;
kobject *acpi_kobj;
acpi_status acpi_ev_install_sci(void);
__END_C

// Definition blocks are copied: methods run from them long after start-up
// mappings are gone.
static acpi_status load_one(acpi_table_header *t)
{
	// A table shorter than its own header is refused here, because the length subtraction below
	// would wrap around.
	if (!t || t->length < sizeof(acpi_table_header))
		return AE_BAD_HEADER;
	auto *copy = (u8 *)kmalloc(t->length, GFP_KERNEL);
	if (!copy)
		return AE_NO_MEMORY;
	memcpy(copy, t, t->length);
	acpi_ex_enter_interpreter();
	acpi_status st = aml_load_table(copy + sizeof(acpi_table_header), t->length - (u32)sizeof(acpi_table_header),
					t->revision);
	acpi_ex_exit_interpreter();
	return st;
}

// Boot tables stay loaded: no DDB handle names them, so AML cannot unload
// them, but LoadTable must find them loaded.
static void mark_loaded(const char *signature, u32 instance)
{
	u32 index;
	if (ACPI_SUCCESS(acpi_tb_find_index(signature, instance, &index)))
		(void)acpi_tb_set_loaded(index, true);
}

// The DSDT is required, so its failure ends the load. A bad SSDT is only logged and left unmarked,
// and the loop goes on until acpi_get_table finds no further instance.
extern "C" acpi_status acpi_load_tables(void)
{
	acpi_table_header *dsdt = nullptr;
	acpi_status st = acpi_get_table(ACPI_SIG_DSDT, 0, &dsdt);
	if (ACPI_FAILURE(st))
		return st;
	st = load_one(dsdt);
	if (ACPI_FAILURE(st))
		return st;
	mark_loaded(ACPI_SIG_DSDT, 1);
	for (u32 i = 1;; i++) {
		acpi_table_header *ssdt = nullptr;
		if (ACPI_FAILURE(acpi_get_table("SSDT", i, &ssdt)))
			break;
		if (ACPI_FAILURE(load_one(ssdt)))
			printk(KERN_ERR PREFIX "SSDT %u failed to load\n", i);
		else
			mark_loaded("SSDT", i);
	}
	return AE_OK;
}

// A machine without a PM1a control block in I/O space counts as already being in ACPI mode, so
// acpi_enable_subsystem does not try to switch it.
static bool acpi_mode_on(void)
{
	acpi_generic_address cnt = fadt_block(acpi_gbl_FADT.xpm1a_control_block, acpi_gbl_FADT.pm1a_control_block);
	u32 v = 0;
	if (cnt.space_id != ACPI_ADR_SPACE_SYSTEM_IO || !cnt.address)
		return true;
	acpi_os_read_port((unsigned long)cnt.address, &v, 16);
	return v & 1;	/* SCI_EN */
}

extern "C" acpi_status acpi_enable_subsystem(u32 flags)
{
	// The switch is requested by writing the FADT's enable value to the SMI command port. If
	// either field is zero there is no way to ask, and the step is skipped without an error.
	if (!(flags & ACPI_NO_ACPI_ENABLE) && !acpi_mode_on() && acpi_gbl_FADT.smi_command && acpi_gbl_FADT.acpi_enable) {
		acpi_os_write_port(acpi_gbl_FADT.smi_command, acpi_gbl_FADT.acpi_enable, 8);
		// Firmware may take a while to set SCI_EN, so it is polled every millisecond for about
		// three seconds before giving up.
		for (int i = 0; i < 3000 && !acpi_mode_on(); i++)
			udelay(1000);
		if (!acpi_mode_on())
			return AE_NO_HARDWARE_RESPONSE;
	}
	// GPEs are set up before the SCI handler is installed, so the first interrupt finds them
	// initialized.
	if (!(flags & ACPI_NO_EVENT_INIT)) {
		acpi_status st = acpi_ev_gpe_initialize();
		if (ACPI_FAILURE(st))
			return st;
	}
	if (!(flags & ACPI_NO_HANDLER_INIT))
		return acpi_ev_install_sci();
	return AE_OK;
}

// Walk callback that runs _INI on devices and processors. Other node types are passed over but
// still descended into, and a failing _INI does not stop the walk.
static acpi_status run_ini(acpi_handle h, u32, void *, void **)
{
	unsigned long long sta = ACPI_STA_DEFAULT;
	u32 type;
	if (ACPI_FAILURE(acpi_get_type(h, &type)) || (type != ACPI_TYPE_DEVICE && type != ACPI_TYPE_PROCESSOR))
		return AE_OK;
	// AE_CTRL_DEPTH makes the walk skip everything below this node, so children of an absent
	// device are not initialized. A device that is not present but reports itself functioning is
	// still handled, since either bit is enough.
	if (ACPI_FAILURE(acpi_bus_get_status_handle(h, &sta)) || !(sta & (ACPI_STA_PRESENT | ACPI_STA_FUNCTIONING)))
		return AE_CTRL_DEPTH;
	acpi_handle ini;
	if (ACPI_SUCCESS(acpi_get_handle(h, "_INI", &ini)))
		(void)acpi_evaluate_object(ini, nullptr, nullptr, nullptr);
	return AE_OK;
}

extern "C" acpi_status acpi_initialize_objects(u32)
{
	acpi_handle sb;
	if (ACPI_SUCCESS(acpi_get_handle(nullptr, "\\_SB_._INI", &sb)))
		(void)acpi_evaluate_object(sb, nullptr, nullptr, nullptr);
	acpi_walk_namespace(ACPI_TYPE_ANY, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, run_ini, nullptr, nullptr);
	return AE_OK;
}

extern "C" void __init acpi_early_init(void)
{
	if (acpi_disabled)
		return;
	printk(KERN_INFO PREFIX "Core revision %08x\n", ACPI_CA_VERSION);
	if (!acpi_strict)
		acpi_gbl_enable_interpreter_slack = 1;
	acpi_gbl_permanent_mmap = 1;
	if (ACPI_FAILURE(acpi_reallocate_root_table())) {
		printk(KERN_ERR PREFIX "Unable to reallocate ACPI tables\n");
		goto error;
	}
	if (ACPI_FAILURE(acpi_initialize_subsystem())) {
		printk(KERN_ERR PREFIX "Unable to initialize the ACPI Interpreter\n");
		goto error;
	}
	if (ACPI_FAILURE(acpi_load_tables())) {
		printk(KERN_ERR PREFIX "Unable to load the System Description Tables\n");
		goto error;
	}
	if (!acpi_ioapic) {
		// In PIC mode the SCI is level-triggered unless the firmware
		// said otherwise.
		if (!(acpi_sci_flags & ACPI_MADT_TRIGGER_MASK))
			acpi_sci_flags |= ACPI_MADT_TRIGGER_LEVEL << 2;
		acpi_pic_sci_set_trigger(acpi_gbl_FADT.sci_interrupt, (u16)((acpi_sci_flags & ACPI_MADT_TRIGGER_MASK) >> 2));
	} else {
		// Stored before the SCI handler is installed in acpi_bus_init, so that later readers of
		// this FADT field get the overriding interrupt number.
		acpi_gbl_FADT.sci_interrupt = (u16)acpi_sci_override_gsi;
	}
	// The complement sets every flag except these two, so GPE and SCI setup are skipped and only
	// the switch to ACPI mode runs. acpi_bus_init passes the two flags themselves and gets the
	// other half.
	if (ACPI_FAILURE(acpi_enable_subsystem(~(u32)(ACPI_NO_HARDWARE_INIT | ACPI_NO_ACPI_ENABLE)))) {
		printk(KERN_ERR PREFIX "Unable to enable ACPI\n");
		goto error;
	}
	return;
error:
	disable_acpi();
}

// Data other drivers attach to a handle; the routine is only a tag.
extern "C" void acpi_bus_private_data_handler(acpi_handle, void *) {}

// Finds only data attached with acpi_bus_private_data_handler as its tag; a null pointer stored
// there counts as no data.
extern "C" int acpi_bus_get_private_data(acpi_handle handle, void **data)
{
	if (!data)
		return -EINVAL;
	if (ACPI_FAILURE(acpi_get_data(handle, acpi_bus_private_data_handler, data)) || !*data)
		return -ENODEV;
	return 0;
}

extern "C" bool acpi_bus_power_manageable(acpi_handle handle)
{
	acpi_device_record *device;
	return !acpi_bus_get_device(handle, &device) && device->flags.power_manageable;
}

extern "C" bool acpi_bus_can_wakeup(acpi_handle handle)
{
	acpi_device_record *device;
	return !acpi_bus_get_device(handle, &device) && device->wakeup.flags.valid;
}

// Refreshes the cached device->power.state and copies it to *state. The value comes from the
// parent, _PSC or the power resources, in that order of choice; a manageable device with neither
// of the last two reports what was cached. If a read fails, *state is left at ACPI_STATE_UNKNOWN.
extern "C" int acpi_bus_get_power(acpi_handle handle, int *state)
{
	if (!state)
		return -EINVAL;
	acpi_device_record *device = nullptr;
	int r = acpi_bus_get_device(handle, &device);
	if (r)
		return r;
	*state = ACPI_STATE_UNKNOWN;
	if (!device->flags.power_manageable) {
		// Without methods of its own it is where its parent is.
		int ps = ACPI_STATE_D0;
		// A known parent state is taken as it is; otherwise the recursion climbs the tree. With an
		// unread parent that is not power manageable, below a grandparent in D3, both the parent
		// and this device end up recorded as D3. With no parent the answer is D0.
		if (device->parent && device->parent->power.state != ACPI_STATE_UNKNOWN)
			ps = device->parent->power.state;
		else if (device->parent && device->parent->handle && acpi_bus_get_power(device->parent->handle, &ps))
			ps = ACPI_STATE_D0;
		device->power.state = ps;
	} else if (device->power.flags.explicit_get) {
		unsigned long long psc = 0;
		if (ACPI_FAILURE(acpi_evaluate_integer(device->handle, "_PSC", nullptr, &psc)))
			return -ENODEV;
		device->power.state = (int)psc;
	} else if (device->power.flags.power_resources) {
		r = acpi_power_get_inferred_state(device);
		if (r)
			return r;
	}
	*state = device->power.state;
	return 0;
}

// Lower numbers mean more power, and the comparisons below rely on that. A request for the state
// the device is already in succeeds without touching it, unless force_power_state is set.
extern "C" int acpi_bus_set_power(acpi_handle handle, int state)
{
	acpi_device_record *device = nullptr;
	int r = acpi_bus_get_device(handle, &device);
	if (r)
		return r;
	if (state < ACPI_STATE_D0 || state > ACPI_STATE_D3)
		return -EINVAL;
	if (!device->flags.power_manageable)
		return -ENODEV;
	// Called only to refresh device->power.state, which decides below whether there is anything to
	// do and in which order. A failed read is ignored and the cached value is used.
	if (!acpi_power_nocheck) {
		int cur;
		(void)acpi_bus_get_power(handle, &cur);
	}
	if (state == device->power.state && !device->flags.force_power_state)
		return 0;
	if (!device->power.states[state].flags.valid) {
		printk(KERN_WARNING PREFIX "Device does not support D%d\n", state);
		return -ENODEV;
	}
	// A parent never read (one without power methods) is where its own
	// parent is.
	int parent_state = ACPI_STATE_D0;
	if (device->parent) {
		parent_state = device->parent->power.state;
		if (parent_state == ACPI_STATE_UNKNOWN && acpi_bus_get_power(device->parent->handle, &parent_state))
			parent_state = ACPI_STATE_D0;
	}
	// With the parent in D3, a request for D0 is refused because 0 < 3, while D3 is accepted.
	if (state < parent_state) {
		printk(KERN_WARNING PREFIX "Cannot set device to a higher-powered state than parent\n");
		return -ENODEV;
	}
	// State 3 gives "_PS3"; the range check above keeps this to a single digit.
	char method[5] = {'_', 'P', 'S', (char)('0' + state), 0};
	auto run_method = [&]() -> int {
		if (!device->power.states[state].flags.explicit_set)
			return 0;
		acpi_status st = acpi_evaluate_object(device->handle, method, nullptr, nullptr);
		// These methods have nothing to return, so AE_AML_NO_RETURN_VALUE counts as success.
		return ACPI_FAILURE(st) && st != AE_AML_NO_RETURN_VALUE ? -ENODEV : 0;
	};
	// Power comes on before the method runs, and goes after it.
	if (state < device->power.state) {
		if (device->power.flags.power_resources)
			r = acpi_power_transition(device, state);
		if (!r)
			r = run_method();
	} else {
		r = run_method();
		if (!r && device->power.flags.power_resources)
			r = acpi_power_transition(device, state);
	}
	if (r) {
		printk(KERN_WARNING PREFIX "Device [%s] failed to transition to D%d\n", device->pnp.bus_id, state);
		return r;
	}
	device->power.state = state;
	return 0;
}

// One machine reports its power resources wrongly: states are not read
// back before they are set.
bool acpi_power_nocheck;
// With the prefix defined above, this is acpi.power_nocheck on the command line; permission 0
// keeps it out of sysfs.
module_param_named(power_nocheck, acpi_power_nocheck, bool, 0);

static int set_power_nocheck(const dmi_system_id *id)
{
	printk(KERN_NOTICE PREFIX "%s detected - disable power check in power transistion\n", id->ident);
	acpi_power_nocheck = true;
	return 0;
}

static const dmi_system_id power_nocheck_dmi_table[] = {
	{set_power_nocheck, "HP Pavilion 05",
	 {DMI_MATCH(DMI_BIOS_VENDOR, "Phoenix Technologies LTD"), DMI_MATCH(DMI_SYS_VENDOR, "HP Pavilion 05"),
	  DMI_MATCH(DMI_PRODUCT_VERSION, "2001211RE101GLEND")},
	 nullptr},
	{},
};

// Callbacks on a blocking chain may sleep, so acpi_bus_notify has to run in process context.
static BLOCKING_NOTIFIER_HEAD(acpi_bus_notify_list);

extern "C" int register_acpi_bus_notifier(notifier_block *nb)
{
	return blocking_notifier_chain_register(&acpi_bus_notify_list, nb);
}

extern "C" void unregister_acpi_bus_notifier(notifier_block *nb)
{
	(void)blocking_notifier_chain_unregister(&acpi_bus_notify_list, nb);
}

// Every system notification: the chain first, then a bus or device check
// refreshes the device's status, then a driver that wants them all.
static void acpi_bus_notify(acpi_handle handle, u32 type, void *)
{
	// The chain is called even for a handle with no device record; the steps after it need one.
	blocking_notifier_call_chain(&acpi_bus_notify_list, type, handle);
	acpi_device_record *device = nullptr;
	if (acpi_bus_get_device(handle, &device))
		return;
	if (type == ACPI_NOTIFY_BUS_CHECK || type == ACPI_NOTIFY_DEVICE_CHECK) {
		// A device below an absent parent cannot be present either, so it takes the parent's
		// status without being queried itself.
		if (device->parent && !(device->parent->status & ACPI_STA_PRESENT))
			device->status = device->parent->status;
		else
			(void)acpi_bus_get_status(device);
	}
	acpi_driver_record *driver = device->driver;
	if (driver && driver->ops.notify && (driver->flags & ACPI_DRIVER_ALL_NOTIFY_EVENTS))
		driver->ops.notify(device, type);
}

// Firmware hears the interrupt model before any _PRT or link is read:
// _PRT may answer differently for each.
static int acpi_tell_irq_model(void)
{
	static const char *const models[] = {"PIC", "IOAPIC", "IOSAPIC", "platform specific model"};
	// The check also guards the index into models[].
	if (acpi_irq_model < ACPI_IRQ_MODEL_PIC || acpi_irq_model > ACPI_IRQ_MODEL_PLATFORM) {
		printk(KERN_WARNING PREFIX "Unknown interrupt routing model\n");
		return -ENODEV;
	}
	printk(KERN_INFO PREFIX "Using %s for interrupt routing\n", models[acpi_irq_model]);
	acpi_object arg = {};
	arg.integer.type = ACPI_TYPE_INTEGER;
	// The model number itself is the argument: in I/O APIC mode _PIC receives 1.
	arg.integer.value = (u64)acpi_irq_model;
	acpi_object_list args = {1, &arg};
	acpi_status st = acpi_evaluate_object(nullptr, "\\_PIC", &args, nullptr);
	// _PIC is optional, so its absence is no error. Any other failure makes acpi_bus_init give up.
	if (ACPI_FAILURE(st) && st != AE_NOT_FOUND) {
		acpi_exception("bus", 0, st, "Evaluating _PIC");
		return -ENODEV;
	}
	return 0;
}

// The order matters: events are enabled and the embedded controller described by the ECDT is
// probed before acpi_initialize_objects, because _INI methods may already access it. The notify
// handler goes in only once the interrupt model has been accepted.
static int acpi_bus_init(void)
{
	acpi_os_initialize1();
	if (ACPI_FAILURE(acpi_enable_subsystem(ACPI_NO_HARDWARE_INIT | ACPI_NO_ACPI_ENABLE))) {
		printk(KERN_ERR PREFIX "Unable to start the ACPI Interpreter\n");
		goto error;
	}
	(void)acpi_ec_ecdt_probe();
	// Firmware hears that power resources for D3 are in use; its answer
	// changes nothing here.
	acpi_handle sb;
	if (ACPI_SUCCESS(acpi_get_handle(nullptr, "\\_SB", &sb))) {
		// Two 32-bit words, hence the length of 8 below: the query flag first, then the support
		// bits.
		u32 capbuf[2] = {OSC_QUERY_ENABLE, 4};
		acpi_osc_context context = {"0811B06E-4A27-44F9-8D60-3CBBC22E7B48", 1, {8, capbuf}, {0, nullptr}};
		// On success the returned buffer belongs to this caller and must be freed, although its
		// contents are not used.
		if (ACPI_SUCCESS(acpi_run_osc(sb, &context)))
			kfree(context.ret.pointer);
	}
	if (ACPI_FAILURE(acpi_initialize_objects(0))) {
		printk(KERN_ERR PREFIX "Unable to initialize ACPI objects\n");
		goto error;
	}
	(void)acpi_boot_ec_enable();
	printk(KERN_INFO PREFIX "Interpreter enabled\n");
	acpi_sleep_init();
	if (acpi_tell_irq_model())
		goto error;
	if (ACPI_FAILURE(acpi_install_notify_handler(ACPI_ROOT_OBJECT, ACPI_SYSTEM_NOTIFY, acpi_bus_notify, nullptr))) {
		printk(KERN_ERR PREFIX "Unable to register for device notifications\n");
		goto error;
	}
	if (!acpi_root_dir)
		acpi_root_dir = proc_mkdir("acpi", nullptr);
	return 0;

error:
	// Nothing of the interpreter may run once ACPI is off.
	(void)acpi_terminate();
	return -ENODEV;
}

static int __init acpi_init(void)
{
	if (acpi_disabled) {
		printk(KERN_INFO PREFIX "Interpreter disabled.\n");
		return -ENODEV;
	}
	// Failure to create the kobject is only logged; start-up goes on with acpi_kobj null.
	acpi_kobj = kobject_create_and_add("acpi", firmware_kobj);
	if (!acpi_kobj)
		printk(KERN_WARNING "%s: kset create error\n", "acpi_init");
	init_acpi_device_notify();
	int r = acpi_bus_init();
	if (!r) {
		pci_mmcfg_late_init();
		// APM and ACPI must not both manage power. If APM has already claimed pm_flags, ACPI steps
		// back; otherwise it sets its own flag.
		if (pm_flags & PM_APM) {
			printk(KERN_INFO PREFIX "APM is already active, exiting\n");
			disable_acpi();
			r = -ENODEV;
		} else {
			pm_flags |= PM_ACPI;
		}
	} else {
		disable_acpi();
	}
	// Covers both a failed acpi_bus_init and the APM case, since each has called disable_acpi and
	// left r negative.
	if (acpi_disabled)
		return r;
	(void)dmi_check_system(power_nocheck_dmi_table);
	// The scan comes after the DMI match, so that acpi_power_nocheck is already set on a listed
	// machine when devices are first handled.
	acpi_scan_init();
	acpi_ec_init();
	acpi_power_init();
	acpi_pci_irq_init();
	acpi_system_init();
	acpi_wakeup_device_init();
	return 0;
}
subsys_initcall(acpi_init);
