// What a driver does with its function between probe and remove: enable
// it, make it bus master, reserve its ranges, set DMA masks, move it
// between power states, save and restore its header, reset it.
#include "vorix/delay.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/io.h"
#include "vorix/iomap.h"
#include "vorix/bug.h"
#include "vorix/cmdline.h"
#include "vorix/dma-mapping.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "drivers/pci/pci.h"

// Drives a PCI function through its config registers and keeps the matching state in pci_dev.
// Power changes combine two routes, the function's PM capability and optional platform callbacks,
// and both feed current_state; the native route works only once pci_pm_init has filled in pm_cap.
// Enabling is counted in enable_cnt, so the first user switches the function on and the last one
// off, while the managed variant records in a pci_devres what pcim_release has to undo. Resets try
// several methods in a fixed order, and pci_reset_function wraps them in a save and restore of the
// header and capability registers.
unsigned int pci_pm_d3_delay = 10;
u8 pci_cache_line_size;

// Per-device record of what the managed interface must undo. It hangs on the device's devres list
// with pcim_release as its release function, which is also the key find_pci_dr looks it up by.
struct pci_devres {
	// Set by pcim_enable_device and cleared by pci_disable_device, so an explicit disable is not
	// repeated at release.
	unsigned int enabled : 1;
	// Makes pcim_release skip the final disable.
	unsigned int pinned : 1;
	// INTx state before the first change made through pci_intx; it has meaning only while
	// restore_intx is set.
	unsigned int orig_intx : 1;
	unsigned int restore_intx : 1;
	// Bit n stands for resource n: set when the region is reserved, cleared when it is released.
	// Reserving BARs 0 and 2 gives 0x5.
	u32 region_mask;
};

static void pcim_release(device *gendev, void *res);

// Returns null for a device that was never enabled through pcim_enable_device. The callers use
// that to tell managed from plain devices.
static pci_devres *find_pci_dr(pci_dev *pdev)
{
	return (pci_devres *)devres_find(&pdev->dev, pcim_release, nullptr, nullptr);
}

static pci_devres *get_pci_dr(pci_dev *pdev)
{
	pci_devres *dr = find_pci_dr(pdev);
	if (dr)
		return dr;
	auto *n = (pci_devres *)__devres_alloc(pcim_release, sizeof(pci_devres), GFP_KERNEL, "pcim_release");
	if (!n)
		return nullptr;
	// devres_get adds the new record, or frees it and returns the existing one if another caller
	// added its own since the lookup above.
	return (pci_devres *)devres_get(&pdev->dev, n, nullptr, nullptr);
}

// ---- Platform power layer ----

const pci_platform_pm_ops *pci_platform_pm;

extern "C" int pci_set_platform_pm(const pci_platform_pm_ops *ops)
{
	// Every callback must be present, because the wrappers below test just the table pointer
	// before they call through it.
	if (!ops->is_manageable || !ops->set_state || !ops->choose_state || !ops->sleep_wake || !ops->can_wakeup)
		return -EINVAL;
	// The pointer is kept, not a copy, so the table must stay valid for as long as power
	// management may use it.
	pci_platform_pm = ops;
	return 0;
}
EXPORT_SYMBOL(pci_set_platform_pm);

static bool platform_pci_power_manageable(pci_dev *dev)
{
	return pci_platform_pm ? pci_platform_pm->is_manageable(dev) : false;
}

static int platform_pci_set_power_state(pci_dev *dev, pci_power_t t)
{
	return pci_platform_pm ? pci_platform_pm->set_state(dev, t) : -ENOSYS;
}

static pci_power_t platform_pci_choose_state(pci_dev *dev)
{
	// Without a platform layer the answer is PCI_POWER_ERROR, which pci_choose_state and
	// pci_target_state take as "no opinion".
	return pci_platform_pm ? pci_platform_pm->choose_state(dev) : PCI_POWER_ERROR;
}

static bool platform_pci_can_wakeup(pci_dev *dev)
{
	return pci_platform_pm ? pci_platform_pm->can_wakeup(dev) : false;
}

static int platform_pci_sleep_wake(pci_dev *dev, bool enable)
{
	return pci_platform_pm ? pci_platform_pm->sleep_wake(dev, enable) : -ENODEV;
}

static bool pci_no_d1d2(pci_dev *dev)
{
	// D1 and D2 are ruled out by a flag on the function itself or on the bridge directly above its
	// bus; bridges further up are not consulted.
	return dev->no_d1d2 || (dev->bus && dev->bus->self && dev->bus->self->no_d1d2);
}

// ---- Power states ----

extern "C" bool pci_pme_capable(pci_dev *dev, pci_power_t state)
{
	// Bit n of pme_support stands for power state n, so a value of 0x9 means PME# works from D0
	// and D3hot.
	return dev->pm_cap && (dev->pme_support & (1 << state));
}
EXPORT_SYMBOL(pci_pme_capable);

extern "C" void pci_pme_active(pci_dev *dev, bool enable)
{
	if (!dev->pm_cap)
		return;
	u16 pmcsr;
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	// Writing the status bit clears a PME# that is already pending.
	pmcsr |= PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE;
	if (!enable)
		pmcsr &= ~PCI_PM_CTRL_PME_ENABLE;
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);
	pci_printk(KERN_INFO, dev, "PME# %s\n", enable ? "enabled" : "disabled");
}
EXPORT_SYMBOL(pci_pme_active);

extern "C" void pci_pm_init(pci_dev *dev)
{
	// Both fields are reset before the capability is looked up, so that an early return leaves
	// pm_cap at 0, which the rest of the code reads as "no native power management".
	dev->wakeup_prepared = 0;
	dev->pm_cap = 0;
	int pm = pci_find_capability(dev, PCI_CAP_ID_PM);
	if (!pm)
		return;
	u16 pmc;
	pci_read_config_word(dev, pm + PCI_PM_PMC, &pmc);
	if ((pmc & PCI_PM_CAP_VER_MASK) > 3) {
		pci_printk(KERN_ERR, dev, "unsupported PM cap regs version (%u)\n", pmc & PCI_PM_CAP_VER_MASK);
		return;
	}
	// Published only after the version check; pci_pme_active, called further down, needs it for
	// its register address.
	dev->pm_cap = (u8)pm;
	dev->d1_support = dev->d2_support = 0;
	// When D1 and D2 are ruled out the support bits stay 0, and pci_raw_set_power_state then
	// refuses those states with -EIO.
	if (!pci_no_d1d2(dev)) {
		dev->d1_support = !!(pmc & PCI_PM_CAP_D1);
		dev->d2_support = !!(pmc & PCI_PM_CAP_D2);
		if (dev->d1_support || dev->d2_support)
			pci_printk(KERN_DEBUG, dev, "supports%s%s\n", dev->d1_support ? " D1" : "",
			           dev->d2_support ? " D2" : "");
	}
	pmc &= PCI_PM_CAP_PME_MASK;
	if (pmc) {
		pci_printk(KERN_INFO, dev, "PME# supported from%s%s%s%s%s\n", (pmc & 0x0800) ? " D0" : "",
		           (pmc & 0x1000) ? " D1" : "", (pmc & 0x2000) ? " D2" : "", (pmc & 0x4000) ? " D3hot" : "",
		           (pmc & 0x8000) ? " D3cold" : "");
		// Moves the five PME bits, 11 to 15, down to bits 0 to 4, so that they can be indexed by
		// power state. A masked value of 0xC800 becomes 0x19: D0, D3hot and D3cold.
		dev->pme_support = (u8)(pmc >> 11);
		// The function is able to wake the system but is not asked to; device_may_wakeup needs
		// both flags, so wake-up stays off until should_wakeup is set elsewhere. PME# generation
		// is switched off to match.
		dev->dev.power.can_wakeup = 1;
		dev->dev.power.should_wakeup = 0;
		pci_pme_active(dev, false);
	} else {
		dev->pme_support = 0;
	}
}
EXPORT_SYMBOL(pci_pm_init);

extern "C" void pci_restore_bars(pci_dev *dev)
{
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
		pci_update_resource(dev, i);
}
EXPORT_SYMBOL(pci_restore_bars);

// Changes state through the PM control register alone. current_state ends up as what the register
// reads back, so after a return of 0 it is current_state that tells whether the function accepted
// the change.
static int pci_raw_set_power_state(pci_dev *dev, pci_power_t state)
{
	if (dev->current_state == state)
		return 0;
	if (!dev->pm_cap)
		return -EIO;
	// From a known state a function may go deeper or return to D0, but not to a shallower sleep
	// state: D2 to D1 is rejected since 2 > 1, while D1 to D3hot passes. PCI_UNKNOWN lies beyond
	// D3cold and skips the check.
	if (state != PCI_D0 && dev->current_state <= PCI_D3cold && dev->current_state > state) {
		pci_printk(KERN_ERR, dev, "invalid power transition (from state %d to %d)\n", dev->current_state,
		           state);
		return -EINVAL;
	}
	if ((state == PCI_D1 && !dev->d1_support) || (state == PCI_D2 && !dev->d2_support))
		return -EIO;
	u16 pmcsr;
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	bool need_restore = false;
	switch (dev->current_state) {
	case PCI_D0:
	case PCI_D1:
	case PCI_D2:
		// Only the state field is replaced, which keeps the PME# enable bit that pci_enable_wake
		// may have set just before.
		pmcsr = (u16)((pmcsr & ~PCI_PM_CTRL_STATE_MASK) | state);
		break;
	case PCI_D3hot:
	case PCI_D3cold:
	case PCI_UNKNOWN:
		// A function in D3hot without the No_Soft_Reset bit resets itself on the way to D0 and
		// loses its BARs. This must be noted before the write, because the state field no longer
		// shows D3hot afterwards.
		if ((pmcsr & PCI_PM_CTRL_STATE_MASK) == PCI_D3hot && !(pmcsr & PCI_PM_CTRL_NO_SOFT_RESET))
			need_restore = true;
		// Zero selects D0 and also clears the PME# enable bit.
		pmcsr = 0;
		break;
	default:
		pmcsr = 0;
		break;
	}
	pci_power_t old = dev->current_state;
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);
	// The function needs time to settle before its config space is touched again: pci_pm_d3_delay
	// milliseconds into or out of D3hot, 200 microseconds for D2. The read-back below depends on
	// this wait.
	if (state == PCI_D3hot || old == PCI_D3hot)
		msleep(pci_pm_d3_delay);
	else if (state == PCI_D2 || old == PCI_D2)
		udelay(200);
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
	dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
	if (dev->current_state != state && printk_ratelimit())
		pci_printk(KERN_INFO, dev, "Refused to change power state, currently in D%d\n", dev->current_state);
	// Rewrites the addresses from the resource table; until then the function would not decode the
	// ranges its driver uses.
	if (need_restore)
		pci_restore_bars(dev);
	return 0;
}

extern "C" void platform_pci_wakeup_init(pci_dev *dev)
{
	// Lets a function without PME# support count as wake-up capable when the platform can signal
	// for it. As in pci_pm_init, the ability is recorded while wake-up itself is left off.
	if (!platform_pci_can_wakeup(dev))
		return;
	dev->dev.power.can_wakeup = 1;
	dev->dev.power.should_wakeup = 0;
	(void)platform_pci_sleep_wake(dev, false);
}
EXPORT_SYMBOL(platform_pci_wakeup_init);

extern "C" void pci_update_current_state(pci_dev *dev, pci_power_t state)
{
	if (dev->pm_cap) {
		u16 pmcsr;
		pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
		// The register is believed over the state passed in; the argument counts only for
		// functions without a PM capability.
		dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
	} else {
		dev->current_state = state;
	}
}
EXPORT_SYMBOL(pci_update_current_state);

// Returns -ENODEV when the platform does not manage this function, which callers treat as "the
// platform did nothing".
static int pci_platform_power_transition(pci_dev *dev, pci_power_t state)
{
	if (platform_pci_power_manageable(dev)) {
		int error = platform_pci_set_power_state(dev, state);
		if (!error)
			pci_update_current_state(dev, state);
		return error;
	}
	// Neither native nor platform control: the function stays powered.
	if (!dev->pm_cap)
		dev->current_state = PCI_D0;
	return -ENODEV;
}

extern "C" int __pci_complete_power_transition(pci_dev *dev, pci_power_t state)
{
	// D0 is refused here because pci_set_power_state has the platform power the function up before
	// it touches the registers, not after.
	return state > PCI_D0 ? pci_platform_power_transition(dev, state) : -EINVAL;
}
EXPORT_SYMBOL(__pci_complete_power_transition);

// Order matters: for D0 the platform acts first, so the function has power when its registers are
// written; for sleep states the registers come first and the platform may then cut power.
extern "C" int pci_set_power_state(pci_dev *dev, pci_power_t state)
{
	// Out-of-range requests are clamped: D3cold becomes D3hot, and values below D0 become D0. A
	// request for D1 or D2 on a function that may not use them succeeds without doing anything.
	if (state > PCI_D3hot)
		state = PCI_D3hot;
	else if (state < PCI_D0)
		state = PCI_D0;
	else if ((state == PCI_D1 || state == PCI_D2) && pci_no_d1d2(dev))
		return 0;
	if (state == PCI_D0)
		(void)pci_platform_power_transition(dev, PCI_D0);
	// Functions flagged as unable to use D3 stay in their present state, and the caller still sees
	// success.
	if (state == PCI_D3hot && (dev->dev_flags & PCI_DEV_FLAGS_NO_D3))
		return 0;
	int error = pci_raw_set_power_state(dev, state);
	// A function the platform powered down counts as changed.
	if (!__pci_complete_power_transition(dev, state))
		error = 0;
	return error;
}
EXPORT_SYMBOL(pci_set_power_state);

static bool device_may_wakeup(const device *dev) { return dev->power.can_wakeup && dev->power.should_wakeup; }

// Arms or disarms wake-up by both routes, PME# and platform. wakeup_prepared remembers the last
// result, so repeating a request costs nothing and returns 0.
extern "C" int pci_enable_wake(pci_dev *dev, pci_power_t state, bool enable)
{
	// Only arming needs permission; disarming works even after the wake-up setting has been turned
	// off.
	if (enable && !device_may_wakeup(&dev->dev))
		return -EINVAL;
	if (!!enable == !!dev->wakeup_prepared)
		return 0;
	if (enable) {
		int error = -EINVAL;
		if (pci_pme_capable(dev, state)) {
			pci_pme_active(dev, true);
			error = 0;
		}
		// The platform is tried even when PME# was armed, and one working route is enough. A
		// function that cannot raise PME# from this state still succeeds if the platform returns
		// 0; if both fail, the platform's error is returned.
		int platform_error = platform_pci_sleep_wake(dev, true);
		if (!error || !platform_error) {
			dev->wakeup_prepared = 1;
			return 0;
		}
		return platform_error;
	}
	if (pci_platform_pm)
		(void)platform_pci_sleep_wake(dev, false);
	pci_pme_active(dev, false);
	dev->wakeup_prepared = 0;
	return 0;
}
EXPORT_SYMBOL(pci_enable_wake);

extern "C" int pci_wake_from_d3(pci_dev *dev, bool enable)
{
	// Prefers D3cold when PME# works from there, since the platform may remove power altogether;
	// otherwise D3hot is assumed.
	return pci_pme_capable(dev, PCI_D3cold) ? pci_enable_wake(dev, PCI_D3cold, enable)
						: pci_enable_wake(dev, PCI_D3hot, enable);
}
EXPORT_SYMBOL(pci_wake_from_d3);

// Picks the sleep state for a function: the platform's choice where it manages the function,
// otherwise the deepest state that still lets a wanted wake-up through.
extern "C" pci_power_t pci_target_state(pci_dev *dev)
{
	if (platform_pci_power_manageable(dev)) {
		pci_power_t state = platform_pci_choose_state(dev);
		switch (state) {
		case PCI_POWER_ERROR:
		case PCI_UNKNOWN:
			// A platform without a usable answer leads to D3hot, so the function is still put to
			// sleep.
			return PCI_D3hot;
		case PCI_D1:
		case PCI_D2:
			return pci_no_d1d2(dev) ? PCI_D3hot : state;
		default:
			return state;
		}
	}
	if (!dev->pm_cap)
		return PCI_D0;
	if (device_may_wakeup(&dev->dev) && dev->pme_support) {
		// The deepest state the function can still signal wake-up from.
		pci_power_t state = PCI_D3hot;
		// Walks down from D3hot and stops at D0 at the latest. With pme_support 0x5 (D0 and D2),
		// bit 3 is clear and bit 2 is set, so the result is D2; with D3cold alone it falls through
		// to D0.
		while (state && !(dev->pme_support & (1 << state)))
			state--;
		return state;
	}
	return PCI_D3hot;
}
EXPORT_SYMBOL(pci_target_state);

// Wake-up is armed before the power change, while the function is still reachable. Failure to arm
// it does not stop the suspend, but if the power change fails wake-up is disarmed again.
extern "C" int pci_prepare_to_sleep(pci_dev *dev)
{
	pci_power_t target_state = pci_target_state(dev);
	if (target_state == PCI_POWER_ERROR)
		return -EIO;
	(void)pci_enable_wake(dev, target_state, device_may_wakeup(&dev->dev));
	int error = pci_set_power_state(dev, target_state);
	if (error)
		(void)pci_enable_wake(dev, target_state, false);
	return error;
}
EXPORT_SYMBOL(pci_prepare_to_sleep);

// Disarms wake-up before powering up; pci_enable_wake returns at once if nothing was armed.
extern "C" int pci_back_from_sleep(pci_dev *dev)
{
	(void)pci_enable_wake(dev, PCI_D0, false);
	return pci_set_power_state(dev, PCI_D0);
}
EXPORT_SYMBOL(pci_back_from_sleep);

// Maps a system power event to a device state. A platform choice wins over the event, so the
// switch matters only when the platform has no opinion.
extern "C" pci_power_t pci_choose_state(pci_dev *dev, int event)
{
	if (!dev->pm_cap)
		return PCI_D0;
	pci_power_t ret = platform_pci_choose_state(dev);
	if (ret != PCI_POWER_ERROR)
		return ret;
	switch (event) {
	case PM_EVENT_ON:
		return PCI_D0;
	case PM_EVENT_FREEZE:
	case PM_EVENT_SUSPEND:
	case PM_EVENT_HIBERNATE:
	case PM_EVENT_QUIESCE:
		return PCI_D3hot;
	default:
		pci_printk(KERN_INFO, dev, "unrecognized suspend event %d\n", event);
		// An unknown event is treated as a programming error and stops here, because no return
		// value would be right for it.
		BUG();
	}
}
EXPORT_SYMBOL(pci_choose_state);

// ---- Saved state of the capabilities ----

static pci_cap_saved_state *pci_find_saved_cap(pci_dev *dev, u8 cap)
{
	// New buffers go to the head of the list, so with duplicates the most recently added one is
	// found.
	for (hlist_node *n = dev->saved_cap_space.first; n; n = n->next) {
		auto *tmp = container_of(n, pci_cap_saved_state, next);
		if (tmp->cap_nr == cap)
			return tmp;
	}
	return nullptr;
}

// Preallocates the space, so that saving state during suspend need not allocate memory. A function
// without the capability needs no buffer, and that counts as success.
extern "C" int pci_add_cap_save_buffer(pci_dev *dev, char cap, unsigned int size)
{
	if (!pci_find_capability(dev, cap))
		return 0;
	// Header and register values share one zeroed allocation; size covers only the data bytes that
	// follow the header.
	auto *save_state = (pci_cap_saved_state *)kzalloc(sizeof(pci_cap_saved_state) + size, GFP_KERNEL);
	if (!save_state)
		return -ENOMEM;
	save_state->cap_nr = (u8)cap;
	hlist_add_head(&save_state->next, &dev->saved_cap_space);
	return 0;
}
EXPORT_SYMBOL(pci_add_cap_save_buffer);

extern "C" void pci_allocate_cap_save_buffers(pci_dev *dev)
{
	// A failed allocation is only logged here. It shows up again as -ENOMEM from pci_save_state,
	// which finds the capability but no buffer.
	if (pci_add_cap_save_buffer(dev, PCI_CAP_ID_EXP, PCI_EXP_SAVE_REGS * sizeof(u16)))
		pci_printk(KERN_ERR, dev, "unable to preallocate PCI Express save buffer\n");
	if (pci_add_cap_save_buffer(dev, PCI_CAP_ID_PCIX, sizeof(u16)))
		pci_printk(KERN_ERR, dev, "unable to preallocate PCI-X save buffer\n");
}
EXPORT_SYMBOL(pci_allocate_cap_save_buffers);

// Which PCI Express control registers a function has depends on the
// capability's version and the port type.
static bool pcie_has_lnkctl(u16 flags, u8 type)
{
	// From capability version 2 on, the register is present for any port type; version 1 has it
	// only for the types listed. The two helpers below follow the same pattern.
	return (flags & PCI_EXP_FLAGS_VERS) > 1 || type == PCI_EXP_TYPE_ENDPOINT || type == PCI_EXP_TYPE_LEG_END ||
	       type == PCI_EXP_TYPE_ROOT_PORT;
}
static bool pcie_has_sltctl(u16 flags, u8 type)
{
	// A version 1 downstream port has slot registers only if its flags say that a slot is
	// implemented.
	return (flags & PCI_EXP_FLAGS_VERS) > 1 || type == PCI_EXP_TYPE_ROOT_PORT ||
	       (type == PCI_EXP_TYPE_DOWNSTREAM && (flags & PCI_EXP_FLAGS_SLOT));
}
static bool pcie_has_rtctl(u16 flags, u8 type)
{
	return (flags & PCI_EXP_FLAGS_VERS) > 1 || type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_RC_EC;
}

// Saves (write false) or restores (write true) the registers in one order.
static void pci_pcie_state(pci_dev *dev, int pos, u16 *cap, bool write)
{
	u16 flags;
	pci_read_config_word(dev, pos + PCI_EXP_FLAGS, &flags);
	u8 type = dev->pcie_type;
	bool v2 = (flags & PCI_EXP_FLAGS_VERS) > 1;
	const struct {
		int reg;
		bool present;
	} regs[] = {
		{PCI_EXP_DEVCTL, true},
		{PCI_EXP_LNKCTL, pcie_has_lnkctl(flags, type)},
		{PCI_EXP_SLTCTL, pcie_has_sltctl(flags, type)},
		{PCI_EXP_RTCTL, pcie_has_rtctl(flags, type)},
		{PCI_EXP_DEVCTL2, v2},
		{PCI_EXP_LNKCTL2, v2},
		{PCI_EXP_SLTCTL2, v2},
	};
	int i = 0;
	for (const auto &r : regs) {
		if (!r.present)
			continue;
		if (write)
			pci_write_config_word(dev, pos + r.reg, cap[i++]);
		else
			pci_read_config_word(dev, pos + r.reg, &cap[i++]);
	}
}

static int pci_save_pcie_state(pci_dev *dev)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
	if (!pos)
		return 0;
	pci_cap_saved_state *save_state = pci_find_saved_cap(dev, PCI_CAP_ID_EXP);
	if (!save_state) {
		pci_printk(KERN_ERR, dev, "buffer not found in %s\n", "pci_save_pcie_state");
		return -ENOMEM;
	}
	pci_pcie_state(dev, pos, (u16 *)save_state->data, false);
	return 0;
}

static void pci_restore_pcie_state(pci_dev *dev)
{
	pci_cap_saved_state *save_state = pci_find_saved_cap(dev, PCI_CAP_ID_EXP);
	int pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
	// Either one missing means nothing was saved or there is nowhere to write it, so restoring is
	// silently skipped.
	if (!save_state || !pos)
		return;
	pci_pcie_state(dev, pos, (u16 *)save_state->data, true);
}

static int pci_save_pcix_state(pci_dev *dev)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!pos)
		return 0;
	pci_cap_saved_state *save_state = pci_find_saved_cap(dev, PCI_CAP_ID_PCIX);
	if (!save_state) {
		pci_printk(KERN_ERR, dev, "buffer not found in %s\n", "pci_save_pcix_state");
		return -ENOMEM;
	}
	pci_read_config_word(dev, pos + PCI_X_CMD, (u16 *)save_state->data);
	return 0;
}

static void pci_restore_pcix_state(pci_dev *dev)
{
	pci_cap_saved_state *save_state = pci_find_saved_cap(dev, PCI_CAP_ID_PCIX);
	int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!save_state || !pos)
		return;
	pci_write_config_word(dev, pos + PCI_X_CMD, *(u16 *)save_state->data);
}

extern "C" int pci_save_state(pci_dev *dev)
{
	// Copies the 64-byte standard header, 16 dwords of 4 bytes each.
	for (int i = 0; i < 16; i++)
		pci_read_config_dword(dev, i * 4, &dev->saved_config_space[i]);
	// Set before the capability registers are saved, so the header can be restored even if one of
	// those saves fails and its error is returned.
	dev->state_saved = 1;
	int i = pci_save_pcie_state(dev);
	if (i)
		return i;
	return pci_save_pcix_state(dev);
}
EXPORT_SYMBOL(pci_save_state);

// Works once per save: state_saved is cleared at the end, and a second call returns 0 without
// touching the function.
extern "C" int pci_restore_state(pci_dev *dev)
{
	if (!dev->state_saved)
		return 0;
	pci_restore_pcie_state(dev);
	// Goes from the last dword to the first so that the BARs, at offsets 0x10 to 0x24, are back
	// before the command register at 0x4 turns decoding on. The other way round, the function
	// could briefly answer at wrong addresses.
	for (int i = 15; i >= 0; i--) {
		u32 val;
		pci_read_config_dword(dev, i * 4, &val);
		// Dwords that already match are not written, which avoids needless config writes and log
		// lines.
		if (val != dev->saved_config_space[i]) {
			pci_printk(KERN_DEBUG, dev, "restoring config space at offset %#x (was %#x, writing %#x)\n",
			           i * 4, val, dev->saved_config_space[i]);
			pci_write_config_dword(dev, i * 4, dev->saved_config_space[i]);
		}
	}
	pci_restore_pcix_state(dev);
	pci_restore_msi_state(dev);
	dev->state_saved = 0;
	return 0;
}
EXPORT_SYMBOL(pci_restore_state);

// ---- Enabling ----

static int do_pci_enable_device(pci_dev *dev, int bars)
{
	int err = pci_set_power_state(dev, PCI_D0);
	// -EIO is tolerated because a function without usable power management reports it and can
	// still be enabled; other errors end the attempt.
	if (err < 0 && err != -EIO)
		return err;
	err = pcibios_enable_device(dev, bars);
	if (err < 0)
		return err;
	pci_fixup_device(pci_fixup_enable, dev);
	return 0;
}

static int __pci_enable_device_flags(pci_dev *dev, unsigned long flags)
{
	// Only the caller that raises the count from 0 to 1 does the work; later callers add a user
	// and return. Their flags are then ignored, so an I/O request after a memory-only enable does
	// not turn on I/O.
	if (__atomic_add_fetch(&dev->enable_cnt, 1, __ATOMIC_SEQ_CST) > 1)
		return 0;
	int bars = 0;
	// Collects the resources whose type was asked for. With memory in BAR 0 and I/O in BAR 2,
	// pci_enable_device_mem yields 0x1 and pci_enable_device 0x5.
	for (int i = 0; i < DEVICE_COUNT_RESOURCE; i++)
		if (dev->resource[i].flags & flags)
			bars |= 1 << i;
	int err = do_pci_enable_device(dev, bars);
	// Takes the user back out, so that the next enable tries the hardware again.
	if (err < 0)
		__atomic_sub_fetch(&dev->enable_cnt, 1, __ATOMIC_SEQ_CST);
	return err;
}

extern "C" {
int pci_enable_device_io(pci_dev *dev) { return __pci_enable_device_flags(dev, IORESOURCE_IO); }
EXPORT_SYMBOL(pci_enable_device_io);
int pci_enable_device_mem(pci_dev *dev) { return __pci_enable_device_flags(dev, IORESOURCE_MEM); }
EXPORT_SYMBOL(pci_enable_device_mem);
int pci_enable_device(pci_dev *dev) { return __pci_enable_device_flags(dev, IORESOURCE_MEM | IORESOURCE_IO); }
EXPORT_SYMBOL(pci_enable_device);
int pci_is_enabled(pci_dev *dev) { return __atomic_load_n(&dev->enable_cnt, __ATOMIC_SEQ_CST) > 0; }

// After resume the function has lost what the enable set up: redo it for
// every standard resource, without counting a new user.
int pci_reenable_device(pci_dev *dev)
{
	if (pci_is_enabled(dev))
		return do_pci_enable_device(dev, (1 << PCI_NUM_RESOURCES) - 1);	/* 0-10 */
	return 0;
}
EXPORT_SYMBOL(pci_reenable_device);

int pcim_enable_device(pci_dev *pdev)
{
	pci_devres *dr = get_pci_dr(pdev);
	if (!dr)
		return -ENOMEM;
	// A repeated managed enable adds no user to enable_cnt, which matches the single disable that
	// pcim_release performs.
	if (dr->enabled)
		return 0;
	int rc = pci_enable_device(pdev);
	if (!rc) {
		pdev->is_managed = 1;
		dr->enabled = 1;
	}
	return rc;
}
EXPORT_SYMBOL(pcim_enable_device);

// The driver keeps the function enabled past its own release.
void pcim_pin_device(pci_dev *pdev)
{
	pci_devres *dr = pdev->is_managed ? find_pci_dr(pdev) : nullptr;
	WARN_ON_AT(!dr || !dr->enabled, "drivers/pci/pci", 1073);
	if (dr)
		dr->pinned = 1;
}
EXPORT_SYMBOL(pcim_pin_device);

static void do_pci_disable_device(pci_dev *dev)
{
	u16 cmd;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	// Bus mastering goes off before the platform hook runs, so the function stops starting DMA
	// before the rest is taken down.
	if (cmd & PCI_COMMAND_MASTER)
		pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_MASTER);
	pcibios_disable_device(dev);
}

// Suspend quiets an enabled function but keeps its count for the resume.
void pci_disable_enabled_device(pci_dev *dev)
{
	// is_busmaster is left alone too, so it still shows what the driver had set up before the
	// suspend.
	if (pci_is_enabled(dev))
		do_pci_disable_device(dev);
}

void pci_disable_device(pci_dev *dev)
{
	// The managed flag is dropped whatever the remaining count, so pcim_release will not take away
	// another user.
	pci_devres *dr = find_pci_dr(dev);
	if (dr)
		dr->enabled = 0;
	// Other users remain, so the hardware stays enabled.
	if (__atomic_sub_fetch(&dev->enable_cnt, 1, __ATOMIC_SEQ_CST) != 0)
		return;
	do_pci_disable_device(dev);
	dev->is_busmaster = 0;
}
EXPORT_SYMBOL(pci_disable_device);

static void __pci_set_master(pci_dev *dev, bool enable)
{
	u16 old_cmd, cmd;
	pci_read_config_word(dev, PCI_COMMAND, &old_cmd);
	cmd = enable ? (u16)(old_cmd | PCI_COMMAND_MASTER) : (u16)(old_cmd & ~PCI_COMMAND_MASTER);
	// The register is written only on a real change, but is_busmaster is updated in any case, so
	// the two agree even if the bit was already set.
	if (cmd != old_cmd) {
		pci_printk(KERN_DEBUG, dev, "%s bus mastering\n", enable ? "enabling" : "disabling");
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	}
	dev->is_busmaster = enable;
}

void pci_set_master(pci_dev *dev)
{
	__pci_set_master(dev, true);
	pcibios_set_master(dev);
}
EXPORT_SYMBOL(pci_set_master);

void pci_clear_master(pci_dev *dev) { __pci_set_master(dev, false); }
EXPORT_SYMBOL(pci_clear_master);

void pci_intx(pci_dev *pdev, int enable)
{
	u16 pci_command, new_;
	pci_read_config_word(pdev, PCI_COMMAND, &pci_command);
	new_ = enable ? (u16)(pci_command & ~PCI_COMMAND_INTX_DISABLE) : (u16)(pci_command | PCI_COMMAND_INTX_DISABLE);
	if (new_ != pci_command) {
		pci_write_config_word(pdev, PCI_COMMAND, new_);
		pci_devres *dr = find_pci_dr(pdev);
		// Just the first change on a managed device is recorded. Since the bit really changed, the
		// earlier state is the opposite of the request: disabling INTx stores orig_intx = 1, and
		// release enables it again.
		if (dr && !dr->restore_intx) {
			dr->restore_intx = 1;
			dr->orig_intx = !enable;
		}
	}
}
EXPORT_SYMBOL(pci_intx);

// ---- Regions ----

void pci_release_region(pci_dev *pdev, int bar)
{
	// An empty BAR is skipped here and counts as success in __pci_request_region, so callers can
	// pass a mask with unused BARs in it.
	if (pci_resource_len(pdev, bar) == 0)
		return;
	if (pci_resource_flags(pdev, bar) & IORESOURCE_IO)
		release_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
	else if (pci_resource_flags(pdev, bar) & IORESOURCE_MEM)
		release_mem_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
	pci_devres *dr = find_pci_dr(pdev);
	// Keeps pcim_release from freeing the same range a second time.
	if (dr)
		dr->region_mask &= ~(1u << bar);
}
EXPORT_SYMBOL(pci_release_region);

// Reserves one BAR in the I/O port or memory space according to its flags and, for a managed
// device, notes it for automatic release. The exclusive flag affects memory ranges only.
static int __pci_request_region(pci_dev *pdev, int bar, const char *res_name, int exclusive)
{
	if (pci_resource_len(pdev, bar) == 0)
		return 0;
	resource *r = &pdev->resource[bar];
	if (r->flags & IORESOURCE_IO) {
		if (!request_region(r->start, pci_resource_len(pdev, bar), res_name))
			goto err_out;
	} else if (r->flags & IORESOURCE_MEM) {
		if (!__request_region(&iomem_resource, r->start, pci_resource_len(pdev, bar), res_name,
				      exclusive ? (int)IORESOURCE_EXCLUSIVE : 0))
			goto err_out;
	}
	{
		pci_devres *dr = find_pci_dr(pdev);
		if (dr)
			dr->region_mask |= 1u << bar;
	}
	return 0;
err_out:
	pci_printk(KERN_WARNING, pdev, "BAR %d: can't reserve %s region %pR\n", bar,
	           (r->flags & IORESOURCE_IO) ? "I/O" : "mem", r);
	return -EBUSY;
}

int pci_request_region(pci_dev *pdev, int bar, const char *res_name) { return __pci_request_region(pdev, bar, res_name, 0); }
EXPORT_SYMBOL(pci_request_region);

// Exclusive memory ranges refuse raw access from user space (/dev/mem).
int pci_request_region_exclusive(pci_dev *pdev, int bar, const char *res_name)
{
	return __pci_request_region(pdev, bar, res_name, IORESOURCE_EXCLUSIVE);
}
EXPORT_SYMBOL(pci_request_region_exclusive);

void pci_release_selected_regions(pci_dev *pdev, int bars)
{
	for (int i = 0; i < 6; i++)
		if (bars & (1 << i))
			pci_release_region(pdev, i);
}
EXPORT_SYMBOL(pci_release_selected_regions);

static int __pci_request_selected_regions(pci_dev *pdev, int bars, const char *res_name, int excl)
{
	for (int i = 0; i < 6; i++)
		if ((bars & (1 << i)) && __pci_request_region(pdev, i, res_name, excl)) {
			// Undoes the BARs this call already reserved, so the request is all or nothing. If
			// mask 0x7 fails at BAR 2, BARs 1 and 0 are released before -EBUSY is returned.
			while (--i >= 0)
				if (bars & (1 << i))
					pci_release_region(pdev, i);
			return -EBUSY;
		}
	return 0;
}

int pci_request_selected_regions(pci_dev *pdev, int bars, const char *res_name)
{
	return __pci_request_selected_regions(pdev, bars, res_name, 0);
}
EXPORT_SYMBOL(pci_request_selected_regions);

int pci_request_selected_regions_exclusive(pci_dev *pdev, int bars, const char *res_name)
{
	return __pci_request_selected_regions(pdev, bars, res_name, IORESOURCE_EXCLUSIVE);
}
EXPORT_SYMBOL(pci_request_selected_regions_exclusive);

// The mask 0x3f covers the six standard BARs, 0 to 5; the expansion ROM is not reserved.
int pci_request_regions(pci_dev *pdev, const char *res_name) { return pci_request_selected_regions(pdev, 0x3f, res_name); }
EXPORT_SYMBOL(pci_request_regions);

int pci_request_regions_exclusive(pci_dev *pdev, const char *res_name)
{
	return pci_request_selected_regions_exclusive(pdev, 0x3f, res_name);
}
EXPORT_SYMBOL(pci_request_regions_exclusive);

void pci_release_regions(pci_dev *pdev) { pci_release_selected_regions(pdev, 0x3f); }
EXPORT_SYMBOL(pci_release_regions);

int pci_select_bars(pci_dev *dev, unsigned long flags)
{
	int bars = 0;
	// Looks at every numbered PCI resource, ROM included, so the result can hold bits above the
	// six BARs that the region functions act on.
	for (int i = 0; i < PCI_NUM_RESOURCES; i++)
		if (pci_resource_flags(dev, i) & flags)
			bars |= 1 << i;
	return bars;
}
EXPORT_SYMBOL(pci_select_bars);

// The platform decides which masks it can serve: bouncing, the I/O MMU in
// use and the DAC and SAC policies all have their say.
int pci_set_dma_mask(pci_dev *dev, u64 mask)
{
	// On refusal the previous mask stays in force, so a driver can try a wide mask first and fall
	// back to a narrower one.
	if (!dma_supported(&dev->dev, mask))
		return -EIO;
	dev->dma_mask = mask;
	return 0;
}
EXPORT_SYMBOL(pci_set_dma_mask);

int pci_set_consistent_dma_mask(pci_dev *dev, u64 mask)
{
	// Covers coherent allocations, whose mask is kept apart from the streaming one; setting one
	// does not change the other.
	if (!dma_supported(&dev->dev, mask))
		return -EIO;
	dev->dev.coherent_dma_mask = mask;
	return 0;
}
EXPORT_SYMBOL(pci_set_consistent_dma_mask);

int pci_set_dma_max_seg_size(pci_dev *dev, unsigned int size)
{
	// The limits live in a structure that not every device has; without it there is nowhere to
	// store the value.
	if (!dev->dev.dma_parms)
		return -EIO;
	dev->dev.dma_parms->max_segment_size = size;
	return 0;
}
EXPORT_SYMBOL(pci_set_dma_max_seg_size);

int pci_set_dma_seg_boundary(pci_dev *dev, unsigned long mask)
{
	if (!dev->dev.dma_parms)
		return -EIO;
	dev->dev.dma_parms->segment_boundary_mask = mask;
	return 0;
}
EXPORT_SYMBOL(pci_set_dma_seg_boundary);

void *pci_ioremap_bar(pci_dev *pdev, int bar)
{
	// Port ranges cannot be mapped this way, so a BAR that is not memory warns and gives null.
	if (WARN_ON_AT(!(pci_resource_flags(pdev, bar) & IORESOURCE_MEM), "drivers/pci/pci", 79))
		return nullptr;
	return ioremap_nocache(pci_resource_start(pdev, bar), (unsigned long)pci_resource_len(pdev, bar));
}
EXPORT_SYMBOL(pci_ioremap_bar);

// Maps a BAR of either type and returns a cookie for the ioread and iowrite accessors, to be given
// back to pci_iounmap. A BAR with no length or a start of 0 gives null.
void *pci_iomap(pci_dev *dev, int bar, unsigned long maxlen)
{
	resource_size_t start = pci_resource_start(dev, bar);
	resource_size_t len = pci_resource_len(dev, bar);
	unsigned long flags = pci_resource_flags(dev, bar);
	if (!len || !start)
		return nullptr;
	// A maxlen of 0 means the whole BAR. Otherwise it is an upper limit: 0x100 on a 0x1000-byte
	// BAR maps 0x100 bytes, and a limit above the length changes nothing.
	if (maxlen && len > maxlen)
		len = maxlen;
	if (flags & IORESOURCE_IO)
		return ioport_map((unsigned long)start, (unsigned int)len);
	if (flags & IORESOURCE_MEM) {
		if (flags & IORESOURCE_CACHEABLE)
			return ioremap_cache(start, (unsigned long)len);
		return ioremap_nocache(start, (unsigned long)len);
	}
	return nullptr;
}

void pci_iounmap(pci_dev *dev, void *addr)
{
	(void)dev;
	iounmap_cookie(addr);
}

// ---- Resets ----

// Gives the device's pending transactions up to 700 ms to drain; the
// reset goes ahead either way.
static void flr_wait_pending(pci_dev *dev, int pos, bool (*pending)(pci_dev *, int))
{
	// Polls four times, first at once and then after 100, 200 and 400 ms, and returns as soon as
	// nothing is pending.
	for (int i = 0; i < 4; i++) {
		if (i)
			msleep((1u << (i - 1)) * 100);
		if (!pending(dev, pos))
			return;
	}
	printk(KERN_ERR "pci %s: transaction is not cleared; proceeding with reset anyway\n", pci_name(dev));
}

static bool pcie_transactions_pending(pci_dev *dev, int pos)
{
	u16 status;
	pci_read_config_word(dev, pos + PCI_EXP_DEVSTA, &status);
	return status & PCI_EXP_DEVSTA_TRPND;
}

static bool af_transactions_pending(pci_dev *dev, int pos)
{
	u8 status;
	pci_read_config_byte(dev, pos + PCI_AF_STATUS, &status);
	return status & PCI_AF_STATUS_TP;
}

// All reset methods share one contract: -ENOTTY means the method does not apply here, and with
// probe set the function returns before it changes anything.
static int pcie_flr(pci_dev *dev, int probe)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
	if (!pos)
		return -ENOTTY;
	u32 cap;
	pci_read_config_dword(dev, pos + PCI_EXP_DEVCAP, &cap);
	if (!(cap & PCI_EXP_DEVCAP_FLR))
		return -ENOTTY;
	if (probe)
		return 0;
	flr_wait_pending(dev, pos, pcie_transactions_pending);
	pci_write_config_word(dev, pos + PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_BCR_FLR);
	// Gives the function time to finish the reset before its config space is used again.
	msleep(100);
	return 0;
}

static int pci_af_flr(pci_dev *dev, int probe)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_AF);
	if (!pos)
		return -ENOTTY;
	u8 cap;
	pci_read_config_byte(dev, pos + PCI_AF_CAP, &cap);
	// Both bits are needed: one announces the reset itself, the other the transactions-pending
	// status that the wait below polls.
	if (!(cap & PCI_AF_CAP_TP) || !(cap & PCI_AF_CAP_FLR))
		return -ENOTTY;
	if (probe)
		return 0;
	flr_wait_pending(dev, pos, af_transactions_pending);
	pci_write_config_byte(dev, pos + PCI_AF_CTRL, PCI_AF_CTRL_FLR);
	msleep(100);
	return 0;
}

// Resets by going from D0 to D3hot and back, which works only if the function does not keep its
// state across that change; No_Soft_Reset set means it does.
static int pci_pm_reset(pci_dev *dev, int probe)
{
	if (!dev->pm_cap)
		return -ENOTTY;
	u16 csr;
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &csr);
	if (csr & PCI_PM_CTRL_NO_SOFT_RESET)
		return -ENOTTY;
	if (probe)
		return 0;
	// Unlike -ENOTTY, this error ends the search in try_reset_methods, so the bus reset is not
	// tried for a sleeping function.
	if (dev->current_state != PCI_D0)
		return -EINVAL;
	csr = (u16)((csr & ~PCI_PM_CTRL_STATE_MASK) | PCI_D3hot);
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
	msleep(pci_pm_d3_delay);
	csr = (u16)((csr & ~PCI_PM_CTRL_STATE_MASK) | PCI_D0);
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
	msleep(pci_pm_d3_delay);
	return 0;
}

// Resets the whole secondary bus of the bridge above. It therefore applies only when this function
// is alone on its bus and is not itself a bridge with a bus below it.
static int pci_parent_bus_reset(pci_dev *dev, int probe)
{
	if (pci_is_root_bus(dev->bus) || dev->subordinate || !dev->bus->self)
		return -ENOTTY;
	pci_dev *pdev;
	list_for_each_entry(pdev, &dev->bus->devices, bus_list)
		if (pdev != dev)
			return -ENOTTY;
	if (probe)
		return 0;
	u16 ctrl;
	pci_read_config_word(dev->bus->self, PCI_BRIDGE_CONTROL, &ctrl);
	// The reset bit is level-triggered: it is held for 100 ms and then cleared, and the function
	// gets another 100 ms to recover.
	pci_write_config_word(dev->bus->self, PCI_BRIDGE_CONTROL, ctrl | PCI_BRIDGE_CTL_BUS_RESET);
	msleep(100);
	pci_write_config_word(dev->bus->self, PCI_BRIDGE_CONTROL, ctrl & ~PCI_BRIDGE_CTL_BUS_RESET);
	msleep(100);
	return 0;
}

// Starts with the methods that touch this function alone and ends with the bus reset. Any result
// but -ENOTTY is final, success or error, so a method that applies but fails is not followed by
// the next.
static int try_reset_methods(pci_dev *dev, int probe)
{
	int rc = pcie_flr(dev, probe);
	if (rc == -ENOTTY)
		rc = pci_af_flr(dev, probe);
	if (rc == -ENOTTY)
		rc = pci_pm_reset(dev, probe);
	if (rc == -ENOTTY)
		rc = pci_parent_bus_reset(dev, probe);
	return rc;
}

// A probe only asks whether a method exists: it locks nothing.
static int pci_dev_reset(pci_dev *dev, int probe)
{
	if (probe)
		return try_reset_methods(dev, probe);
	// User-space config access is held off for the whole reset, since the function may not answer
	// properly meanwhile. The device mutex is taken inside that window and released before access
	// is allowed again.
	pci_block_user_cfg_access(dev);
	int rc;
	{
		mutex_guard g(&dev->dev.mutex);
		rc = try_reset_methods(dev, probe);
	}
	pci_unblock_user_cfg_access(dev);
	return rc;
}

int pci_probe_reset_function(pci_dev *dev) { return pci_dev_reset(dev, 1); }

// The caller saves and restores whatever it needs around the reset.
int __pci_reset_function(pci_dev *dev) { return pci_dev_reset(dev, 0); }
EXPORT_SYMBOL(__pci_reset_function);

int pci_set_pcie_reset_state(pci_dev *dev, enum pcie_reset_state state) { return pcibios_set_pcie_reset_state(dev, state); }
EXPORT_SYMBOL(pci_set_pcie_reset_state);

// Resets a function and gives it its old configuration back. The probe comes first, so a function
// without any reset method is left untouched.
int pci_reset_function(pci_dev *dev)
{
	int rc = pci_dev_reset(dev, 1);
	if (rc)
		return rc;
	(void)pci_save_state(dev);
	// Writes the command register with nothing but the INTx disable bit, which turns off decoding
	// and bus mastering, so the function is quiet when the reset hits. pci_restore_state brings
	// the old value back, also when the reset fails.
	pci_write_config_word(dev, PCI_COMMAND, PCI_COMMAND_INTX_DISABLE);
	rc = pci_dev_reset(dev, 0);
	pci_restore_state(dev);
	return rc;
}
EXPORT_SYMBOL(pci_reset_function);
}

// Runs when the device's managed resources are released and undoes what the driver left behind:
// interrupts first, then regions and INTx, and the function itself last, as the earlier steps
// still work on it.
static void pcim_release(device *gendev, void *res)
{
	pci_dev *dev = to_pci_dev(gendev);
	auto *this_ = (pci_devres *)res;
	if (dev->msi_enabled)
		pci_disable_msi(dev);
	if (dev->msix_enabled)
		pci_disable_msix(dev);
	for (int i = 0; i < DEVICE_COUNT_RESOURCE; i++)
		if (this_->region_mask & (1u << i))
			pci_release_region(dev, i);
	if (this_->restore_intx)
		pci_intx(dev, this_->orig_intx);
	// A driver that already called pci_disable_device has cleared the flag, and a pinned function
	// is meant to stay on.
	if (this_->enabled && !this_->pinned)
		pci_disable_device(dev);
}

// ---- The "pci=" option ----

int pci_domains_supported = 1;

// Cuts the option string at its commas in place and handles one item per round. For "nomsi,noaer"
// the first round sees "nomsi" while k points at "noaer"; without a further comma k is null and
// the loop ends.
static int pci_setup(char *str)
{
	while (str) {
		char *k = strchr(str, ',');
		if (k)
			*k++ = 0;
		// The platform looks at each item first; a null or empty result means it has dealt with
		// it, and only what it hands back is compared below. Empty items, as in "a,,b", are
		// skipped.
		if (*str && (str = pcibios_setup(str)) && *str) {
			if (!strcmp(str, "nomsi"))
				pci_no_msi();
			else if (!strncmp(str, "cbiosize=", 9))
				pci_cardbus_io_size = memparse(str + 9, &str);
			else if (!strncmp(str, "cbmemsize=", 10))
				pci_cardbus_mem_size = memparse(str + 10, &str);
			else if (!strncmp(str, "hpiosize=", 9))
				pci_hotplug_io_size = memparse(str + 9, &str);
			else if (!strncmp(str, "hpmemsize=", 10))
				pci_hotplug_mem_size = memparse(str + 10, &str);
			else if (!strncmp(str, "resource_alignment=", 19))
				(void)pci_set_resource_alignment_param(str + 19, strlen(str + 19));
			else if (!strcmp(str, "noaer"))
				pci_no_aer();
			else if (!strcmp(str, "nodomains"))
				pci_domains_supported = 0;
			else if (!strncmp(str, "ecrc=", 5))
				;	/* accepted and ignored */
			else
				printk(KERN_ERR "PCI: Unknown option `%s'\n", str);
		}
		// Moving on through k matters because str may by now be null or point into the middle of
		// an item, where memparse stopped.
		str = k;
	}
	return 0;
}
early_param("pci", pci_setup);
