#pragma once
// Hub class definitions: port status bits, features and the descriptor.
#include "vorix/compiler.h"
#include "vorix/types.h"
#include "vorix/usb/ch9.h"

#define USB_PORT_STAT_CONNECTION 0x0001
#define USB_PORT_STAT_ENABLE 0x0002
#define USB_PORT_STAT_SUSPEND 0x0004
#define USB_PORT_STAT_OVERCURRENT 0x0008
#define USB_PORT_STAT_RESET 0x0010
#define USB_PORT_STAT_POWER 0x0100
#define USB_PORT_STAT_LOW_SPEED 0x0200
#define USB_PORT_STAT_HIGH_SPEED 0x0400
#define USB_PORT_STAT_SUPER_SPEED 0x0800
#define USB_PORT_STAT_TEST 0x0800
#define USB_PORT_STAT_INDICATOR 0x1000

#define USB_PORT_STAT_C_CONNECTION 0x0001
#define USB_PORT_STAT_C_ENABLE 0x0002
#define USB_PORT_STAT_C_SUSPEND 0x0004
#define USB_PORT_STAT_C_OVERCURRENT 0x0008
#define USB_PORT_STAT_C_RESET 0x0010

#define USB_PORT_FEAT_CONNECTION 0
#define USB_PORT_FEAT_ENABLE 1
#define USB_PORT_FEAT_SUSPEND 2
#define USB_PORT_FEAT_OVER_CURRENT 3
#define USB_PORT_FEAT_RESET 4
#define USB_PORT_FEAT_POWER 8
#define USB_PORT_FEAT_LOWSPEED 9
#define USB_PORT_FEAT_HIGHSPEED 10
#define USB_PORT_FEAT_C_CONNECTION 16
#define USB_PORT_FEAT_C_ENABLE 17
#define USB_PORT_FEAT_C_SUSPEND 18
#define USB_PORT_FEAT_C_OVER_CURRENT 19
#define USB_PORT_FEAT_C_RESET 20
#define USB_PORT_FEAT_TEST 21
#define USB_PORT_FEAT_INDICATOR 22

#define HUB_STATUS_LOCAL_POWER 0x0001
#define HUB_STATUS_OVERCURRENT 0x0002
#define HUB_CHANGE_LOCAL_POWER 0x0001
#define HUB_CHANGE_OVERCURRENT 0x0002

#define C_HUB_LOCAL_POWER 0
#define C_HUB_OVER_CURRENT 1

#define HUB_CLEAR_TT_BUFFER 8

#define USB_RT_HUB (USB_TYPE_CLASS | USB_RECIP_DEVICE)
#define USB_RT_PORT (USB_TYPE_CLASS | USB_RECIP_OTHER)

#define HUB_CHAR_LPSM 0x0003
#define HUB_CHAR_COMPOUND 0x0004
#define HUB_CHAR_OCPM 0x0018
#define HUB_CHAR_TTTT 0x0060
#define HUB_CHAR_PORTIND 0x0080

struct usb_hub_descriptor {
	u8 bDescLength;
	u8 bDescriptorType;
	u8 bNbrPorts;
	u16 wHubCharacteristics;
	u8 bPwrOn2PwrGood;
	u8 bHubContrCurrent;
	u8 DeviceRemovable[4];	/* and PortPwrCtrlMask after it */
	u8 PortPwrCtrlMask[4];
} __attribute__((packed));

// The port information request: the address on each port of a hub.
struct usbdevfs_hub_portinfo {
	char nports;
	char port[127];
};
static_assert(sizeof(usbdevfs_hub_portinfo) == 128);
#define USBDEVFS_HUB_PORTINFO 0x80805513u

#define HUB_DEBOUNCE_STEP 25
#define HUB_DEBOUNCE_STABLE 100
#define HUB_DEBOUNCE_TIMEOUT 1500

// What the debounce needs of a port, so that it can run over a simulated one.
struct hub_port_ops {
	int (*get_status)(void *ctx, u16 *status, u16 *change);
	void (*clear_connect_change)(void *ctx);
	void (*sleep)(void *ctx, int ms);
	void (*report)(void *ctx, int total, int stable, u16 status);
};

enum hub_reset_verdict {
	HUB_RESET_WAIT,
	HUB_RESET_DONE,
	HUB_RESET_GONE,
	HUB_RESET_NOT_ENABLED,
};

// What the hub thread does for one port, from its status and change words.
enum hub_port_action : unsigned int {
	HUB_PORT_CLEAR_C_CONNECTION = 1u << 0,
	HUB_PORT_CLEAR_C_ENABLE = 1u << 1,
	HUB_PORT_CLEAR_C_SUSPEND = 1u << 2,
	HUB_PORT_CLEAR_C_OVERCURRENT = 1u << 3,
	HUB_PORT_CLEAR_C_RESET = 1u << 4,
	HUB_PORT_CONNECT_CHANGE = 1u << 5,	/* hand the port to enumeration */
	HUB_PORT_EMI = 1u << 6,			/* disabled under a live device */
	HUB_PORT_RESUME = 1u << 7,		/* a suspend change: the device resumed */
	HUB_PORT_POWER_ON = 1u << 8,		/* over-current: power the ports again */
};

// A hub's power budget as its probe works it out.
struct hub_power_budget {
	unsigned int mA_per_port;
	bool limited_power;
	bool insufficient;	/* "insufficient power available to use all downstream ports" */
};

__BEGIN_C
// The actions for a port that needs work: connect_pending when the port was
// marked in change_bits, child when a device is attached to it.
unsigned int hub_port_event_actions(u16 portstatus, u16 portchange, bool connect_pending, bool child);
// The ports (bit n for port n, bit 0 the hub) an interrupt report names.
unsigned long hub_status_bits(const u8 *buffer, unsigned int length);
hub_power_budget hub_power_budget_of(bool root_hub, unsigned int bus_mA, bool self_powered,
				     unsigned int contr_current, unsigned int nports);
// What a hub with limited power has left: its bus current less its
// controller's and each child's need (need[i] for port i + 1, -1 when
// empty). Bit n of *over is set for a child on port n needing more than
// mA_per_port.
int hub_power_remaining_of(unsigned int bus_mA, unsigned int contr_current, const int *need, unsigned int nports,
			   unsigned int mA_per_port, unsigned long *over);
// The debounced port status, or -ETIMEDOUT when it never held still for
// 100 ms within 1.5 s, or the status read's error.
int hub_port_debounce_core(const hub_port_ops *ops, void *ctx);
usb_device_speed hub_portstatus_speed(u16 portstatus, bool hub_is_high_speed);
const char *hub_portspeed_text(u16 portstatus);
hub_reset_verdict hub_port_reset_step(u16 portstatus, u16 portchange);
// Port indicator modes and the selectors of the indicator feature.
enum hub_led_mode : u8 {
	HUB_LED_MODE_AUTO,
	HUB_LED_MODE_CYCLE,		/* the cycling light is here */
	HUB_LED_MODE_GREEN_BLINK,
	HUB_LED_MODE_GREEN_OFF,
	HUB_LED_MODE_AMBER_BLINK,
	HUB_LED_MODE_AMBER_OFF,
	HUB_LED_MODE_ALT_GREEN,
	HUB_LED_MODE_ALT_AMBER,
};
enum hub_led_selector : u8 { HUB_LED_AUTO, HUB_LED_AMBER, HUB_LED_GREEN, HUB_LED_OFF, HUB_LED_KEEP = 0xff };
#define HUB_LED_CYCLE_PERIOD 666	/* jiffies */
// One step of the port LEDs: the selector each port gets (HUB_LED_KEEP for
// none) and its next mode. With nothing blinking and cycle set, the cycling
// light moves one port on. Returns whether the step is to run again.
bool hub_led_step(u8 *modes, unsigned int nports, bool cycle, u8 *selectors);
__END_C
