// The emulator's i8042 and its PS/2 mouse: a driver of the test's own on
// the auxiliary port talks to the mouse and receives its motion; then the
// controller is handed back as the firmware had it and rebuilt, as
// suspend and resume do, and the mouse still answers and moves.
#include "vorix/device.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/libps2.h"
#include "vorix/platform_device.h"
#include "vorix/printk.h"
#include "vorix/serio.h"
#include "vorix/string.h"
#include "vorix/timer.h"

extern "C" int i8042_command(unsigned char *param, int command);

extern "C" serio_driver psmouse_drv;

namespace {

struct aux_state {
	ps2dev ps2;
	serio *port;
	unsigned char pkt[3];
	int npkt;
	int packets;
	int dx;
};
aux_state as;

int aux_interrupt(serio *, unsigned char data, unsigned)
{
	if ((as.ps2.flags & PS2_FLAG_ACK) && ps2_handle_ack(&as.ps2, data))
		return 1;
	if ((as.ps2.flags & PS2_FLAG_CMD) && ps2_handle_response(&as.ps2, data))
		return 1;
	// Movement packets: a byte with bit 3 set starts one.
	if (as.npkt == 0 && !(data & 0x08))
		return 1;
	as.pkt[as.npkt++] = data;
	if (as.npkt == 3) {
		as.npkt = 0;
		as.packets++;
		as.dx += (as.pkt[0] & 0x10) ? (int)as.pkt[1] - 256 : (int)as.pkt[1];
	}
	return 1;
}

int aux_connect(serio *s, serio_driver *drv)
{
	if (strcmp(s->name, "i8042 AUX port"))
		return -ENODEV;
	ps2_init(&as.ps2, s);
	int err = serio_open(s, drv);
	if (!err)
		as.port = s;
	return err;
}

void aux_disconnect(serio *s)
{
	serio_close(s);
	as.port = nullptr;
}

const serio_device_id aux_ids[] = {
	{SERIO_8042, SERIO_ANY, SERIO_ANY, SERIO_ANY},
	{0, 0, 0, 0},
};
serio_driver aux_drv = {
	.description = "i8042 aux test driver",
	.id_table = aux_ids,
	.interrupt = aux_interrupt,
	.connect = aux_connect,
	.disconnect = aux_disconnect,
	.driver = {.name = "i8042-ktest"},
};

template <typename F> bool eventually(F cond, int ms)
{
	for (int i = 0; i < ms / 10; i++) {
		if (cond())
			return true;
		msleep(10);
	}
	return cond();
}

// The mouse's identifier, or -1.
int mouse_id()
{
	unsigned char param[2] = {0xa5, 0xa5};
	if (ps2_command(&as.ps2, param, 0x01f2))
		return -1;
	return param[0];
}

bool moved_by(int dx, const char *prompt)
{
	as.packets = 0;
	as.dx = 0;
	printk(KERN_INFO "i8042-ktest: %s\n", prompt);
	return eventually([&] { return as.dx == dx; }, 10000);
}

int read_ctr()
{
	unsigned char ctr = 0;
	return i8042_command(&ctr, 0x0120) ? -1 : ctr;
}

} // namespace

KTEST_THREADED(i8042_aux_and_resume)
{
	if (!strstr(saved_command_line, "ktest=i8042_aux_and_resume"))
		KTEST_SKIP("the mouse is moved through the monitor: runs only when named");
	as = {};
	// The port is the mouse driver's until it lets go.
	serio_unregister_driver(&psmouse_drv);
	KEXPECT(serio_register_driver(&aux_drv) == 0);
	KEXPECT(eventually([] { return as.port != nullptr; }, 3000));
	if (!as.port) {
		serio_unregister_driver(&aux_drv);
		KEXPECT(serio_register_driver(&psmouse_drv) == 0);
		return;
	}
	KEXPECT(strcmp(as.port->phys, "isa0060/serio1") == 0);
	KEXPECT(mouse_id() == 0);
	KEXPECT(ps2_command(&as.ps2, nullptr, 0x00f4) == 0);
	KEXPECT(moved_by(10, "move now"));

	device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "i8042");
	KEXPECT(dev && dev->driver && dev->driver->pm);
	if (dev && dev->driver && dev->driver->pm) {
		const dev_pm_ops *pm = dev->driver->pm;
		KEXPECT(pm->suspend && pm->resume && pm->poweroff == pm->suspend && pm->restore == pm->resume);
		// Handed back: no side may interrupt us while away.
		KEXPECT(pm->suspend(dev) == 0);
		int ctr = read_ctr();
		printk(KERN_INFO "i8042-ktest: ctr after suspend %#x\n", ctr);
		KEXPECT(ctr >= 0);
		KEXPECT(pm->resume(dev) == 0);
		ctr = read_ctr();
		printk(KERN_INFO "i8042-ktest: ctr after resume %#x\n", ctr);
		// Both sides enabled with their interrupts again.
		KEXPECT(ctr >= 0 && (ctr & 0x33) == 0x03);
		KEXPECT(mouse_id() == 0);
		KEXPECT(ps2_command(&as.ps2, nullptr, 0x00f4) == 0);
		KEXPECT(moved_by(-7, "move again"));
		put_device(dev);
	}
	serio_unregister_driver(&aux_drv);
	KEXPECT(serio_register_driver(&psmouse_drv) == 0);
}
