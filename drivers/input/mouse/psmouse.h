#pragma once
// The PS/2 mouse's movement packets: three bytes (buttons and signs, dx,
// dy), a fourth with the wheel once the IntelliMouse knock has switched it.
#include "vorix/types.h"

#define PSMOUSE_CMD_SETRES 0x10e8
#define PSMOUSE_CMD_SETRATE 0x10f3
#define PSMOUSE_CMD_ENABLE 0x00f4
#define PSMOUSE_CMD_RESET_DIS 0x00f6

struct psmouse_motion {
	bool left, right, middle;
	int dx, dy;	// dy up is positive on the wire, down is positive here
	int wheel;	// away from the user is negative here, as the event layer wants
};

// Bit 3 of the first byte is always set: a byte without it cannot start a
// packet, which is how a lost byte is found again.
static inline bool psmouse_packet_start(u8 b) { return (b & 0x08) != 0; }

static inline psmouse_motion psmouse_decode(const u8 *p, int size)
{
	psmouse_motion m;
	m.left = p[0] & 0x01;
	m.right = p[0] & 0x02;
	m.middle = p[0] & 0x04;
	m.dx = (int)p[1] - ((p[0] << 4) & 0x100);
	m.dy = -((int)p[2] - ((p[0] << 3) & 0x100));
	m.wheel = size == 4 ? -(int)(signed char)p[3] : 0;
	return m;
}
