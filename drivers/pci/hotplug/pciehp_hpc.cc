// Register-level control of a PCI Express hot-plug slot: commands to
// slot control and the wait for their completion, event detection by
// interrupt or poll timer, power, indicators and the link's state.
#include "vorix/aer.h"
#include "vorix/delay.h"
#include "vorix/irq.h"
#include "vorix/jiffies.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "drivers/pci/hotplug/pciehp.h"

// Drives the slot's registers and turns status changes into calls on the event entry points.
// Commands go through pcie_write_cmd, which changes part of slot control under ctrl_lock and then
// waits for completion, either by polling or until pcie_isr clears cmd_busy and wakes the queue.
// pcie_isr is run by the interrupt or, in poll mode, by a timer that re-arms itself. pcie_init
// prepares a quiet controller, pcie_init_notification lets events in, and pciehp_release_ctrl
// undoes both. The controllers share this one work queue, on which the power actions run.
workqueue *pciehp_wq;
// Counts the controllers using pciehp_wq: the one that raises it to 1 creates the queue, and the
// one that brings it back to 0 destroys it.
static atomic_t pciehp_num_controllers = ATOMIC_INIT(0);

// Register numbers are offsets within the port's PCI Express capability, so cap_base must be found
// before this and the other accessors are used.
static int pciehp_readw(pciehp_controller *ctrl, int reg, u16 *value)
{
	return pci_read_config_word(ctrl_port(ctrl), ctrl->cap_base + reg, value);
}

static int pciehp_readl(pciehp_controller *ctrl, int reg, u32 *value)
{
	return pci_read_config_dword(ctrl_port(ctrl), ctrl->cap_base + reg, value);
}

// Reads whose failure names the caller and the register.
static int read_reg(pciehp_controller *ctrl, int reg, const char *name, const char *func, u16 *value)
{
	int retval = pciehp_readw(ctrl, reg, value);
	if (retval)
		ctrl_err(ctrl, "%s: Cannot read %s register\n", func, name);
	return retval;
}

static int read_reg(pciehp_controller *ctrl, int reg, const char *name, const char *func, u32 *value)
{
	int retval = pciehp_readl(ctrl, reg, value);
	if (retval)
		ctrl_err(ctrl, "%s: Cannot read %s register\n", func, name);
	return retval;
}

static int pciehp_writew(pciehp_controller *ctrl, int reg, u16 value)
{
	return pci_write_config_word(ctrl_port(ctrl), ctrl->cap_base + reg, value);
}

// ---- Poll timer ----

static void start_int_poll_timer(pciehp_controller *ctrl, int sec)
{
	// Values out of range fall back to 2 seconds: 0 and 61 both become 2, while 60 is kept.
	if (sec < 1 || sec > 60)
		sec = 2;
	ctrl->poll_timer.expires = jiffies + (unsigned long)sec * HZ;
	add_timer(&ctrl->poll_timer);
}

// Stands in for the interrupt: it runs the same handler, then arms the timer again, because a
// kernel timer fires once. pcie_isr ignores its first argument, so 0 will do.
static void int_poll_timeout(unsigned long data)
{
	auto *ctrl = (pciehp_controller *)data;
	(void)pcie_isr(0, ctrl);
	init_timer(&ctrl->poll_timer);
	if (!pciehp_poll_time)
		pciehp_poll_time = 2;
	start_int_poll_timer(ctrl, pciehp_poll_time);
}

static int pciehp_request_irq(pciehp_controller *ctrl)
{
	if (pciehp_poll_mode) {
		setup_timer(&ctrl->poll_timer, int_poll_timeout, (unsigned long)ctrl);
		// The first poll comes after 10 seconds; later ones follow pciehp_poll_time.
		start_int_poll_timer(ctrl, 10);
		return 0;
	}
	int irq = ctrl->pcie->irq;
	// A negative number means the port has no interrupt and is refused before the cast to
	// unsigned. The controller is passed as the device id, which a shared line needs to tell its
	// handlers apart and which free_irq must be given again.
	int retval = irq >= 0 ? request_irq((unsigned int)irq, pcie_isr, IRQF_SHARED_LINE, PCIE_MODULE_NAME, ctrl)
			      : -EINVAL;
	if (retval)
		ctrl_err(ctrl, "Cannot get irq %d for the hotplug controller\n", irq);
	return retval;
}

static void pciehp_free_irq(pciehp_controller *ctrl)
{
	// The synchronous form is needed because the timer function re-arms itself and uses the
	// controller, which is freed later.
	if (pciehp_poll_mode)
		del_timer_sync(&ctrl->poll_timer);
	else
		free_irq((unsigned int)ctrl->pcie->irq, ctrl);
}

// ---- Commands ----

static bool cmd_done(pciehp_controller *ctrl)
{
	// Goes with the barrier in pcie_isr between clearing cmd_busy and the wake-up, so that a woken
	// waiter sees the cleared flag.
	smp_mb();
	return !ctrl->cmd_busy;
}

// Waits for command completion by reading slot status, for when no completion interrupt will come.
// The completed bit is cleared by writing a 1 to it, so that the next command doesn't take it for
// its own.
static void pcie_poll_cmd(pciehp_controller *ctrl)
{
	u16 slot_status;
	int timeout = 1000;
	if (!pciehp_readw(ctrl, PCI_EXP_SLTSTA, &slot_status) && (slot_status & PCI_EXP_SLTSTA_CC)) {
		(void)pciehp_writew(ctrl, PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_CC);
		return;
	}
	// At most 100 rounds of 10 ms, which makes the 1000 ms of the message.
	while (timeout > 0) {
		msleep(10);
		timeout -= 10;
		if (!pciehp_readw(ctrl, PCI_EXP_SLTSTA, &slot_status) && (slot_status & PCI_EXP_SLTSTA_CC)) {
			(void)pciehp_writew(ctrl, PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_CC);
			return;
		}
	}
	ctrl_dbg(ctrl, "Command not completed in 1000 msec\n");
}

static void pcie_wait_cmd(pciehp_controller *ctrl, bool poll)
{
	unsigned int msecs = pciehp_poll_mode ? 2500 : 1000;
	if (poll) {
		pcie_poll_cmd(ctrl);
		return;
	}
	long timeout = (long)msecs_to_jiffies(msecs);
	DEFINE_WAIT(wait);
	for (;;) {
		// The task joins the queue before testing the flag. In the other order, a wake-up arriving
		// between the test and the sleep would be lost and the wait would run to its timeout.
		prepare_to_wait(&ctrl->queue, &wait, TASK_UNINTERRUPTIBLE);
		if (cmd_done(ctrl) || !timeout)
			break;
		timeout = schedule_timeout(timeout);
	}
	finish_wait(&ctrl->queue, &wait);
	// A timeout is only logged; pcie_write_cmd still reports success, as the register write itself
	// went through.
	if (!cmd_done(ctrl))
		ctrl_dbg(ctrl, "Command not completed in 1000 msec\n");
}

// Changes just the mask bits of slot control and waits for the controller to finish. ctrl_lock is
// held throughout, so two commands can't overlap or overwrite each other's bits. It sleeps, so it
// must not be called from pcie_isr. The result tells of register access only.
static int pcie_write_cmd(pciehp_controller *ctrl, u16 cmd, u16 mask)
{
	int retval;
	u16 slot_status, slot_ctrl;
	mutex_lock(&ctrl->ctrl_lock);
	retval = read_reg(ctrl, PCI_EXP_SLTSTA, "SLOTSTATUS", __func__, &slot_status);
	if (retval)
		goto out;
	// Completion of the previous command should have been cleared by now. If the controller was
	// assumed not to report completion but its capabilities don't say so, the bit proves that it
	// does, and from here on commands are waited for.
	if (slot_status & PCI_EXP_SLTSTA_CC) {
		if (!ctrl->no_cmd_complete) {
			ctrl_dbg(ctrl, "CMD_COMPLETED not clear after 1 sec\n");
		} else if (!NO_CMD_CMPL(ctrl)) {
			ctrl_dbg(ctrl, "Unexpected CMD_COMPLETED. Need to wait for command completed event.\n");
			ctrl->no_cmd_complete = 0;
		} else {
			ctrl_dbg(ctrl, "Unexpected CMD_COMPLETED. Maybe the controller is broken.\n");
		}
	}
	retval = read_reg(ctrl, PCI_EXP_SLTCTL, "SLOTCTRL", __func__, &slot_ctrl);
	if (retval)
		goto out;
	// Example: slot control 0x01c0 with command 0x0300 and mask 0x0300 becomes 0x00c0 | 0x0300 =
	// 0x03c0. The power indicator goes off and the attention bits stay.
	slot_ctrl = (u16)((slot_ctrl & ~mask) | (cmd & mask));
	// Set before the write, since the completion interrupt may come at once; set afterwards, it
	// would overwrite the handler's 0 and the wait would time out.
	ctrl->cmd_busy = 1;
	smp_mb();
	retval = pciehp_writew(ctrl, PCI_EXP_SLTCTL, slot_ctrl);
	if (retval) {
		ctrl_err(ctrl, "Cannot write to SLOTCTRL register\n");
		goto out;
	}
	if (!ctrl->no_cmd_complete) {
		// Without both interrupt enables no completion interrupt comes:
		// the status register is polled instead.
		bool poll = !(slot_ctrl & PCI_EXP_SLTCTL_HPIE) || !(slot_ctrl & PCI_EXP_SLTCTL_CCIE);
		pcie_wait_cmd(ctrl, poll);
	}
out:
	mutex_unlock(&ctrl->ctrl_lock);
	return retval;
}

// ---- Link ----

static bool check_link_active(pciehp_controller *ctrl)
{
	u16 link_status;
	// A failed read counts as link down, so the waiting loop simply tries again.
	if (pciehp_readw(ctrl, PCI_EXP_LNKSTA, &link_status))
		return false;
	return link_status & PCI_EXP_LNKSTA_DLLLA;
}

// Waits up to 1000 ms in steps of 10 ms. Running out of time is not an error here;
// pciehp_check_link_status judges the link by the register it reads next.
static void pcie_wait_link_active(pciehp_controller *ctrl)
{
	int timeout = 1000;
	if (check_link_active(ctrl))
		return;
	while (timeout > 0) {
		msleep(10);
		timeout -= 10;
		if (check_link_active(ctrl))
			return;
	}
	ctrl_dbg(ctrl, "Data Link Layer Link Active not set in 1000 msec\n");
}

extern "C" int pciehp_check_link_status(pciehp_controller *ctrl)
{
	// Ports that report an active link are waited for, with 100 ms more for the device to get
	// ready. The others give no such sign, so a full second is allowed.
	if (ctrl->link_active_reporting) {
		pcie_wait_link_active(ctrl);
		msleep(100);
	} else {
		msleep(1000);
	}
	u16 lnk_status;
	int retval = pciehp_readw(ctrl, PCI_EXP_LNKSTA, &lnk_status);
	if (retval) {
		ctrl_err(ctrl, "Cannot read LNKSTATUS register\n");
		return retval;
	}
	ctrl_dbg(ctrl, "%s: lnk_status = %x\n", __func__, lnk_status);
	// The link is unusable if training is still going on or if the negotiated width is zero.
	if ((lnk_status & PCI_EXP_LNKSTA_LT) || !(lnk_status & PCI_EXP_LNKSTA_NLW)) {
		ctrl_err(ctrl, "Link Training Error occurs \n");
		return -1;
	}
	return 0;
}

// ---- Status and indicators ----

// A status the slot control register holds, decoded from it. The
// caller's name goes into the messages; the two readers' traces differ
// by a comma (sep).
static int read_slot_ctrl(pciehp_slot *slot, const char *func, const char *sep, u8 (*decode)(u16), u8 *status)
{
	pciehp_controller *ctrl = slot->ctrl;
	u16 slot_ctrl;
	int retval = read_reg(ctrl, PCI_EXP_SLTCTL, "SLOTCTRL", func, &slot_ctrl);
	// On failure *status is not written. Callers rely on this: their starting zero or the last
	// known value stays in force.
	if (retval)
		return retval;
	ctrl_dbg(ctrl, "%s: SLOTCTRL %x%s value read %x\n", func, ctrl->cap_base + PCI_EXP_SLTCTL, sep, slot_ctrl);
	*status = decode(slot_ctrl);
	return 0;
}

// Bits 7 and 6 hold the indicator's state. 0x0040 gives 1 (on), 0x0080 gives 2 (blinking) and
// 0x00c0 gives 3, returned as 0 (off), matching the values pciehp_set_attention_status takes. The
// reserved pattern 0 gives 0xff.
static u8 attention_of(u16 slot_ctrl)
{
	switch ((slot_ctrl & PCI_EXP_SLTCTL_AIC) >> 6) {
	case 1:
		return 1;
	case 2:
		return 2;
	case 3:
		return 0;
	default:
		return 0xff;
	}
}

// The control bit has the opposite sense: set means power off, so it is returned as 0.
static u8 power_of(u16 slot_ctrl) { return (slot_ctrl & PCI_EXP_SLTCTL_PCC) ? 0 : 1; }

extern "C" int pciehp_get_attention_status(pciehp_slot *slot, u8 *status)
{
	return read_slot_ctrl(slot, __func__, ",", attention_of, status);
}

extern "C" int pciehp_get_power_status(pciehp_slot *slot, u8 *status)
{
	return read_slot_ctrl(slot, __func__, "", power_of, status);
}

// Whether a bit of the slot status register is set.
static int slot_status_bit(pciehp_slot *slot, u16 bit, u8 *status)
{
	u16 slot_status;
	int retval = read_reg(slot->ctrl, PCI_EXP_SLTSTA, "SLOTSTATUS", "pciehp_get_slot_status", &slot_status);
	if (retval)
		return retval;
	*status = (slot_status & bit) ? 1 : 0;
	return 0;
}

// 1 means the latch is open, 0 closed.
extern "C" int pciehp_get_latch_status(pciehp_slot *slot, u8 *status)
{
	return slot_status_bit(slot, PCI_EXP_SLTSTA_MRLSS, status);
}

extern "C" int pciehp_get_adapter_status(pciehp_slot *slot, u8 *status)
{
	return slot_status_bit(slot, PCI_EXP_SLTSTA_PDS, status);
}

// Returns 1 for a fault, 0 for none, or the error of a failed read. Callers that test for non-zero
// therefore treat an unreadable status as a fault.
extern "C" int pciehp_query_power_fault(pciehp_slot *slot)
{
	u16 slot_status;
	int retval = pciehp_readw(slot->ctrl, PCI_EXP_SLTSTA, &slot_status);
	if (retval) {
		ctrl_err(slot->ctrl, "Cannot check for power fault\n");
		return retval;
	}
	return (slot_status & PCI_EXP_SLTSTA_PFD) ? 1 : 0;
}

static int write_indicator(pciehp_slot *slot, const char *fn, u16 cmd, u16 mask)
{
	pciehp_controller *ctrl = slot->ctrl;
	int rc = pcie_write_cmd(ctrl, cmd, mask);
	ctrl_dbg(ctrl, "%s: SLOTCTRL %x write cmd %x\n", fn, ctrl->cap_base + PCI_EXP_SLTCTL, cmd);
	return rc;
}

// The inverse of attention_of: 0 is off, 1 on, 2 blinking, placed in bits 7 and 6. Any other value
// is refused with -1 and the register isn't touched.
extern "C" int pciehp_set_attention_status(pciehp_slot *slot, u8 value)
{
	u16 cmd;
	switch (value) {
	case 0:
		cmd = 0x00c0;
		break;
	case 1:
		cmd = 0x0040;
		break;
	case 2:
		cmd = 0x0080;
		break;
	default:
		return -1;
	}
	return write_indicator(slot, __func__, cmd, PCI_EXP_SLTCTL_AIC);
}

// The power indicator field is bits 9 and 8: 01 is on, 10 blinking and 11 off, hence 0x0100,
// 0x0200 and 0x0300 in these three functions.
extern "C" void pciehp_green_led_on(pciehp_slot *slot) { (void)write_indicator(slot, __func__, 0x0100, PCI_EXP_SLTCTL_PIC); }
extern "C" void pciehp_green_led_off(pciehp_slot *slot) { (void)write_indicator(slot, __func__, 0x0300, PCI_EXP_SLTCTL_PIC); }
extern "C" void pciehp_green_led_blink(pciehp_slot *slot) { (void)write_indicator(slot, __func__, 0x0200, PCI_EXP_SLTCTL_PIC); }

extern "C" int pciehp_power_on_slot(pciehp_slot *slot)
{
	pciehp_controller *ctrl = slot->ctrl;
	u16 slot_status;
	int retval = read_reg(ctrl, PCI_EXP_SLTSTA, "SLOTSTATUS", __func__, &slot_status);
	if (retval)
		return retval;
	// A fault left from earlier is cleared by writing a 1 to its bit; otherwise board_added would
	// find it after power-on and give up on a good card.
	if (slot_status & PCI_EXP_SLTSTA_PFD) {
		retval = pciehp_writew(ctrl, PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_PFD);
		if (retval) {
			ctrl_err(ctrl, "%s: Cannot write to SLOTSTATUS register\n", __func__);
			return retval;
		}
	}
	// Power on is the control bit being 0, so it appears in the mask but not in the command. Fault
	// notification is switched on along with it, except in poll mode.
	u16 cmd = 0, mask = PCI_EXP_SLTCTL_PCC;
	if (!pciehp_poll_mode) {
		cmd |= PCI_EXP_SLTCTL_PFDE;
		mask |= PCI_EXP_SLTCTL_PFDE;
	}
	retval = pcie_write_cmd(ctrl, cmd, mask);
	if (retval) {
		ctrl_err(ctrl, "Write %x command failed!\n", cmd);
		return retval;
	}
	ctrl_dbg(ctrl, "%s: SLOTCTRL %x write cmd %x\n", __func__, ctrl->cap_base + PCI_EXP_SLTCTL, cmd);
	// Lets pcie_isr report the next power fault; it reports one and then stays silent until the
	// slot is powered on again.
	ctrl->power_fault_detected = 0;
	return 0;
}

// Powering the slot down makes the link drop, which the port would
// report as a bad DLLP: that report is masked for the while.
// Where the mask of the port's correctable errors is: 0 where the port
// has no error reporting; *reg is its value otherwise.
static int read_cor_mask(pci_dev *dev, u32 *reg)
{
	// The offset doubles as the answer. When it is 0, *reg has not been written, so callers must
	// test the offset before looking at the value.
	int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
	if (pos)
		(void)pci_read_config_dword(dev, pos + PCI_ERR_COR_MASK, reg);
	return pos;
}

// Returns 1 only if this call set the mask bit. A mask that was already set gives 0, so that
// pciehp_power_off_slot doesn't remove one it didn't put there.
static u8 pcie_mask_bad_dllp(pciehp_controller *ctrl)
{
	pci_dev *dev = ctrl_port(ctrl);
	u32 reg;
	int pos = read_cor_mask(dev, &reg);
	if (!pos || (reg & PCI_ERR_COR_BAD_DLLP))
		return 0;
	(void)pci_write_config_dword(dev, pos + PCI_ERR_COR_MASK, reg | PCI_ERR_COR_BAD_DLLP);
	return 1;
}

static void pcie_unmask_bad_dllp(pciehp_controller *ctrl)
{
	pci_dev *dev = ctrl_port(ctrl);
	u32 reg;
	if (int pos = read_cor_mask(dev, &reg))
		(void)pci_write_config_dword(dev, pos + PCI_ERR_COR_MASK, reg & ~PCI_ERR_COR_BAD_DLLP);
}

extern "C" int pciehp_power_off_slot(pciehp_slot *slot)
{
	pciehp_controller *ctrl = slot->ctrl;
	u8 changed = pcie_mask_bad_dllp(ctrl);
	u16 cmd = PCI_EXP_SLTCTL_PCC, mask = PCI_EXP_SLTCTL_PCC;
	// The fault enable bit is in the mask but not in the command, so it is cleared together with
	// the power.
	if (!pciehp_poll_mode)
		mask |= PCI_EXP_SLTCTL_PFDE;
	int retval = pcie_write_cmd(ctrl, cmd, mask);
	if (retval) {
		ctrl_err(ctrl, "Write command failed!\n");
		retval = -1;
	} else {
		ctrl_dbg(ctrl, "%s: SLOTCTRL %x write cmd %x\n", __func__, ctrl->cap_base + PCI_EXP_SLTCTL, cmd);
	}
	// Undone after a failed command too, so the port doesn't keep hiding bad DLLP errors.
	if (changed)
		pcie_unmask_bad_dllp(ctrl);
	return retval;
}

// ---- Event detection ----

extern "C" int pcie_isr(int, void *dev_id)
{
	auto *ctrl = (pciehp_controller *)dev_id;
	pciehp_slot *slot = ctrl->slot;
	u16 detected, intr_loc = 0;
	// Collects events until a read shows nothing new. If the first read shows a presence change,
	// it is acknowledged; if the second adds a button press, detected holds just the button and
	// intr_loc both; a third read without news ends the loop. An event arriving during handling is
	// thus picked up in the same run.
	do {
		if (pciehp_readw(ctrl, PCI_EXP_SLTSTA, &detected)) {
			ctrl_err(ctrl, "%s: Cannot read SLOTSTATUS\n", __func__);
			return IRQ_NONE;
		}
		detected &= (PCI_EXP_SLTSTA_ABP | PCI_EXP_SLTSTA_PFD | PCI_EXP_SLTSTA_MRLSC | PCI_EXP_SLTSTA_PDC |
			     PCI_EXP_SLTSTA_CC);
		detected &= ~intr_loc;
		intr_loc |= detected;
		// None of the watched bits is set, so the interrupt came from another device on the shared
		// line.
		if (!intr_loc)
			return IRQ_NONE;
		// Writing a 1 clears an event bit. This comes before the events are handled, so a change
		// that follows sets its bit afresh.
		if (detected && pciehp_writew(ctrl, PCI_EXP_SLTSTA, intr_loc)) {
			ctrl_err(ctrl, "%s: Cannot write to SLOTSTATUS\n", __func__);
			return IRQ_NONE;
		}
	} while (detected);

	ctrl_dbg(ctrl, "%s: intr_loc %x\n", __func__, intr_loc);
	if (intr_loc & PCI_EXP_SLTSTA_CC) {
		// The flag is cleared first and the barrier orders it before the wake-up, because the
		// waiter tests cmd_done again once it runs.
		ctrl->cmd_busy = 0;
		smp_mb();
		wake_up(&ctrl->queue);
	}
	if (!(intr_loc & ~PCI_EXP_SLTSTA_CC))
		return IRQ_HANDLED;
	if (intr_loc & PCI_EXP_SLTSTA_MRLSC)
		(void)pciehp_handle_switch_change(slot);
	if (intr_loc & PCI_EXP_SLTSTA_ABP)
		(void)pciehp_handle_attention_button(slot);
	if (intr_loc & PCI_EXP_SLTSTA_PDC)
		(void)pciehp_handle_presence_change(slot);
	// The fault bit can come up again and again while the fault lasts, so it is reported once per
	// power-on; pciehp_power_on_slot resets the flag.
	if ((intr_loc & PCI_EXP_SLTSTA_PFD) && !ctrl->power_fault_detected) {
		ctrl->power_fault_detected = 1;
		(void)pciehp_handle_power_fault(slot);
	}
	return IRQ_HANDLED;
}

// Presence changes are enabled on every port, the other events only where the port has the
// matching feature. The mask covers all six enables, so those not chosen are switched off.
extern "C" int pcie_enable_notification(pciehp_controller *ctrl)
{
	u16 cmd = PCI_EXP_SLTCTL_PDCE;
	if (ATTN_BUTTN(ctrl))
		cmd |= PCI_EXP_SLTCTL_ABPE;
	if (POWER_CTRL(ctrl))
		cmd |= PCI_EXP_SLTCTL_PFDE;
	if (MRL_SENS(ctrl))
		cmd |= PCI_EXP_SLTCTL_MRLSCE;
	// Without these two, the port raises no interrupts: the timer finds the events, and
	// pcie_write_cmd polls for completion.
	if (!pciehp_poll_mode)
		cmd |= PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_CCIE;
	u16 mask = PCI_EXP_SLTCTL_PDCE | PCI_EXP_SLTCTL_ABPE | PCI_EXP_SLTCTL_MRLSCE | PCI_EXP_SLTCTL_PFDE |
		   PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_CCIE;
	if (pcie_write_cmd(ctrl, cmd, mask)) {
		ctrl_err(ctrl, "Cannot enable software notification\n");
		return -1;
	}
	return 0;
}

// The command is 0 under the full mask, so the interrupt enables are cleared as well.
// pcie_write_cmd looks at the new register value and therefore polls for this command's
// completion.
extern "C" void pcie_disable_notification(pciehp_controller *ctrl)
{
	u16 mask = PCI_EXP_SLTCTL_PDCE | PCI_EXP_SLTCTL_ABPE | PCI_EXP_SLTCTL_MRLSCE | PCI_EXP_SLTCTL_PFDE |
		   PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_CCIE;
	if (pcie_write_cmd(ctrl, 0, mask))
		ctrl_warn(ctrl, "Cannot disable software notification\n");
}

// The handler is installed before the port may raise events, and removed again if enabling fails.
// The flag is set last, so it stands for both steps.
extern "C" int pcie_init_notification(pciehp_controller *ctrl)
{
	if (pciehp_request_irq(ctrl))
		return -1;
	if (pcie_enable_notification(ctrl)) {
		pciehp_free_irq(ctrl);
		return -1;
	}
	ctrl->notification_enabled = 1;
	return 0;
}

static void pcie_shutdown_notification(pciehp_controller *ctrl)
{
	// Release also runs when probe failed before notification was set up; the flag keeps it from
	// freeing an interrupt that was never requested.
	if (ctrl->notification_enabled) {
		pcie_disable_notification(ctrl);
		pciehp_free_irq(ctrl);
		ctrl->notification_enabled = 0;
	}
}

static int pcie_init_slot(pciehp_controller *ctrl)
{
	auto *slot = (pciehp_slot *)kzalloc(sizeof(pciehp_slot), GFP_KERNEL);
	if (!slot)
		return -ENOMEM;
	slot->ctrl = ctrl;
	__mutex_init(&slot->lock, "&slot->lock", nullptr);
	INIT_DELAYED_WORK(&slot->work, pciehp_queue_pushbutton_work);
	ctrl->slot = slot;
	return 0;
}

// Work items that point to the slot can sit in three places, which are drained before it is freed.
// pciehp_wq comes last because the button work and the event handler both queue requests on it.
// Notification must already be shut down, so that pcie_isr adds nothing new.
static void pcie_cleanup_slot(pciehp_controller *ctrl)
{
	pciehp_slot *slot = ctrl->slot;
	cancel_delayed_work_sync(&slot->work);
	flush_scheduled_work();
	flush_workqueue(pciehp_wq);
	kfree(slot);
}

// ---- Link speed and width ----

static pci_bus_speed link_speed(unsigned int field)
{
	switch (field) {
	case 1:
		return PCIE_SPEED_2_5GT;
	case 2:
		return PCIE_SPEED_5_0GT;
	default:
		return PCI_SPEED_UNKNOWN;
	}
}

// The field holds the number of lanes itself, so a valid width is returned unchanged. 0 passes
// too; a number that is no link width, such as 3, gives 0xff.
static int link_width(unsigned int field)
{
	switch (field) {
	case 0:
	case 1:
	case 2:
	case 4:
	case 8:
	case 12:
	case 16:
	case 32:
		return (int)field;
	default:
		return 0xff;
	}
}

// The caller's name is passed in so a failed read still names the exported
// entry point. The status register is 16 bits wide, the capabilities 32.
template <class T>
static int read_link_field(pciehp_slot *slot, const char *func, int reg, u32 mask, int shift,
			   T (*decode)(unsigned int), const char *what, T *value)
{
	pciehp_controller *ctrl = slot->ctrl;
	int retval;
	u32 field;
	// Link status has to be read with the 16-bit overload; the value is then widened so that both
	// registers share the decoding below.
	if (reg == PCI_EXP_LNKSTA) {
		u16 lnk_status;
		retval = read_reg(ctrl, reg, "LNKSTATUS", func, &lnk_status);
		field = lnk_status;
	} else {
		retval = read_reg(ctrl, reg, "LNKCAP", func, &field);
	}
	if (retval)
		return retval;
	*value = decode((field & mask) >> shift);
	ctrl_dbg(ctrl, "%s = %d\n", what, *value);
	return 0;
}

extern "C" int pciehp_get_max_link_speed(pciehp_slot *slot, pci_bus_speed *value)
{
	return read_link_field(slot, __func__, PCI_EXP_LNKCAP, PCI_EXP_LNKCAP_SLS, 0, link_speed, "Max link speed",
			       value);
}

extern "C" int pciehp_get_max_lnk_width(pciehp_slot *slot, int *value)
{
	return read_link_field(slot, __func__, PCI_EXP_LNKCAP, PCI_EXP_LNKCAP_MLW, 4, link_width, "Max link width",
			       value);
}

extern "C" int pciehp_get_cur_link_speed(pciehp_slot *slot, pci_bus_speed *value)
{
	return read_link_field(slot, __func__, PCI_EXP_LNKSTA, PCI_EXP_LNKSTA_CLS, 0, link_speed,
			       "Current link speed", value);
}

// Example: link status 0x1041 masked with the width bits gives 0x0040, shifted by 4 gives 4, so
// the link runs on four lanes. The speed in its low four bits is 1, or 2.5 GT/s.
extern "C" int pciehp_get_cur_lnk_width(pciehp_slot *slot, int *value)
{
	return read_link_field(slot, __func__, PCI_EXP_LNKSTA, PCI_EXP_LNKSTA_NLW, 4, link_width,
			       "Current link width", value);
}

// ---- Creation and release ----

static void dbg_ctrl(pciehp_controller *ctrl)
{
	if (!pciehp_debug)
		return;
	pci_dev *pdev = ctrl_port(ctrl);
	ctrl_info(ctrl, "Hotplug Controller:\n");
	ctrl_info(ctrl, "  Seg/Bus/Dev/Func/IRQ : %s IRQ %d\n", pci_name(pdev), pdev->irq);
	ctrl_info(ctrl, "  Vendor ID            : 0x%04x\n", pdev->vendor);
	ctrl_info(ctrl, "  Device ID            : 0x%04x\n", pdev->device);
	ctrl_info(ctrl, "  Subsystem ID         : 0x%04x\n", pdev->subsystem_device);
	ctrl_info(ctrl, "  Subsystem Vendor ID  : 0x%04x\n", pdev->subsystem_vendor);
	ctrl_info(ctrl, "  PCIe Cap offset      : 0x%02x\n", ctrl->cap_base);
	for (int i = 0; i < DEVICE_COUNT_RESOURCE; i++) {
		if (!pci_resource_len(pdev, i))
			continue;
		ctrl_info(ctrl, "  PCI resource [%d]     : 0x%llx@0x%llx\n", i,
			  (unsigned long long)pci_resource_len(pdev, i), (unsigned long long)pci_resource_start(pdev, i));
	}
	ctrl_info(ctrl, "Slot Capabilities      : 0x%08x\n", ctrl->slot_cap);
	ctrl_info(ctrl, "  Physical Slot Number : %d\n", PSN(ctrl));
	ctrl_info(ctrl, "  Attention Button     : %3s\n", ATTN_BUTTN(ctrl) ? "yes" : "no");
	ctrl_info(ctrl, "  Power Controller     : %3s\n", POWER_CTRL(ctrl) ? "yes" : "no");
	ctrl_info(ctrl, "  MRL Sensor           : %3s\n", MRL_SENS(ctrl) ? "yes" : "no");
	ctrl_info(ctrl, "  Attention Indicator  : %3s\n", ATTN_LED(ctrl) ? "yes" : "no");
	ctrl_info(ctrl, "  Power Indicator      : %3s\n", PWR_LED(ctrl) ? "yes" : "no");
	ctrl_info(ctrl, "  Hot-Plug Surprise    : %3s\n", HP_SUPR_RM(ctrl) ? "yes" : "no");
	ctrl_info(ctrl, "  EMI Present          : %3s\n", EMI(ctrl) ? "yes" : "no");
	ctrl_info(ctrl, "  Command Completed    : %3s\n", NO_CMD_CMPL(ctrl) ? "no" : "yes");
	u16 reg16 = 0;
	(void)pciehp_readw(ctrl, PCI_EXP_SLTSTA, &reg16);
	ctrl_info(ctrl, "Slot Status            : 0x%04x\n", reg16);
	(void)pciehp_readw(ctrl, PCI_EXP_SLTCTL, &reg16);
	ctrl_info(ctrl, "Slot Control           : 0x%04x\n", reg16);
}

// Builds a controller with its slot and leaves it with events cleared and notification off;
// pcie_init_notification starts it later. Returns null on failure, with everything acquired so far
// released. The caller owns the result and gives it back through pciehp_release_ctrl.
extern "C" pciehp_controller *pcie_init(pcie_device *dev)
{
	pci_dev *pdev = dev->port;
	auto *ctrl = (pciehp_controller *)kzalloc(sizeof(pciehp_controller), GFP_KERNEL);
	if (!ctrl) {
		printk(KERN_ERR "%s %s: %s: Out of memory\n", dev_driver_string(&dev->device), dev_name(&dev->device),
		       __func__);
		return nullptr;
	}
	ctrl->pcie = dev;
	u32 slot_cap, link_cap;
	ctrl->cap_base = (u8)pci_find_capability(pdev, PCI_CAP_ID_EXP);
	// Offset 0 means that the capability wasn't found, and the register accessors would have
	// nothing to add their offsets to.
	if (!ctrl->cap_base) {
		ctrl_err(ctrl, "Cannot find PCI Express capability\n");
		goto abort_ctrl;
	}
	if (pciehp_readl(ctrl, PCI_EXP_SLTCAP, &slot_cap)) {
		ctrl_err(ctrl, "Cannot read SLOTCAP register\n");
		goto abort_ctrl;
	}
	ctrl->slot_cap = slot_cap;
	// The lock and the wait queue must be ready before pcie_disable_notification below, which
	// issues a command through pcie_write_cmd.
	__mutex_init(&ctrl->ctrl_lock, "&ctrl->ctrl_lock", nullptr);
	init_waitqueue_head(&ctrl->queue);
	dbg_ctrl(ctrl);
	// Without a power controller, indicators or interlock there is no
	// command that could complete.
	if (NO_CMD_CMPL(ctrl) ||
	    !(POWER_CTRL(ctrl) | ATTN_LED(ctrl) | PWR_LED(ctrl) | EMI(ctrl))) {
		// Not shared yet: uncontended, held for the field's contract.
		mutex_guard g(&ctrl->ctrl_lock);
		ctrl->no_cmd_complete = 1;
	}
	if (read_reg(ctrl, PCI_EXP_LNKCAP, "LNKCAP", __func__, &link_cap))
		goto abort_ctrl;
	if (link_cap & PCI_EXP_LNKCAP_DLLLARC) {
		ctrl_dbg(ctrl, "Link Active Reporting supported\n");
		ctrl->link_active_reporting = 1;
	}
	// Clears the five events that pcie_isr watches, bits 0 to 4, so that old ones aren't reported
	// once notification is enabled.
	if (pciehp_writew(ctrl, PCI_EXP_SLTSTA, 0x1f))
		goto abort_ctrl;
	// No handler is installed yet, so the port must not raise interrupts that nobody would answer.
	pcie_disable_notification(ctrl);

	if (atomic_add_return(1, &pciehp_num_controllers) == 1) {
		pciehp_wq = create_singlethread_workqueue("pciehpd");
		if (!pciehp_wq)
			goto abort_count;
	}
	ctrl_info(ctrl, "HPC vendor_id %x device_id %x ss_vid %x ss_did %x\n", pdev->vendor, pdev->device,
		  pdev->subsystem_vendor, pdev->subsystem_device);
	if (pcie_init_slot(ctrl))
		goto abort_count;
	return ctrl;

abort_count:
	// The count was raised even if creating the queue failed, so it is lowered on both ways here;
	// the null test covers the case without a queue. Control then falls through to free the
	// controller.
	if (atomic_dec_and_test(&pciehp_num_controllers) && pciehp_wq) {
		destroy_workqueue(pciehp_wq);
		pciehp_wq = nullptr;
	}
abort_ctrl:
	kfree(ctrl);
	return nullptr;
}

// The order matters: first events are stopped, then the slot's pending work is drained on the
// still existing queue, then the queue goes if this was its last user, and the controller is freed
// once nothing refers to it.
extern "C" void pciehp_release_ctrl(pciehp_controller *ctrl)
{
	pcie_shutdown_notification(ctrl);
	pcie_cleanup_slot(ctrl);
	if (atomic_dec_and_test(&pciehp_num_controllers)) {
		destroy_workqueue(pciehp_wq);
		pciehp_wq = nullptr;
	}
	kfree(ctrl);
}
