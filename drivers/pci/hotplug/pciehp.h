#pragma once
// The PCI Express hot-plug driver's shared state: one controller per
// hot-plug port with its one slot, the slot's state machine and events.
#include "vorix/atomic.h"
#include "vorix/mutex.h"
#include "vorix/pci.h"
#include "vorix/pci_hotplug.h"
#include "vorix/pcieport_if.h"
#include "vorix/printk.h"
#include "vorix/timer.h"
#include "vorix/wait.h"
#include "vorix/workqueue.h"

#define PCIE_MODULE_NAME "pciehp"

__BEGIN_C
extern bool pciehp_poll_mode;
extern int pciehp_poll_time;
extern bool pciehp_debug;
extern bool pciehp_force;
extern workqueue *pciehp_wq;
__END_C

struct pciehp_controller;

struct pciehp_slot {
	u8 state __guarded_by(lock);
	pciehp_controller *ctrl;	/* ctrl and hotplug_slot: set at probe */
	struct hotplug_slot *hotplug_slot;
	delayed_work work;		/* the attention button's window */
	mutex lock;
};

struct pciehp_event {
	int event_type;
	pciehp_slot *p_slot;
	work_item work;
};

struct pciehp_power_work {
	pciehp_slot *p_slot;
	work_item work;
};

// pcie, slot, slot_cap and cap_base are set at probe before the interrupt
// is requested and fixed after.
struct pciehp_controller {
	mutex ctrl_lock;		/* one slot command at a time */
	pcie_device *pcie;
	pciehp_slot *slot;
	wait_queue_head_t queue;	/* command issuers wait here */
	u32 slot_cap;
	u8 cap_base;
	timer_list poll_timer;
	// A word of its own: the interrupt clears it while a command's issuer
	// may be changing the bits below.
	unsigned int cmd_busy;
	unsigned int no_cmd_complete : 1 __guarded_by(ctrl_lock);
	// Out of no_cmd_complete's word, which a command rewrites under
	// ctrl_lock: set at probe, and by the notification's set-up and
	// shutdown, which run no command beside them.
	bool link_active_reporting;
	bool notification_enabled;
	unsigned int power_fault_detected;	/* set by the interrupt once per fault, cleared by a power-on */
};

// Slot states.
#define SLOT_STATIC 0
#define SLOT_BLINKING_ON 1
#define SLOT_BLINKING_OFF 2
#define SLOT_POWERING_ON 3
#define SLOT_POWERING_OFF 4

// Events.
#define EV_PRESENCE_ON 1
#define EV_PRESENCE_OFF 2
#define EV_SWITCH_CLOSE 3
#define EV_SWITCH_OPEN 4
#define EV_POWER_FAULT 5
#define EV_POWER_FAULT_CLEAR 6
#define EV_BUTTON_PRESS 7

// Slot capabilities.
#define PCI_EXP_SLTCAP_ABP 0x00000001
#define PCI_EXP_SLTCAP_PCP 0x00000002
#define PCI_EXP_SLTCAP_MRLSP 0x00000004
#define PCI_EXP_SLTCAP_AIP 0x00000008
#define PCI_EXP_SLTCAP_PIP 0x00000010
#define PCI_EXP_SLTCAP_HPS 0x00000020
#define PCI_EXP_SLTCAP_EIP 0x00020000
#define PCI_EXP_SLTCAP_NCCS 0x00040000
#define PCI_EXP_SLTCAP_PSN 0xfff80000

// Slot control.
#define PCI_EXP_SLTCTL_ABPE 0x0001
#define PCI_EXP_SLTCTL_PFDE 0x0002
#define PCI_EXP_SLTCTL_MRLSCE 0x0004
#define PCI_EXP_SLTCTL_PDCE 0x0008
#define PCI_EXP_SLTCTL_CCIE 0x0010
#define PCI_EXP_SLTCTL_HPIE 0x0020
#define PCI_EXP_SLTCTL_AIC 0x00c0
#define PCI_EXP_SLTCTL_PIC 0x0300
#define PCI_EXP_SLTCTL_PCC 0x0400

// Slot status.
#define PCI_EXP_SLTSTA_ABP 0x0001
#define PCI_EXP_SLTSTA_PFD 0x0002
#define PCI_EXP_SLTSTA_MRLSC 0x0004
#define PCI_EXP_SLTSTA_PDC 0x0008
#define PCI_EXP_SLTSTA_CC 0x0010
#define PCI_EXP_SLTSTA_MRLSS 0x0020
#define PCI_EXP_SLTSTA_PDS 0x0040

// Link registers.
#define PCI_EXP_LNKCAP_SLS 0x0000000f
#define PCI_EXP_LNKCAP_MLW 0x000003f0
#define PCI_EXP_LNKCAP_DLLLARC 0x00100000
#define PCI_EXP_LNKSTA_CLS 0x000f
#define PCI_EXP_LNKSTA_NLW 0x03f0
#define PCI_EXP_LNKSTA_LT 0x0800
#define PCI_EXP_LNKSTA_DLLLA 0x2000

static inline bool ATTN_BUTTN(const pciehp_controller *c) { return c->slot_cap & PCI_EXP_SLTCAP_ABP; }
static inline bool POWER_CTRL(const pciehp_controller *c) { return c->slot_cap & PCI_EXP_SLTCAP_PCP; }
static inline bool MRL_SENS(const pciehp_controller *c) { return c->slot_cap & PCI_EXP_SLTCAP_MRLSP; }
static inline bool ATTN_LED(const pciehp_controller *c) { return c->slot_cap & PCI_EXP_SLTCAP_AIP; }
static inline bool PWR_LED(const pciehp_controller *c) { return c->slot_cap & PCI_EXP_SLTCAP_PIP; }
static inline bool HP_SUPR_RM(const pciehp_controller *c) { return c->slot_cap & PCI_EXP_SLTCAP_HPS; }
static inline bool EMI(const pciehp_controller *c) { return c->slot_cap & PCI_EXP_SLTCAP_EIP; }
static inline bool NO_CMD_CMPL(const pciehp_controller *c) { return c->slot_cap & PCI_EXP_SLTCAP_NCCS; }
static inline u32 PSN(const pciehp_controller *c) { return (c->slot_cap & PCI_EXP_SLTCAP_PSN) >> 19; }

static inline pci_dev *ctrl_port(const pciehp_controller *c) { return c->pcie->port; }
static inline const char *ctrl_drv(const pciehp_controller *c) { return dev_driver_string(&c->pcie->device); }
static inline const char *ctrl_name(const pciehp_controller *c) { return dev_name(&c->pcie->device); }
__BEGIN_C
const char *slot_name(pciehp_slot *slot);
__END_C

#define ctrl_dbg(ctrl, fmt, ...)                                                                         \
	do {                                                                                             \
		if (pciehp_debug)                                                                        \
			printk(KERN_DEBUG "%s %s: " fmt, ctrl_drv(ctrl), ctrl_name(ctrl), ##__VA_ARGS__); \
	} while (0)
#define ctrl_info(ctrl, fmt, ...) printk(KERN_INFO "%s %s: " fmt, ctrl_drv(ctrl), ctrl_name(ctrl), ##__VA_ARGS__)
#define ctrl_warn(ctrl, fmt, ...) printk(KERN_WARNING "%s %s: " fmt, ctrl_drv(ctrl), ctrl_name(ctrl), ##__VA_ARGS__)
#define ctrl_err(ctrl, fmt, ...) printk(KERN_ERR "%s %s: " fmt, ctrl_drv(ctrl), ctrl_name(ctrl), ##__VA_ARGS__)

__BEGIN_C
// The controller (pciehp_hpc.cc).
pciehp_controller *pcie_init(pcie_device *dev);
int pcie_init_notification(pciehp_controller *ctrl);
void pciehp_release_ctrl(pciehp_controller *ctrl);
int pcie_enable_notification(pciehp_controller *ctrl);
void pcie_disable_notification(pciehp_controller *ctrl);
int pcie_isr(int irq, void *dev_id);
int pciehp_get_adapter_status(pciehp_slot *slot, u8 *status);
int pciehp_get_latch_status(pciehp_slot *slot, u8 *status);
int pciehp_get_power_status(pciehp_slot *slot, u8 *status);
int pciehp_get_attention_status(pciehp_slot *slot, u8 *status);
int pciehp_query_power_fault(pciehp_slot *slot);
int pciehp_set_attention_status(pciehp_slot *slot, u8 value);
void pciehp_green_led_on(pciehp_slot *slot);
void pciehp_green_led_off(pciehp_slot *slot);
void pciehp_green_led_blink(pciehp_slot *slot);
int pciehp_power_on_slot(pciehp_slot *slot);
int pciehp_power_off_slot(pciehp_slot *slot);
int pciehp_get_max_link_speed(pciehp_slot *slot, pci_bus_speed *speed);
int pciehp_get_cur_link_speed(pciehp_slot *slot, pci_bus_speed *speed);
int pciehp_get_max_lnk_width(pciehp_slot *slot, int *width);
int pciehp_get_cur_lnk_width(pciehp_slot *slot, int *width);
int pciehp_check_link_status(pciehp_controller *ctrl);

// Events and slot actions (pciehp_ctrl.cc).
u8 pciehp_handle_attention_button(pciehp_slot *slot);
u8 pciehp_handle_switch_change(pciehp_slot *slot);
u8 pciehp_handle_presence_change(pciehp_slot *slot);
u8 pciehp_handle_power_fault(pciehp_slot *slot);
void pciehp_queue_pushbutton_work(work_item *work);
int pciehp_enable_slot(pciehp_slot *slot);
int pciehp_disable_slot(pciehp_slot *slot);
int pciehp_sysfs_enable_slot(pciehp_slot *slot);
int pciehp_sysfs_disable_slot(pciehp_slot *slot);

// Devices behind the slot (pciehp_pci.cc).
int pciehp_configure_device(pciehp_slot *slot);
int pciehp_unconfigure_device(pciehp_slot *slot);
int pciehp_add_bridge(pci_dev *dev);

// Slot detection (pciehp_acpi.cc).
int pciehp_acpi_slot_detection_check(pci_dev *dev);
void pciehp_acpi_slot_detection_init(void);
extern int slot_detection_mode;
__END_C
