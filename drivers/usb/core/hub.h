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

#define C_HUB_LOCAL_POWER 0
#define C_HUB_OVER_CURRENT 1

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

__BEGIN_C
// The debounced port status, or -ETIMEDOUT when it never held still for
// 100 ms within 1.5 s, or the status read's error.
int hub_port_debounce_core(const hub_port_ops *ops, void *ctx);
usb_device_speed hub_portstatus_speed(u16 portstatus, bool hub_is_high_speed);
const char *hub_portspeed_text(u16 portstatus);
hub_reset_verdict hub_port_reset_step(u16 portstatus, u16 portchange);
__END_C
