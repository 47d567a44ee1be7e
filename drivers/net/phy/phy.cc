// The PHY link state machine, run once a second from the shared work
// queue and at once after a PHY interrupt, with the entry points network
// drivers call: start and stop, negotiation, ethtool and the MII ioctls.
#include "vorix/errno.h"
#include "vorix/ethtool.h"
#include "vorix/export.h"
#include "vorix/irq.h"
#include "vorix/netdevice.h"
#include "vorix/phy.h"
#include "vorix/printk.h"

namespace {

// Keeps a PHY's link state by stepping phydev->state in a delayed work item that requeues itself
// after each pass. Calls from network drivers and the interrupt work change the state under
// phydev->lock, and a later pass acts on it: it asks the PHY driver's hooks, switches the carrier
// and calls link_change_cb. Negotiation goes through phy_start_aneg_locked, which configures the
// hardware first and then picks the state and the passes to wait. A negative error from a pass
// leaves the state at PHY_HALTED, which phy_start leaves by way of PHY_RESUMING.
struct phy_setting {
	int speed;
	int duplex;
	u32 setting;
};

// Fastest first: forcing starts at the top and steps down.
constexpr phy_setting settings[] = {
	{SPEED_10000, DUPLEX_FULL, SUPPORTED_10000baseT_Full},
	{SPEED_1000, DUPLEX_FULL, SUPPORTED_1000baseT_Full},
	{SPEED_1000, DUPLEX_HALF, SUPPORTED_1000baseT_Half},
	{SPEED_100, DUPLEX_FULL, SUPPORTED_100baseT_Full},
	{SPEED_100, DUPLEX_HALF, SUPPORTED_100baseT_Half},
	{SPEED_10, DUPLEX_FULL, SUPPORTED_10baseT_Full},
	{SPEED_10, DUPLEX_HALF, SUPPORTED_10baseT_Half},
};
constexpr int MAX_NUM_SETTINGS = sizeof(settings) / sizeof(settings[0]);

// The index of an exact speed and duplex match. A pair not in the table, such as the speed 0 and
// duplex -1 of a new device, gives the last index, 10/half, so the result can index settings
// without a check.
int phy_find_setting(int speed, int duplex)
{
	int idx = 0;
	while (idx < MAX_NUM_SETTINGS && (settings[idx].speed != speed || settings[idx].duplex != duplex))
		idx++;
	return idx < MAX_NUM_SETTINGS ? idx : MAX_NUM_SETTINGS - 1;
}

// The first setting at or after idx that the mask admits, else the slowest.
int phy_find_valid(int idx, u32 features)
{
	while (idx < MAX_NUM_SETTINGS && !(settings[idx].setting & features))
		idx++;
	return idx < MAX_NUM_SETTINGS ? idx : MAX_NUM_SETTINGS - 1;
}

// Does nothing without an interface, because the machine can run a pass on a PHY that has no
// netdev to switch.
void phy_carrier(phy_device *phydev, bool on)
{
	if (!phydev->netdev)
		return;
	if (on)
		netif_carrier_on(phydev->netdev);
	else
		netif_carrier_off(phydev->netdev);
}

void phy_tell_link(phy_device *phydev) __requires(phydev->lock)
{
	if (phydev->link_change_cb)
		phydev->link_change_cb(phydev->netdev);
}

int phy_read_status(phy_device *phydev) __requires(phydev->lock) { return phydev->drv->read_status(phydev); }

// 1 when negotiation is complete, 0 when not, or a negative error.
int phy_aneg_done(phy_device *phydev)
{
	int retval = phy_read(phydev, MII_BMSR);
	return retval < 0 ? retval : (retval & BMSR_ANEGCOMPLETE) ? 1 : 0;
}

void phy_log_trying(phy_device *phydev) __requires(phydev->lock)
{
	printk(KERN_INFO "Trying %d/%s\n", phydev->speed, phydev->duplex == DUPLEX_FULL ? "FULL" : "HALF");
}

// Forcing has not brought the link up: try the next slower setting.
void phy_force_reduction(phy_device *phydev) __requires(phydev->lock)
{
	int idx = phy_find_setting(phydev->speed, phydev->duplex);
	// Starting at idx + 1 is what makes this a step down: from 100/full (index 3) the search
	// begins at 100/half (index 4). At the bottom the search runs off the table and returns the
	// last entry again, so repeated calls stay at 10/half.
	idx = phy_find_valid(idx + 1, phydev->supported);
	phydev->speed = settings[idx].speed;
	phydev->duplex = settings[idx].duplex;
	phy_log_trying(phydev);
}

// The settings a write to the PHY's own control or advertisement
// register implies.
void phy_mii_settings(phy_device *phydev, u32 reg, u16 val) __requires(phydev->lock)
{
	switch (reg) {
	case MII_BMCR:
		// A reset counts as negotiation on, since the PHY comes back to its defaults. The later
		// tests rely on AUTONEG_DISABLE being zero. Writing 0x2100 (100 Mb/s and full duplex, no
		// negotiation bit) gives disabled, full and SPEED_100.
		phydev->aneg_enabled = (val & (BMCR_RESET | BMCR_ANENABLE)) ? AUTONEG_ENABLE : AUTONEG_DISABLE;
		phydev->duplex = (!phydev->aneg_enabled && (val & BMCR_FULLDPLX)) ? DUPLEX_FULL : DUPLEX_HALF;
		if (!phydev->aneg_enabled && (val & BMCR_SPEED1000))
			phydev->speed = SPEED_1000;
		else if (!phydev->aneg_enabled && (val & BMCR_SPEED100))
			phydev->speed = SPEED_100;
		break;
	case MII_ADVERTISE:
		phydev->advertised = val;
		break;
	}
}

// Requires phydev->lock and is shared by phy_start_aneg and phy_ethtool_sset, which already holds
// it. With negotiation off, the wanted pair is first moved to one the PHY supports, because
// config_aneg will force exactly that.
int phy_start_aneg_locked(phy_device *phydev) __requires(phydev->lock)
{
	if (phydev->aneg_enabled == AUTONEG_DISABLE)
		phy_sanitize_settings(phydev);
	int err = phydev->drv->config_aneg(phydev);
	if (err < 0)
		return err;
	// A halted PHY gets its registers configured but keeps its state, so changing settings on a
	// stopped interface does not start it.
	if (phydev->state != PHY_HALTED) {
		if (phydev->aneg_enabled == AUTONEG_ENABLE) {
			phydev->state = PHY_AN;
			phydev->timeout_passes = PHY_AN_TIMEOUT;
		} else {
			phydev->state = PHY_FORCING;
			phydev->timeout_passes = PHY_FORCE_TIMEOUT;
		}
	}
	return err;
}

} // namespace

extern "C" {

void phy_print_status(phy_device *phydev)
{
	if (phydev->link)
		printk(KERN_INFO "PHY: %s - Link is Up - %d/%s\n", dev_name(&phydev->dev), phydev->speed,
		       phydev->duplex == DUPLEX_FULL ? "Full" : "Half");
	else
		printk(KERN_INFO "PHY: %s - Link is Down\n", dev_name(&phydev->dev));
}
EXPORT_SYMBOL(phy_print_status);

// A driver without the hook counts as success, so callers need no separate path for a PHY that has
// nothing to acknowledge.
int phy_clear_interrupt(phy_device *phydev)
{
	return phydev->drv->clear_interrupt ? phydev->drv->clear_interrupt(phydev) : 0;
}
EXPORT_SYMBOL(phy_clear_interrupt);

int phy_config_interrupt(phy_device *phydev, u32 interrupts)
{
	// The hook receives only the device, so the wanted setting has to be stored before the call.
	// Callers here hold phydev->lock, which keeps the field and the hardware in step.
	phydev->interrupts = interrupts;
	return phydev->drv->config_interrupt ? phydev->drv->config_interrupt(phydev) : 0;
}
EXPORT_SYMBOL(phy_config_interrupt);

void phy_sanitize_settings(phy_device *phydev)
{
	u32 features = phydev->supported;
	if (!(features & SUPPORTED_Autoneg))
		phydev->aneg_enabled = AUTONEG_DISABLE;
	// Keeps a supported pair and otherwise takes the next supported one further down the table.
	// For example 1000/half (index 2) on a PHY with only 100 and 10 Mb/s modes becomes 100/full
	// (index 3).
	int idx = phy_find_valid(phy_find_setting(phydev->speed, phydev->duplex), features);
	phydev->speed = settings[idx].speed;
	phydev->duplex = settings[idx].duplex;
}
EXPORT_SYMBOL(phy_sanitize_settings);

int phy_ethtool_gset(phy_device *phydev, ethtool_cmd *cmd)
{
	mutex_guard g(&phydev->lock);
	cmd->supported = phydev->supported;
	cmd->advertising = phydev->advertised;
	cmd->speed = (u16)phydev->speed;
	// The narrowing matters before the first status read: a new device's duplex of -1 is reported
	// as 255.
	cmd->duplex = (u8)phydev->duplex;
	cmd->port = PORT_MII;
	cmd->phy_address = (u8)phydev->addr;
	cmd->transceiver = XCVR_EXTERNAL;
	cmd->autoneg = (u8)phydev->aneg_enabled;
	return 0;
}
EXPORT_SYMBOL(phy_ethtool_gset);

int phy_ethtool_sset(phy_device *phydev, ethtool_cmd *cmd)
{
	if (cmd->phy_address != phydev->addr)
		return -EINVAL;
	// One hold from the check to the negotiation, so the state machine
	// neither reads the settings half-set nor overwrites them in between.
	mutex_guard g(&phydev->lock);
	// Masking comes before the zero test below, so a request naming only modes the PHY lacks is
	// refused instead of negotiating with nothing to offer.
	cmd->advertising &= phydev->supported;
	if (cmd->autoneg != AUTONEG_ENABLE && cmd->autoneg != AUTONEG_DISABLE)
		return -EINVAL;
	if (cmd->autoneg == AUTONEG_ENABLE && cmd->advertising == 0)
		return -EINVAL;
	// Speed and duplex are checked only when they are to be forced. SPEED_10000 is refused here
	// although the settings table lists it.
	if (cmd->autoneg == AUTONEG_DISABLE &&
	    ((cmd->speed != SPEED_1000 && cmd->speed != SPEED_100 && cmd->speed != SPEED_10) ||
	     (cmd->duplex != DUPLEX_HALF && cmd->duplex != DUPLEX_FULL)))
		return -EINVAL;
	phydev->aneg_enabled = cmd->autoneg;
	phydev->speed = cmd->speed;
	phydev->advertised = cmd->advertising;
	if (cmd->autoneg == AUTONEG_ENABLE)
		phydev->advertised |= ADVERTISED_Autoneg;
	else
		phydev->advertised &= ~ADVERTISED_Autoneg;
	phydev->duplex = cmd->duplex;
	(void)phy_start_aneg_locked(phydev);
	return 0;
}
EXPORT_SYMBOL(phy_ethtool_sset);

int phy_mii_ioctl(phy_device *phydev, mii_ioctl_data *mii_data, int cmd)
{
	// The record carries a clause-22 address and register: 5 bits each.
	switch (cmd) {
	case SIOCGMIIPHY:
		// Asking for the address also reads the register in reg_num, so this command can fail on a
		// bad register number or a bus error too.
		mii_data->phy_id = (u16)phydev->addr;
		[[fallthrough]];
	case SIOCGMIIREG: {
		if (mii_data->reg_num >= 32)
			return -EINVAL;
		int val = phy_read(phydev, mii_data->reg_num);
		if (val < 0)
			return val;
		mii_data->val_out = (u16)val;
		return 0;
	}
	case SIOCSMIIREG: {
		if (mii_data->reg_num >= 32 || mii_data->phy_id >= PHY_MAX_ADDR)
			return -EINVAL;
		u16 val = mii_data->val_in;
		int err;
		{
			// The register and the settings read from it change together.
			mutex_guard g(&phydev->lock);
			// Only a write aimed at this PHY's own address changes the cached settings.
			if (mii_data->phy_id == phydev->addr)
				phy_mii_settings(phydev, mii_data->reg_num, val);
			err = phy_write(phydev, mii_data->reg_num, val);
		}
		if (err < 0)
			return err;
		// A reset returns the PHY to its defaults: configure it again.
		if (mii_data->reg_num == MII_BMCR && (val & BMCR_RESET) && phydev->drv->config_init) {
			(void)phy_scan_fixups(phydev);
			// Taken only after phy_scan_fixups has returned, so the board hooks run without
			// phydev->lock while the driver's init runs with it.
			mutex_guard g(&phydev->lock);
			(void)phy_drv_config_init(phydev);
		}
		return 0;
	}
	}
	return -EOPNOTSUPP;
}
EXPORT_SYMBOL(phy_mii_ioctl);

int phy_start_aneg(phy_device *phydev)
{
	mutex_guard g(&phydev->lock);
	return phy_start_aneg_locked(phydev);
}
EXPORT_SYMBOL(phy_start_aneg);

void phy_start_machine(phy_device *phydev, int (*pass_hook)(phy_device *))
{
	{
		// A machine that connect started may be running already.
		mutex_guard g(&phydev->lock);
		phydev->pass_hook = pass_hook;
	}
	INIT_DELAYED_WORK(&phydev->machine_work, phy_state_machine);
	schedule_delayed_work(&phydev->machine_work, PHY_STATE_TIME);
}
EXPORT_SYMBOL(phy_start_machine);

// Cancels before taking the lock: a running pass needs phydev->lock to finish, so waiting for it
// with the lock held would deadlock. States past PHY_UP go back to PHY_UP, so a machine started
// again negotiates from the beginning.
void phy_stop_machine(phy_device *phydev)
{
	cancel_delayed_work_sync(&phydev->machine_work);
	{
		mutex_guard g(&phydev->lock);
		if (phydev->state > PHY_UP)
			phydev->state = PHY_UP;
		phydev->pass_hook = nullptr;
	}
}
EXPORT_SYMBOL(phy_stop_machine);

// Takes phydev->lock itself, so callers must have dropped it. That is why the code around its
// calls keeps its guards in inner blocks.
void phy_error(phy_device *phydev)
{
	mutex_guard g(&phydev->lock);
	phydev->state = PHY_HALTED;
}

// The state for the interrupt handler, which cannot sleep on the mutex: a
// stale one at worst schedules phy_change, which looks again under it.
static enum phy_state phy_state_from_irq(const phy_device *phydev) __no_lock_analysis
{
	return READ_ONCE(phydev->state);
}

int phy_interrupt(int irq, void *phy_dat)
{
	auto *phydev = (phy_device *)phy_dat;
	if (phy_state_from_irq(phydev) == PHY_HALTED)
		return IRQ_NONE;
	// The bus sleeps: the work item talks to the PHY, the line stays off
	// until it has.
	disable_irq_nosync((unsigned)irq);
	// Counts line disables that still need an enable_irq. phy_change pays back one for each run
	// that succeeds, and phy_stop_interrupts pays back what is left.
	atomic_inc(&phydev->irq_disables);
	schedule_work(&phydev->irq_work);
	return IRQ_HANDLED;
}

int phy_enable_interrupts(phy_device *phydev)
{
	// Clearing first drops an event latched earlier, which would otherwise raise the line as soon
	// as the interrupt is enabled.
	int err = phy_clear_interrupt(phydev);
	if (err < 0)
		return err;
	mutex_guard g(&phydev->lock);
	return phy_config_interrupt(phydev, PHY_INTERRUPT_ENABLED);
}
EXPORT_SYMBOL(phy_enable_interrupts);

int phy_disable_interrupts(phy_device *phydev)
{
	int err;
	{
		mutex_guard g(&phydev->lock);
		err = phy_config_interrupt(phydev, PHY_INTERRUPT_DISABLED);
	}
	// Acknowledged only after the source is off, so no new event can latch behind the clear. A
	// failure in either step halts the PHY through phy_error.
	if (err == 0)
		err = phy_clear_interrupt(phydev);
	if (err)
		phy_error(phydev);
	return err;
}
EXPORT_SYMBOL(phy_disable_interrupts);

int phy_start_interrupts(phy_device *phydev)
{
	// The counter and the work item must be ready before request_irq, since the handler uses both
	// and may run as soon as it is installed.
	atomic_set(&phydev->irq_disables, 0);
	INIT_WORK(&phydev->irq_work, phy_change);
	int irq = phy_irq_connector(phydev);
	if (request_irq((unsigned)irq, phy_interrupt, IRQF_SHARED_LINE, "phy_interrupt", phydev) < 0) {
		printk(KERN_WARNING "%s: Can't get IRQ %d (PHY)\n", phydev->bus->name, irq);
		// The machine is running: its poll decision reads the line under
		// the lock.
		mutex_guard g(&phydev->lock);
		phydev->irq = PHY_POLL;
		// Failing to get the line is not an error for the caller: with irq set to PHY_POLL, the
		// machine checks the link on its own passes.
		return 0;
	}
	return phy_enable_interrupts(phydev);
}
EXPORT_SYMBOL(phy_start_interrupts);

int phy_stop_interrupts(phy_device *phydev)
{
	int err = phy_disable_interrupts(phydev);
	auto irq = (unsigned)phy_irq_connector(phydev);
	// The handler goes before the work is cancelled, otherwise an interrupt in between could queue
	// the work again. With a count of 1 the loop below enables the line once and stops at -1; with
	// 0 it enables nothing.
	free_irq(irq, phydev);
	cancel_work_sync(&phydev->irq_work);
	// Work cancelled before it ran leaves its line disable behind.
	while (atomic_dec_return(&phydev->irq_disables) >= 0)
		enable_irq(irq);
	return err;
}
EXPORT_SYMBOL(phy_stop_interrupts);

void phy_change(work_item *work)
{
	phy_device *phydev = container_of(work, phy_device, irq_work);
	auto irq = (unsigned)phy_irq_connector(phydev);
	// Another device on the shared line raised the interrupt: undo this disable and leave the
	// state alone.
	if (phydev->drv->interrupt_pending && !phydev->drv->interrupt_pending(phydev)) {
		atomic_dec(&phydev->irq_disables);
		enable_irq(irq);
		return;
	}
	// phy_disable_interrupts has already halted the PHY. The line stays off and stays counted, so
	// phy_stop_interrupts can turn it back on.
	if (phy_disable_interrupts(phydev))
		return;
	{
		mutex_guard g(&phydev->lock);
		// Only a settled link is rechecked. In the other states the machine is already on its way
		// to a result, and changing the state would cut that short.
		if (phydev->state == PHY_RUNNING || phydev->state == PHY_NOLINK)
			phydev->state = PHY_CHANGELINK;
	}
	atomic_dec(&phydev->irq_disables);
	enable_irq(irq);
	// Under the lock, so that a phy_stop in between cannot have its
	// interrupt turned back on.
	bool failed;
	{
		mutex_guard g(&phydev->lock);
		failed = phydev->state != PHY_HALTED && phy_config_interrupt(phydev, PHY_INTERRUPT_ENABLED);
	}
	if (failed) {
		disable_irq(irq);
		atomic_inc(&phydev->irq_disables);
		phy_error(phydev);
		return;
	}
	// Drops the pass that is waiting for its normal delay, so the link is looked at now. It must
	// run without phydev->lock, which a pass in progress needs.
	cancel_delayed_work_sync(&phydev->machine_work);
	schedule_delayed_work(&phydev->machine_work, 0);
}

void phy_stop(phy_device *phydev)
{
	mutex_guard g(&phydev->lock);
	if (phydev->state == PHY_HALTED)
		return;
	if (phydev->irq != PHY_POLL) {
		(void)phy_config_interrupt(phydev, PHY_INTERRUPT_DISABLED);
		(void)phy_clear_interrupt(phydev);
	}
	phydev->state = PHY_HALTED;
}
EXPORT_SYMBOL(phy_stop);

// Only moves the state; the machine requeues itself even when halted and acts on the change in its
// next pass. Calling it on a PHY that is already up changes nothing.
void phy_start(phy_device *phydev)
{
	mutex_guard g(&phydev->lock);
	switch (phydev->state) {
	case PHY_STARTING:
		phydev->state = PHY_PENDING;
		break;
	case PHY_READY:
		phydev->state = PHY_UP;
		break;
	case PHY_HALTED:
		phydev->state = PHY_RESUMING;
		break;
	default:
		break;
	}
}
EXPORT_SYMBOL(phy_start);

void phy_state_machine(work_item *work)
{
	phy_device *phydev = container_of(work, phy_device, machine_work.work);
	bool needs_aneg = false;
	int err = 0;

	mutex_lock(&phydev->lock);
	// The hook runs on each pass before the state is looked at and with phydev->lock held, so it
	// must not take that lock.
	if (phydev->pass_hook)
		(void)phydev->pass_hook(phydev);

	switch (phydev->state) {
	case PHY_DOWN:
	case PHY_STARTING:
	case PHY_READY:
	case PHY_PENDING:
		break;
	case PHY_UP:
		needs_aneg = true;
		phydev->timeout_passes = PHY_AN_TIMEOUT;
		break;
	case PHY_AN:
		err = phy_read_status(phydev);
		if (err < 0)
			break;
		// Without a link there is nothing to wait for, so the timeout counts only passes with a
		// link but unfinished negotiation.
		if (!phydev->link) {
			phydev->state = PHY_NOLINK;
			phy_carrier(phydev, false);
			phy_tell_link(phydev);
			break;
		}
		err = phy_aneg_done(phydev);
		if (err < 0)
			break;
		if (err > 0) {
			phydev->state = PHY_RUNNING;
			phy_carrier(phydev, true);
			phy_tell_link(phydev);
		} else if (phydev->timeout_passes-- == 0) {
			// The counter is tested before it is decremented: loaded with 2 it is seen as 2, 1 and
			// 0, so the third such pass gives up. Starting negotiation loads it afresh.
			needs_aneg = true;
			if (phydev->drv->flags & PHY_HAS_MAGICANEG)
				break;
			// Negotiation has failed, so try forcing the fastest mode the PHY supports.
			// PHY_FORCING then takes over.
			int idx = phy_find_valid(0, phydev->supported);
			phydev->speed = settings[idx].speed;
			phydev->duplex = settings[idx].duplex;
			phydev->aneg_enabled = AUTONEG_DISABLE;
			phy_log_trying(phydev);
		}
		break;
	case PHY_NOLINK:
		err = phy_read_status(phydev);
		if (err)
			break;
		if (phydev->link) {
			phydev->state = PHY_RUNNING;
			phy_carrier(phydev, true);
			phy_tell_link(phydev);
		}
		break;
	case PHY_FORCING:
		// Only the link bit is read here, which leaves speed and duplex as they were forced.
		err = genphy_update_link(phydev);
		if (err)
			break;
		if (phydev->link) {
			phydev->state = PHY_RUNNING;
			phy_carrier(phydev, true);
		} else if (phydev->timeout_passes-- == 0) {
			needs_aneg = true;
			if (phydev->x_mode)
				phy_force_reduction(phydev);
		}
		phy_tell_link(phydev);
		break;
	case PHY_RUNNING:
		// A polled PHY is asked every pass whether the link still holds.
		if (phydev->irq == PHY_POLL)
			phydev->state = PHY_CHANGELINK;
		break;
	case PHY_CHANGELINK:
		err = phy_read_status(phydev);
		if (err)
			break;
		if (phydev->link) {
			phydev->state = PHY_RUNNING;
			phy_carrier(phydev, true);
		} else {
			phydev->state = PHY_NOLINK;
			phy_carrier(phydev, false);
		}
		phy_tell_link(phydev);
		// Arms the interrupt again once the status has been read.
		if (phydev->irq != PHY_POLL)
			err = phy_config_interrupt(phydev, PHY_INTERRUPT_ENABLED);
		break;
	case PHY_HALTED:
		if (phydev->link) {
			// Clearing the link makes this report happen once, though a halted PHY still gets its
			// passes.
			phydev->link = 0;
			phy_carrier(phydev, false);
			phy_tell_link(phydev);
		}
		break;
	case PHY_RESUMING:
		err = phy_clear_interrupt(phydev);
		if (err)
			break;
		err = phy_config_interrupt(phydev, PHY_INTERRUPT_ENABLED);
		if (err)
			break;
		if (phydev->aneg_enabled == AUTONEG_ENABLE) {
			err = phy_aneg_done(phydev);
			if (err < 0)
				break;
			if (err == 0) {
				// Negotiation is still going on after the resume, so it gets a full new timeout.
				phydev->state = PHY_AN;
				phydev->timeout_passes = PHY_AN_TIMEOUT;
				break;
			}
		}
		err = phy_read_status(phydev);
		if (err)
			break;
		if (phydev->link) {
			phydev->state = PHY_RUNNING;
			phy_carrier(phydev, true);
		} else {
			phydev->state = PHY_NOLINK;
		}
		phy_tell_link(phydev);
		break;
	}
	mutex_unlock(&phydev->lock);

	// Done after the unlock because phy_start_aneg and phy_error take the lock themselves. The
	// error test is for negative values only, as phy_aneg_done leaves 1 in err on success.
	if (needs_aneg)
		err = phy_start_aneg(phydev);
	if (err < 0)
		phy_error(phydev);
	schedule_delayed_work(&phydev->machine_work, PHY_STATE_TIME);
}

} // extern "C"
