// The port logic of the hub driver that does not touch the hardware:
// debouncing a connection and reading a port's speed from its status.
#include "drivers/usb/core/hub.h"
#include "vorix/errno.h"

// Turns raw hub status words into decisions, without touching hardware itself. The debounce loop
// reaches its port through the callbacks and context it is given, so its timing depends on the
// supplied sleep. The other functions work on their arguments alone and keep nothing between
// calls: the caller issues the clears, power changes and LED requests that the returned bits or
// selectors name. The LED step also rewrites the caller's mode array, which carries its state to
// the next step.
extern "C" int hub_port_debounce_core(const hub_port_ops *ops, void *ctx)
{
	int total_time, stable_time = 0;
	u16 portstatus = 0, portchange = 0;
	// A masked status is 0 or 1, so this value matches neither and the first read only sets the
	// baseline. A quiet port then needs four more reads, at 25, 50, 75 and 100 ms.
	unsigned int connection = 0xffff;
	for (total_time = 0;; total_time += HUB_DEBOUNCE_STEP) {
		int ret = ops->get_status(ctx, &portstatus, &portchange);
		if (ret < 0)
			return ret;
		// A latched change bit means the link dropped and came back between two reads, so it
		// restarts the count even when the level looks the same.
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
		// Tested after the stability check, so a port that completes its 100 ms on the last read
		// still succeeds.
		if (total_time >= HUB_DEBOUNCE_TIMEOUT)
			break;
		ops->sleep(ctx, HUB_DEBOUNCE_STEP);
	}
	if (ops->report)
		ops->report(ctx, total_time, stable_time, portstatus);
	if (stable_time < HUB_DEBOUNCE_STABLE)
		return -ETIMEDOUT;
	// A steady disconnect is a success too: the caller must test the connection bit in the result.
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
	// Both connection tests come before the enable test, so a device swapped during the reset is
	// not reported as done.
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

extern "C" unsigned int hub_port_event_actions(u16 portstatus, u16 portchange, bool connect_pending, bool child)
{
	unsigned int a = connect_pending ? (unsigned int)HUB_PORT_CONNECT_CHANGE : 0u;
	if (portchange & USB_PORT_STAT_C_CONNECTION)
		a |= HUB_PORT_CLEAR_C_CONNECTION | HUB_PORT_CONNECT_CHANGE;
	// Runs after the connection test because a port already bound for enumeration must not also be
	// reported as EMI. Status 0x0101 with change 0x0002 and a child gives 0x62: clear C_ENABLE,
	// connect change and EMI.
	if (portchange & USB_PORT_STAT_C_ENABLE) {
		a |= HUB_PORT_CLEAR_C_ENABLE;
		// A device still there on a port the hub turned off: electrical
		// noise, most likely; enumerate it again.
		if (!(a & HUB_PORT_CONNECT_CHANGE) && !(portstatus & USB_PORT_STAT_ENABLE) && child)
			a |= HUB_PORT_EMI | HUB_PORT_CONNECT_CHANGE;
	}
	if (portchange & USB_PORT_STAT_C_SUSPEND)
		a |= HUB_PORT_CLEAR_C_SUSPEND | HUB_PORT_RESUME;
	if (portchange & USB_PORT_STAT_C_OVERCURRENT)
		a |= HUB_PORT_CLEAR_C_OVERCURRENT | HUB_PORT_POWER_ON;
	if (portchange & USB_PORT_STAT_C_RESET)
		a |= HUB_PORT_CLEAR_C_RESET;
	return a;
}

extern "C" unsigned long hub_status_bits(const u8 *buffer, unsigned int length)
{
	unsigned long bits = 0;
	// The report is little-endian: bytes 0x04, 0x01 give 0x104, naming ports 2 and 8. Bytes beyond
	// the width of the result are ignored.
	for (unsigned int i = 0; i < length && i < sizeof(bits); ++i)
		bits |= (unsigned long)buffer[i] << (i * 8);
	return bits;
}

extern "C" int hub_power_remaining_of(unsigned int bus_mA, unsigned int contr_current, const int *need,
				      unsigned int nports, unsigned int mA_per_port, unsigned long *over)
{
	// Signed, so an overdrawn budget comes back negative. With 500 mA, a controller using 100 and
	// needs {100, -1, 200}, 100 is left; at 100 per port, over is 0x8 for port 3.
	int remaining = (int)bus_mA - (int)contr_current;
	*over = 0;
	for (unsigned int i = 0; i < nports; i++) {
		if (need[i] < 0)
			continue;
		if (need[i] > (int)mA_per_port)
			*over |= 1ul << (i + 1);
		remaining -= need[i];
	}
	return remaining;
}

extern "C" hub_power_budget hub_power_budget_of(bool root_hub, unsigned int bus_mA, bool self_powered,
						unsigned int contr_current, unsigned int nports)
{
	hub_power_budget b = {500, false, false};
	if (root_hub) {
		// Zero from a root hub counts as no stated limit and keeps the 500 mA default.
		if (bus_mA != 0 && bus_mA < 500) {
			b.mA_per_port = bus_mA;
			b.limited_power = true;
		}
	} else if (!self_powered) {
		b.limited_power = true;
		if (nports > 0) {
			// With 500 mA, four ports and a controller using 100, exactly 400 remains, which is
			// enough; 101 would set the flag.
			if ((int)bus_mA - (int)contr_current < 100 * (int)nports)
				b.insufficient = true;
			b.mA_per_port = 100;
		}
	}
	return b;
}

extern "C" bool hub_led_step(u8 *modes, unsigned int nports, bool cycle, u8 *selectors)
{
	bool changed = false;
	int cursor = -1;
	for (unsigned int i = 0; i < nports; i++) {
		u8 sel;
		switch (modes[i]) {
		case HUB_LED_MODE_CYCLE:
			cursor = (int)i;
			// Automatic does not count as a change, so the light can move on below; if another
			// port blinks, the cycling light is dropped instead.
			sel = HUB_LED_AUTO;
			modes[i] = HUB_LED_MODE_AUTO;
			break;
		case HUB_LED_MODE_GREEN_BLINK:
			sel = HUB_LED_GREEN;
			modes[i] = HUB_LED_MODE_GREEN_OFF;
			break;
		case HUB_LED_MODE_GREEN_OFF:
			sel = HUB_LED_OFF;
			modes[i] = HUB_LED_MODE_GREEN_BLINK;
			break;
		case HUB_LED_MODE_AMBER_BLINK:
			sel = HUB_LED_AMBER;
			modes[i] = HUB_LED_MODE_AMBER_OFF;
			break;
		case HUB_LED_MODE_AMBER_OFF:
			sel = HUB_LED_OFF;
			modes[i] = HUB_LED_MODE_AMBER_BLINK;
			break;
		case HUB_LED_MODE_ALT_GREEN:
			sel = HUB_LED_GREEN;
			modes[i] = HUB_LED_MODE_ALT_AMBER;
			break;
		case HUB_LED_MODE_ALT_AMBER:
			sel = HUB_LED_AMBER;
			modes[i] = HUB_LED_MODE_ALT_GREEN;
			break;
		default:
			selectors[i] = HUB_LED_KEEP;
			continue;
		}
		if (sel != HUB_LED_AUTO)
			changed = true;
		selectors[i] = sel;
	}
	if (!changed && cycle && nports) {
		// Wraps from the last port to the first, and starts at the first when no port held the
		// light, as cursor is then -1.
		unsigned int next = (unsigned int)(cursor + 1) % nports;
		selectors[next] = HUB_LED_GREEN;
		modes[next] = HUB_LED_MODE_CYCLE;
		changed = true;
	}
	return changed;
}
