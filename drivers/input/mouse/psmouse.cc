// The PS/2 mouse on a serio port: it is identified and reset, asked for the
// IntelliMouse wheel by the 200-100-80 sample-rate knock, and its movement
// packets become button and relative-axis events.
#include "drivers/input/mouse/psmouse.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/input.h"
#include "vorix/libps2.h"
#include "vorix/printk.h"
#include "vorix/serio.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {

// Probes a serio port for a mouse, sets it up with PS/2 commands and turns the bytes it then sends
// into input events. The one interrupt handler serves both phases: replies go to the command code
// first, and bytes count as movement only once connect has set active. Packet length is settled by
// the wheel knock before the input device is registered, and the capabilities, name and decoding
// all follow from it. Disconnect runs the phases backwards, clearing active before it resets the
// mouse.
struct psmouse {
	ps2dev ps2;
	input_dev *dev;
	u8 packet[4];
	int pktcnt;
	int pktsize;
	bool active;
	// The input device's phys points into this buffer, so the structure has to outlive the
	// registered device.
	char phys[32];
};

// Identifier 3 after the knock: the wheel's fourth byte is on.
bool psmouse_intellimouse(psmouse *m)
{
	static const unsigned char rates[] = {200, 100, 80};
	for (unsigned char r : rates) {
		// The command takes a writable parameter buffer, so each rate is copied out of the const
		// table.
		unsigned char p = r;
		if (ps2_command(&m->ps2, &p, PSMOUSE_CMD_SETRATE))
			return false;
	}
	unsigned char id[2] = {0, 0};
	return !ps2_command(&m->ps2, id, PS2_CMD_GETID) && id[0] == 3;
}

int psmouse_interrupt(serio *s, unsigned char data, unsigned)
{
	psmouse *m = (psmouse *)serio_get_drvdata(s);
	ps2_port_locked(&m->ps2);
	// While a command is under way its acknowledge and reply bytes arrive here too; they must be
	// taken out before the packet code sees them.
	if ((m->ps2.flags & PS2_FLAG_ACK) && ps2_handle_ack(&m->ps2, data))
		return 1;
	if ((m->ps2.flags & PS2_FLAG_CMD) && ps2_handle_response(&m->ps2, data))
		return 1;
	if (!m->active)
		return 1;
	// Only the first byte can be checked for being in step; a byte refused here is dropped and the
	// next one is tried as the start.
	if (m->pktcnt == 0 && !psmouse_packet_start(data))
		return 1;
	m->packet[m->pktcnt++] = data;
	if (m->pktcnt < m->pktsize)
		return 1;
	m->pktcnt = 0;
	// For 0x18, 0xfb, 0x00 the sign bit takes 256 from 251, so dx is -5 and no button is down.
	psmouse_motion mo = psmouse_decode(m->packet, m->pktsize);
	input_report_key(m->dev, BTN_LEFT, mo.left);
	input_report_key(m->dev, BTN_RIGHT, mo.right);
	input_report_key(m->dev, BTN_MIDDLE, mo.middle);
	input_report_rel(m->dev, REL_X, mo.dx);
	input_report_rel(m->dev, REL_Y, mo.dy);
	if (m->pktsize == 4)
		input_report_rel(m->dev, REL_WHEEL, mo.wheel);
	input_sync(m->dev);
	return 1;
}

int psmouse_connect(serio *s, serio_driver *drv)
{
	psmouse *m = (psmouse *)kzalloc(sizeof(*m), GFP_KERNEL);
	input_dev *dev = input_allocate_device();
	int err = -ENOMEM;
	if (!m || !dev)
		goto fail_alloc;
	m->dev = dev;
	ps2_init(&m->ps2, s);
	serio_set_drvdata(s, m);
	err = serio_open(s, drv);
	if (err)
		goto fail_open;
	{
		// A keyboard answers 0xab; a mouse 0, 3 or 4.
		unsigned char id[2] = {0xa5, 0xa5};
		// The buffer starts as 0xa5, which is no accepted identifier, so an answer that leaves it
		// unfilled is refused as well.
		if (!s->write || ps2_command(&m->ps2, id, PS2_CMD_GETID) || (id[0] != 0 && id[0] != 3 && id[0] != 4)) {
			err = -ENODEV;
			goto fail_probe;
		}
	}
	(void)ps2_command(&m->ps2, nullptr, PSMOUSE_CMD_RESET_DIS);
	m->pktsize = psmouse_intellimouse(m) ? 4 : 3;
	{
		unsigned char rate = 100, res = 3;	// 100 reports a second, 8 counts a millimetre
		(void)ps2_command(&m->ps2, &rate, PSMOUSE_CMD_SETRATE);
		(void)ps2_command(&m->ps2, &res, PSMOUSE_CMD_SETRES);
	}
	snprintf(m->phys, sizeof(m->phys), "%s/input0", s->phys);
	dev->name = m->pktsize == 4 ? "ImPS/2 Generic Wheel Mouse" : "PS/2 Generic Mouse";
	dev->phys = m->phys;
	dev->id.bustype = BUS_I8042;
	dev->id.vendor = 0x0002;
	dev->id.product = m->pktsize == 4 ? 3 : 1;
	dev->dev.parent = &s->dev;
	input_set_capability(dev, EV_KEY, BTN_LEFT);
	input_set_capability(dev, EV_KEY, BTN_RIGHT);
	input_set_capability(dev, EV_KEY, BTN_MIDDLE);
	input_set_capability(dev, EV_REL, REL_X);
	input_set_capability(dev, EV_REL, REL_Y);
	if (m->pktsize == 4)
		input_set_capability(dev, EV_REL, REL_WHEEL);
	err = input_register_device(dev);
	if (err)
		goto fail_probe;
	// Receiving is paused so that active changes between interrupts, not during one. The device is
	// registered by now, so the first packet has somewhere to go.
	serio_pause_rx(s);
	m->active = true;
	serio_continue_rx(s);
	if (ps2_command(&m->ps2, nullptr, PSMOUSE_CMD_ENABLE))
		printk(KERN_WARNING "psmouse.c: Failed to enable mouse on %s\n", s->phys);
	return 0;

// The labels undo the steps in reverse, each falling into the next.
fail_probe:
	serio_close(s);
fail_open:
	serio_set_drvdata(s, nullptr);
fail_alloc:
	input_free_device(dev);
	kfree(m);
	return err;
}

void psmouse_disconnect(serio *s)
{
	psmouse *m = (psmouse *)serio_get_drvdata(s);
	serio_pause_rx(s);
	m->active = false;
	serio_continue_rx(s);
	// A reset takes the mouse back to plain three-byte packets for whoever
	// drives the port next.
	unsigned char bat[2];
	(void)ps2_command(&m->ps2, bat, PS2_CMD_RESET_BAT);
	// Unregistering also gives up the input device, so it is not freed separately as on connect's
	// failure path. The port is closed before m is freed because the interrupt handler uses m.
	input_unregister_device(m->dev);
	serio_close(s);
	serio_set_drvdata(s, nullptr);
	kfree(m);
}

// Matches whatever sits on an 8042 port, so connect itself has to turn a keyboard away by its
// identifier.
const serio_device_id psmouse_serio_ids[] = {
	{SERIO_8042, SERIO_ANY, SERIO_ANY, SERIO_ANY},
	{0, 0, 0, 0},
};

} // namespace

extern "C" {
serio_driver psmouse_drv = {
	.description = "PS/2 mouse driver",
	.id_table = psmouse_serio_ids,
	.interrupt = psmouse_interrupt,
	.connect = psmouse_connect,
	.disconnect = psmouse_disconnect,
	.driver = {.name = "psmouse"},
};
}

static int __init psmouse_init(void) { return serio_register_driver(&psmouse_drv); }
device_initcall(psmouse_init);
