// The port logic of the hub driver that does not touch the hardware:
// debouncing a connection and reading a port's speed from its status.
#include "drivers/usb/core/hub.h"
#include "vorix/errno.h"

extern "C" int hub_port_debounce_core(const hub_port_ops *ops, void *ctx)
{
	int total_time, stable_time = 0;
	u16 portstatus = 0, portchange = 0;
	unsigned int connection = 0xffff;
	for (total_time = 0;; total_time += HUB_DEBOUNCE_STEP) {
		int ret = ops->get_status(ctx, &portstatus, &portchange);
		if (ret < 0)
			return ret;
		if (!(portchange & USB_PORT_STAT_C_CONNECTION) &&
		    (portstatus & USB_PORT_STAT_CONNECTION) == connection) {
			stable_time += HUB_DEBOUNCE_STEP;
			if (stable_time >= HUB_DEBOUNCE_STABLE)
				break;
		} else {
			stable_time = 0;
			connection = portstatus & USB_PORT_STAT_CONNECTION;
		}
		if (portchange & USB_PORT_STAT_C_CONNECTION)
			ops->clear_connect_change(ctx);
		if (total_time >= HUB_DEBOUNCE_TIMEOUT)
			break;
		ops->sleep(ctx, HUB_DEBOUNCE_STEP);
	}
	if (ops->report)
		ops->report(ctx, total_time, stable_time, portstatus);
	if (stable_time < HUB_DEBOUNCE_STABLE)
		return -ETIMEDOUT;
	return portstatus;
}

extern "C" usb_device_speed hub_portstatus_speed(u16 portstatus, bool hub_is_high_speed)
{
	if (portstatus & USB_PORT_STAT_HIGH_SPEED)
		return USB_SPEED_HIGH;
	if (portstatus & USB_PORT_STAT_LOW_SPEED)
		return USB_SPEED_LOW;
	(void)hub_is_high_speed;
	return USB_SPEED_FULL;
}

extern "C" const char *hub_portspeed_text(u16 portstatus)
{
	if (portstatus & USB_PORT_STAT_HIGH_SPEED)
		return "480 Mb/s";
	if (portstatus & USB_PORT_STAT_LOW_SPEED)
		return "1.5 Mb/s";
	if (portstatus & USB_PORT_STAT_SUPER_SPEED)
		return "5.0 Gb/s";
	return "12 Mb/s";
}

// One step of a port reset's wait: what the reset loop does next, given
// the status after delay ms.
extern "C" hub_reset_verdict hub_port_reset_step(u16 portstatus, u16 portchange)
{
	if (!(portstatus & USB_PORT_STAT_CONNECTION))
		return HUB_RESET_GONE;
	if (portchange & USB_PORT_STAT_C_CONNECTION)
		return HUB_RESET_GONE;
	if (!(portstatus & USB_PORT_STAT_RESET) && (portstatus & USB_PORT_STAT_ENABLE))
		return HUB_RESET_DONE;
	if (!(portstatus & USB_PORT_STAT_RESET))
		return HUB_RESET_NOT_ENABLED;
	return HUB_RESET_WAIT;
}
