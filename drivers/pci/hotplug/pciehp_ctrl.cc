// The slot's state machine: events from the controller, the attention
// button's five-second window, the administrator's requests through the
// "power" file, and the long enable and disable actions.
#include "vorix/slab.h"
#include "vorix/timer.h"
#include "drivers/pci/hotplug/pciehp.h"

// Decides when a slot is powered on or off, and carries it out. Event entry points called by
// pcie_isr only read state and queue a pciehp_event; interrupt_event_handler later handles it in
// process context under the slot's lock. A button press moves the state from static to blinking,
// the delayed work moves it on to powering, and pciehp_power_thread does the work and returns it
// to static. Requests from user space take the same states but run the action directly. The long
// actions run without the lock, and the powering states tell others that the slot is busy.
static int queue_interrupt_event(pciehp_slot *p_slot, int event_type);

// Stops an armed button window without waiting: a run that has already
// started finds the state it sees under the slot's lock and does nothing.
static void cancel_button_window(pciehp_slot *p_slot)
{
	// del_timer reports true only if the timer had not yet fired. The work item will then never
	// run, so nothing else would clear its pending mark, and a later schedule_delayed_work would
	// be refused. If the timer has fired, the mark belongs to the queued run and must be left.
	if (del_timer(&p_slot->work.timer))
		work_clear_pending(&p_slot->work.work);
}

// Collects the four states into a temporary structure and hands it to the hot-plug core. It may
// sleep in the allocation, so it can't be used from the interrupt entry points. A state that can't
// be read is reported as the zero from kzalloc.
static void update_slot_info(pciehp_slot *slot)
{
	auto *info = (hotplug_slot_info *)kzalloc(sizeof(hotplug_slot_info), GFP_KERNEL);
	if (!info)
		return;
	(void)pciehp_get_power_status(slot, &info->power_status);
	(void)pciehp_get_attention_status(slot, &info->attention_status);
	(void)pciehp_get_latch_status(slot, &info->latch_status);
	(void)pciehp_get_adapter_status(slot, &info->adapter_status);
	if (slot->hotplug_slot)
		(void)pci_hp_change_slot_info(slot->hotplug_slot, info);
	kfree(info);
}

// ---- Event entry points (interrupt context) ----

extern "C" u8 pciehp_handle_attention_button(pciehp_slot *p_slot)
{
	pciehp_controller *ctrl = p_slot->ctrl;
	ctrl_dbg(ctrl, "Attention button interrupt received\n");
	ctrl_info(ctrl, "Button pressed on Slot(%s)\n", slot_name(p_slot));
	(void)queue_interrupt_event(p_slot, EV_BUTTON_PRESS);
	return 0;
}

// The latch, presence and power-fault events differ only in the state they
// read and what they say about it.
namespace {
struct two_way_event {
	const char *received;
	bool (*is_set)(pciehp_slot *);
	const char *set_state, *clear_state; // "<state> on Slot(<name>)"
	bool fault_bit;
	int set_event, clear_event;
};
} // namespace

static u8 handle_two_way(pciehp_slot *p_slot, const two_way_event &ev)
{
	pciehp_controller *ctrl = p_slot->ctrl;
	ctrl_dbg(ctrl, "%s", ev.received);
	int event_type;
	// The state is read now, when the interrupt is handled, and decides which of the two events is
	// queued. For a presence change with the presence bit set, status_set gives true and
	// EV_PRESENCE_ON is queued; with the bit clear, EV_PRESENCE_OFF.
	if (ev.is_set(p_slot)) {
		ctrl_info(ctrl, "%s on Slot(%s)\n", ev.set_state, slot_name(p_slot));
		event_type = ev.set_event;
		if (ev.fault_bit)
			ctrl_info(ctrl, "Power fault bit %x set\n", 0);
	} else {
		ctrl_info(ctrl, "%s on Slot(%s)\n", ev.clear_state, slot_name(p_slot));
		event_type = ev.clear_event;
	}
	(void)queue_interrupt_event(p_slot, event_type);
	return 1;
}

// Turns a register reader into a plain yes or no. The reader is a template argument so that the
// result is an ordinary function whose address fits the constexpr tables. A failed read leaves v
// at 0 and counts as clear.
template <int (*read)(pciehp_slot *, u8 *)> static bool status_set(pciehp_slot *s)
{
	u8 v = 0;
	(void)read(s, &v);
	return v != 0;
}

// pciehp_query_power_fault also returns the error of a failed read, so a status that can't be read
// counts as a fault.
static bool fault_set(pciehp_slot *s) { return pciehp_query_power_fault(s) != 0; }

static constexpr two_way_event switch_event = {
	.received = "Switch interrupt received\n", .is_set = status_set<pciehp_get_latch_status>,
	.set_state = "Latch open", .clear_state = "Latch close", .fault_bit = false,
	.set_event = EV_SWITCH_OPEN, .clear_event = EV_SWITCH_CLOSE,
};
static constexpr two_way_event presence_event = {
	.received = "Presence/Notify input change\n", .is_set = status_set<pciehp_get_adapter_status>,
	.set_state = "Card present", .clear_state = "Card not present", .fault_bit = false,
	.set_event = EV_PRESENCE_ON, .clear_event = EV_PRESENCE_OFF,
};
static constexpr two_way_event fault_event = {
	.received = "Power fault interrupt received\n", .is_set = fault_set,
	.set_state = "Power fault", .clear_state = "Power fault cleared", .fault_bit = true,
	.set_event = EV_POWER_FAULT, .clear_event = EV_POWER_FAULT_CLEAR,
};

extern "C" u8 pciehp_handle_switch_change(pciehp_slot *p_slot) { return handle_two_way(p_slot, switch_event); }
extern "C" u8 pciehp_handle_presence_change(pciehp_slot *p_slot) { return handle_two_way(p_slot, presence_event); }
extern "C" u8 pciehp_handle_power_fault(pciehp_slot *p_slot) { return handle_two_way(p_slot, fault_event); }

// ---- Power actions ----

static void set_slot_off(pciehp_controller *ctrl, pciehp_slot *pslot)
{
	if (POWER_CTRL(ctrl)) {
		if (pciehp_power_off_slot(pslot)) {
			ctrl_err(ctrl, "Issue of Slot Power Off command failed\n");
			// The indicators stay as they are, since the slot may still have power.
			return;
		}
		// Give the slot time to drain before its indicators change.
		msleep(1000);
	}
	if (PWR_LED(ctrl))
		pciehp_green_led_off(pslot);
	// 1 switches the attention indicator on, which marks the slot as failed.
	if (ATTN_LED(ctrl) && pciehp_set_attention_status(pslot, 1))
		ctrl_err(ctrl, "Issue of Set Attention Led command failed\n");
}

// Brings a slot up in a fixed order: power, link, fault check, then the devices behind it. The
// power indicator blinks throughout and turns steady only once the devices are configured.
static int board_added(pciehp_slot *p_slot)
{
	pciehp_controller *ctrl = p_slot->ctrl;
	pci_bus *parent = ctrl_port(ctrl)->subordinate;
	int retval = 0;
	if (POWER_CTRL(ctrl)) {
		retval = pciehp_power_on_slot(p_slot);
		// Nothing has been switched on yet, so there is nothing for set_slot_off to undo.
		if (retval)
			return retval;
	}
	if (PWR_LED(ctrl))
		pciehp_green_led_blink(p_slot);
	// Waits for the link as well as checking it; pciehp_configure_device needs a working link to
	// reach the card.
	retval = pciehp_check_link_status(ctrl);
	if (retval) {
		ctrl_err(ctrl, "Failed to check link status\n");
		goto err_exit;
	}
	if (pciehp_query_power_fault(p_slot)) {
		ctrl_dbg(ctrl, "Power fault detected\n");
		retval = -EIO;
		goto err_exit;
	}
	retval = pciehp_configure_device(p_slot);
	if (retval) {
		ctrl_err(ctrl, "Cannot add device at %04x:%02x:00\n", pci_domain_nr(parent), parent->number);
		goto err_exit;
	}
	if (PWR_LED(ctrl))
		pciehp_green_led_on(p_slot);
	return 0;
err_exit:
	// Every failure after power-on ends here, so a card that didn't come up is not left powered,
	// and the attention indicator shows it.
	set_slot_off(ctrl, p_slot);
	return retval;
}

static int remove_board(pciehp_slot *p_slot)
{
	pciehp_controller *ctrl = p_slot->ctrl;
	// The devices are removed while the slot still has power. If that is refused, power and
	// indicators stay untouched and the slot remains in use.
	int retval = pciehp_unconfigure_device(p_slot);
	if (retval)
		return retval;
	if (POWER_CTRL(ctrl)) {
		retval = pciehp_power_off_slot(p_slot);
		if (retval) {
			ctrl_err(ctrl, "Issue of Slot Disable command failed\n");
			return retval;
		}
		// The power indicator goes out only after the supply has had a second to fall.
		msleep(1000);
	}
	if (PWR_LED(ctrl))
		pciehp_green_led_off(p_slot);
	return 0;
}

// What an enable or a disable wants of the slot first: an adapter (a
// disable does not ask where it may be removed by surprise), the latch
// closed, and the power not already as the request would leave it.
static int check_slot_for(pciehp_slot *p_slot, bool enable)
{
	pciehp_controller *ctrl = p_slot->ctrl;
	u8 getstatus = 0;
	if (enable || !HP_SUPR_RM(ctrl)) {
		int rc = pciehp_get_adapter_status(p_slot, &getstatus);
		// A presence that can't be read is treated like an empty slot.
		if (rc || !getstatus) {
			ctrl_info(ctrl, "No adapter on slot(%s)\n", slot_name(p_slot));
			return -ENODEV;
		}
	}
	if (MRL_SENS(ctrl)) {
		int rc = pciehp_get_latch_status(p_slot, &getstatus);
		// A latch status of 1 means open. A failed read is treated the same way, so the slot is
		// not driven while the latch is in doubt.
		if (rc || getstatus) {
			ctrl_info(ctrl, "Latch open on slot(%s)\n", slot_name(p_slot));
			return -ENODEV;
		}
	}
	if (POWER_CTRL(ctrl)) {
		int rc = pciehp_get_power_status(p_slot, &getstatus);
		// Enabling with power status 1 gives true == true, and disabling with status 0 gives false
		// == false; both are refused as already done. Enabling with status 0 gives false == true
		// and goes on. A failed read is refused too.
		if (rc || (getstatus != 0) == enable) {
			if (enable)
				ctrl_info(ctrl, "Already enabled on slot(%s)\n", slot_name(p_slot));
			else
				ctrl_info(ctrl, "Already disabled on slot(%s)\n", slot_name(p_slot));
			return -EINVAL;
		}
	}
	return 0;
}

// Sleeps for a second or more, so callers must be in process context. The state machine's callers
// set SLOT_POWERING_ON and drop the slot's lock first. Returns 0 or the first error met.
extern "C" int pciehp_enable_slot(pciehp_slot *p_slot)
{
	int retval = check_slot_for(p_slot, true);
	if (retval)
		return retval;
	retval = board_added(p_slot);
	if (retval) {
		u8 getstatus = 0;
		(void)pciehp_get_latch_status(p_slot, &getstatus);
	}
	// Done after success and failure alike, since a failed attempt may have changed the power as
	// well.
	update_slot_info(p_slot);
	return retval;
}

extern "C" int pciehp_disable_slot(pciehp_slot *p_slot)
{
	if (!p_slot->ctrl)
		return 1;
	int ret = check_slot_for(p_slot, false);
	if (ret)
		return ret;
	ret = remove_board(p_slot);
	update_slot_info(p_slot);
	return ret;
}

// Runs on pciehp_wq. The direction is not in the request but in the slot's state, which whoever
// queued it has set beforehand. The request is owned by this function and freed at its end.
static void pciehp_power_thread(work_item *work)
{
	pciehp_power_work *info = container_of(work, pciehp_power_work, work);
	pciehp_slot *p_slot = info->p_slot;
	pci_bus *parent = ctrl_port(p_slot->ctrl)->subordinate;
	mutex_lock(&p_slot->lock);
	switch (p_slot->state) {
	case SLOT_POWERING_OFF:
		// The action sleeps, so the lock is not held over it. Meanwhile the powering state makes a
		// button press be ignored and a request from user space return without driving the slot.
		mutex_unlock(&p_slot->lock);
		ctrl_dbg(p_slot->ctrl, "Disabling domain:bus:device=%04x:%02x:00\n", pci_domain_nr(parent),
			 parent->number);
		(void)pciehp_disable_slot(p_slot);
		mutex_lock(&p_slot->lock);
		p_slot->state = SLOT_STATIC;
		break;
	case SLOT_POWERING_ON:
		mutex_unlock(&p_slot->lock);
		// The button handler set the indicator blinking, and pciehp_enable_slot can refuse before
		// touching any indicator, so a failure must stop the blinking here.
		if (pciehp_enable_slot(p_slot) && PWR_LED(p_slot->ctrl))
			pciehp_green_led_off(p_slot);
		mutex_lock(&p_slot->lock);
		p_slot->state = SLOT_STATIC;
		break;
	// The slot is no longer in a powering state, for instance because an earlier request has
	// already finished the job; only the request is freed.
	default:
		break;
	}
	mutex_unlock(&p_slot->lock);
	kfree(info);
}

// A request for the power thread; a failed allocation names the caller.
static pciehp_power_work *new_power_work(pciehp_slot *p_slot, const char *func)
{
	auto *info = (pciehp_power_work *)kmalloc(sizeof(pciehp_power_work), GFP_KERNEL);
	if (!info) {
		ctrl_err(p_slot->ctrl, "%s: Cannot allocate memory\n", func);
		return nullptr;
	}
	info->p_slot = p_slot;
	// Once the request is queued, the power thread owns and frees it; a caller that doesn't queue
	// it must free it.
	INIT_WORK(&info->work, pciehp_power_thread);
	return info;
}

// Runs when the five-second window ends without a second press, and turns the blinking state into
// the matching powering state. The work item sits inside the slot's delayed work, hence the nested
// member in container_of.
extern "C" void pciehp_queue_pushbutton_work(work_item *work)
{
	pciehp_slot *p_slot = container_of(work, pciehp_slot, work.work);
	pciehp_power_work *info = new_power_work(p_slot, __func__);
	if (!info)
		return;
	mutex_lock(&p_slot->lock);
	switch (p_slot->state) {
	case SLOT_BLINKING_OFF:
		p_slot->state = SLOT_POWERING_OFF;
		break;
	case SLOT_BLINKING_ON:
		p_slot->state = SLOT_POWERING_ON;
		break;
	// The press was cancelled, or a request from user space took over, before this run got the
	// lock. Nothing is to be powered, so the unused request is freed.
	default:
		kfree(info);
		goto out;
	}
	(void)queue_work(pciehp_wq, &info->work);
// queue_work above is called with the lock held, so the state and the request appear together to
// the power thread, which takes the same lock before reading the state.
out:
	mutex_unlock(&p_slot->lock);
}

// ---- Event handling (process context) ----

static void handle_button_press_event(pciehp_slot *p_slot) __requires(p_slot->lock)
{
	pciehp_controller *ctrl = p_slot->ctrl;
	u8 getstatus = 0;
	switch (p_slot->state) {
	case SLOT_STATIC:
		(void)pciehp_get_power_status(p_slot, &getstatus);
		// The button toggles: with power status 1 the slot will go off, with 0 it will come on.
		// Nothing is powered yet; the blinking indicator announces the action during the window.
		if (getstatus) {
			p_slot->state = SLOT_BLINKING_OFF;
			ctrl_info(ctrl, "PCI slot #%s - powering off due to button press.\n", slot_name(p_slot));
		} else {
			p_slot->state = SLOT_BLINKING_ON;
			ctrl_info(ctrl, "PCI slot #%s - powering on due to button press.\n", slot_name(p_slot));
		}
		if (PWR_LED(ctrl))
			pciehp_green_led_blink(p_slot);
		if (ATTN_LED(ctrl))
			(void)pciehp_set_attention_status(p_slot, 0);
		(void)schedule_delayed_work(&p_slot->work, 5 * HZ);
		break;
	case SLOT_BLINKING_OFF:
	case SLOT_BLINKING_ON:
		// A second press within the window cancels it.
		ctrl_info(ctrl, "Button cancel on Slot(%s)\n", slot_name(p_slot));
		cancel_button_window(p_slot);
		// The state still holds the direction, so the indicator is restored before the state
		// returns to static. A cancelled power-off means the slot is still on, so the light goes
		// steady; a cancelled power-on puts it out.
		if (p_slot->state == SLOT_BLINKING_OFF) {
			if (PWR_LED(ctrl))
				pciehp_green_led_on(p_slot);
		} else {
			if (PWR_LED(ctrl))
				pciehp_green_led_off(p_slot);
		}
		if (ATTN_LED(ctrl))
			(void)pciehp_set_attention_status(p_slot, 0);
		ctrl_info(ctrl, "PCI slot #%s - action canceled due to button press\n", slot_name(p_slot));
		p_slot->state = SLOT_STATIC;
		break;
	case SLOT_POWERING_OFF:
	case SLOT_POWERING_ON:
		ctrl_info(ctrl, "Button ignore on Slot(%s)\n", slot_name(p_slot));
		update_slot_info(p_slot);
		break;
	default:
		ctrl_warn(ctrl, "Not a valid state\n");
		break;
	}
}

static void handle_surprise_event(pciehp_slot *p_slot) __requires(p_slot->lock)
{
	pciehp_power_work *info = new_power_work(p_slot, __func__);
	if (!info)
		return;
	u8 getstatus = 0;
	(void)pciehp_get_adapter_status(p_slot, &getstatus);
	// The direction follows the presence bit as it is now, not the event that was queued. If a
	// card is pulled and put back before the first event is handled, that EV_PRESENCE_OFF finds
	// the bit set and asks for power on.
	p_slot->state = getstatus ? SLOT_POWERING_ON : SLOT_POWERING_OFF;
	(void)queue_work(pciehp_wq, &info->work);
}

// Takes one queued event from the interrupt side and handles it under the slot's lock, where
// sleeping register commands are allowed. It frees the event, which carries the work item itself.
static void interrupt_event_handler(work_item *work)
{
	pciehp_event *info = container_of(work, pciehp_event, work);
	pciehp_slot *p_slot = info->p_slot;
	pciehp_controller *ctrl = p_slot->ctrl;
	mutex_lock(&p_slot->lock);
	switch (info->event_type) {
	case EV_BUTTON_PRESS:
		handle_button_press_event(p_slot);
		break;
	// Only the indicators change here: attention on, power off. The slot's state is left as it is.
	case EV_POWER_FAULT:
		if (!POWER_CTRL(ctrl))
			break;
		if (ATTN_LED(ctrl))
			(void)pciehp_set_attention_status(p_slot, 1);
		if (PWR_LED(ctrl))
			pciehp_green_led_off(p_slot);
		break;
	case EV_PRESENCE_ON:
	case EV_PRESENCE_OFF:
		// A port without surprise removal expects cards to be changed through the button or user
		// space, so a presence change alone starts nothing.
		if (!HP_SUPR_RM(ctrl))
			break;
		ctrl_dbg(ctrl, "Surprise Removal\n");
		update_slot_info(p_slot);
		handle_surprise_event(p_slot);
		break;
	// Latch changes and a cleared power fault need no action beyond refreshing the published info.
	default:
		update_slot_info(p_slot);
		break;
	}
	mutex_unlock(&p_slot->lock);
	kfree(info);
}

static int queue_interrupt_event(pciehp_slot *p_slot, int event_type)
{
	// Called from pcie_isr, in an interrupt or the poll timer, where the allocation must not
	// sleep.
	auto *info = (pciehp_event *)kmalloc(sizeof(pciehp_event), GFP_ATOMIC);
	if (!info)
		return -ENOMEM;
	info->event_type = event_type;
	info->p_slot = p_slot;
	INIT_WORK(&info->work, interrupt_event_handler);
	(void)schedule_work(&info->work);
	return 0;
}

// ---- Administrator requests ----

// Enabling and disabling from user space walk the same state machine, mirrored:
// a pending button press in the same direction is cancelled and the slot is
// driven, the opposite transitions are reported as already done.
static int sysfs_change_slot(pciehp_slot *p_slot, bool enable)
{
	pciehp_controller *ctrl = p_slot->ctrl;
	// For an enable, pending is SLOT_BLINKING_ON and busy is SLOT_POWERING_ON, with the off states
	// as the opposites; for a disable the pairs swap. The code below can then be written once.
	const int pending = enable ? SLOT_BLINKING_ON : SLOT_BLINKING_OFF;
	const int busy = enable ? SLOT_POWERING_ON : SLOT_POWERING_OFF;
	const int opposite_pending = enable ? SLOT_BLINKING_OFF : SLOT_BLINKING_ON;
	const int opposite_busy = enable ? SLOT_POWERING_OFF : SLOT_POWERING_ON;
	// Remains the answer on every path that doesn't drive the slot.
	int retval = -ENODEV;
	mutex_lock(&p_slot->lock);
	const int state = p_slot->state;
	if (state == pending || state == SLOT_STATIC) {
		if (state == pending)
			cancel_button_window(p_slot);
		// Claims the slot before the lock is dropped. An enable during SLOT_BLINKING_ON stops the
		// timer, sets SLOT_POWERING_ON, powers up at once and ends in SLOT_STATIC, and a window
		// run that had already started finds a state that isn't blinking.
		p_slot->state = busy;
		mutex_unlock(&p_slot->lock);
		retval = enable ? pciehp_enable_slot(p_slot) : pciehp_disable_slot(p_slot);
		mutex_lock(&p_slot->lock);
		p_slot->state = SLOT_STATIC;
	} else if (state == busy) {
		if (enable)
			ctrl_info(ctrl, "Slot %s is already in powering on state\n", slot_name(p_slot));
		else
			ctrl_info(ctrl, "Slot %s is already in powering off state\n", slot_name(p_slot));
	} else if (state == opposite_pending || state == opposite_busy) {
		if (enable)
			ctrl_info(ctrl, "Already enabled on slot %s\n", slot_name(p_slot));
		else
			ctrl_info(ctrl, "Already disabled on slot %s\n", slot_name(p_slot));
	} else {
		ctrl_err(ctrl, "Not a valid state on slot %s\n", slot_name(p_slot));
	}
	mutex_unlock(&p_slot->lock);
	return retval;
}

extern "C" int pciehp_sysfs_enable_slot(pciehp_slot *p_slot)
{
	return sysfs_change_slot(p_slot, true);
}

extern "C" int pciehp_sysfs_disable_slot(pciehp_slot *p_slot)
{
	return sysfs_change_slot(p_slot, false);
}
