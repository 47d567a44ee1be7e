// The PS/2 conversation: each byte sent waits for the device's acknowledge,
// then the response bytes are collected, with a time limit at every step.
// The driver's interrupt callback feeds received bytes in through
// ps2_handle_ack and ps2_handle_response while a conversation runs.
#include "vorix/libps2.h"
#include "vorix/bug.h"
#include "vorix/export.h"
#include "vorix/jiffies.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"

extern "C" {

void ps2_init(ps2dev *ps2dev, serio *serio)
{
	mutex_init(&ps2dev->cmd_mutex);
	init_waitqueue_head(&ps2dev->wait);
	ps2dev->serio = serio;
}
EXPORT_SYMBOL(ps2_init);

// For a sender's wait: the callback clears the bit it waits on, then
// wakes it, and the wait looks again after each wake.
static unsigned long ps2_flags_hint(const ps2dev *ps2dev) __no_lock_analysis { return READ_ONCE(ps2dev->flags); }

int ps2_sendbyte(ps2dev *ps2dev, unsigned char byte, int timeout)
{
	serio_pause_rx(ps2dev->serio);
	ps2dev->nak = 1;
	ps2dev->flags |= PS2_FLAG_ACK;
	serio_continue_rx(ps2dev->serio);

	if (serio_write(ps2dev->serio, byte) == 0)
		(void)wait_event_timeout(ps2dev->wait, !(ps2_flags_hint(ps2dev) & PS2_FLAG_ACK),
					 (long)msecs_to_jiffies((unsigned)timeout));

	serio_pause_rx(ps2dev->serio);
	ps2dev->flags &= ~PS2_FLAG_ACK;
	int rc = -ps2dev->nak;
	serio_continue_rx(ps2dev->serio);

	return rc;
}
EXPORT_SYMBOL(ps2_sendbyte);

// The chip lock, taken only for an i8042 port, is left to the chip driver.
void ps2_begin_command(ps2dev *ps2dev)
{
	mutex_lock(&ps2dev->cmd_mutex);
	if (i8042_check_port_owner(ps2dev->serio))
		i8042_lock_chip();
}
EXPORT_SYMBOL(ps2_begin_command);

void ps2_end_command(ps2dev *ps2dev)
{
	if (i8042_check_port_owner(ps2dev->serio))
		i8042_unlock_chip();
	mutex_unlock(&ps2dev->cmd_mutex);
}
EXPORT_SYMBOL(ps2_end_command);

void ps2_drain(ps2dev *ps2dev, int maxbytes, int timeout)
{
	if (maxbytes > (int)sizeof(ps2dev->cmdbuf)) {
		WARN_ON_AT(1, "drivers/input/serio/libps2", __LINE__);
		maxbytes = sizeof(ps2dev->cmdbuf);
	}

	ps2_begin_command(ps2dev);

	serio_pause_rx(ps2dev->serio);
	ps2dev->flags = PS2_FLAG_CMD;
	ps2dev->cmdcnt = (unsigned char)maxbytes;
	serio_continue_rx(ps2dev->serio);

	(void)wait_event_timeout(ps2dev->wait, !(ps2_flags_hint(ps2dev) & PS2_FLAG_CMD),
				 (long)msecs_to_jiffies((unsigned)timeout));
	ps2_end_command(ps2dev);
}
EXPORT_SYMBOL(ps2_drain);

bool ps2_is_keyboard_id(unsigned char id_byte)
{
	static const unsigned char keyboard_ids[] = {
		0xab,	/* regular keyboards */
		0xac,	/* NCD Sun keyboard */
		0x2b,	/* trust keyboard, translated */
		0x5d,	/* trust keyboard */
		0x60,	/* NMB SGI keyboard, translated */
		0x47,	/* NMB SGI keyboard */
	};
	return memchr(keyboard_ids, id_byte, sizeof(keyboard_ids)) != nullptr;
}
EXPORT_SYMBOL(ps2_is_keyboard_id);

// After the first response byte: a reset's self-test result needs at most
// 100 ms more, and a get-identifier answered with anything but a
// keyboard's byte ends here (a mouse's, or the self-test byte of a
// keyboard that reset meanwhile: no second byte follows either).
static long ps2_adjust_timeout(ps2dev *ps2dev, int command, long timeout) __requires(ps2dev->serio->lock)
{
	switch (command) {
	case PS2_CMD_RESET_BAT:
		if (timeout > (long)msecs_to_jiffies(100))
			timeout = (long)msecs_to_jiffies(100);
		break;
	case PS2_CMD_GETID:
		if (!ps2_is_keyboard_id(ps2dev->cmdbuf[1])) {
			ps2dev->flags = ps2dev->cmdcnt = 0;
			timeout = 0;
		}
		break;
	}
	return timeout;
}

int __ps2_command(ps2dev *ps2dev, unsigned char *param, int command)
{
	int send = (command >> 12) & 0xf;
	int receive = (command >> 8) & 0xf;
	int rc = -1;

	if (receive > (int)sizeof(ps2dev->cmdbuf) || (send && !param)) {
		WARN_ON_AT(1, "drivers/input/serio/libps2", __LINE__);
		return -1;
	}

	serio_pause_rx(ps2dev->serio);
	ps2dev->flags = command == PS2_CMD_GETID ? PS2_FLAG_WAITID : 0;
	ps2dev->cmdcnt = (unsigned char)receive;
	// Bytes the device never sends come back as the caller gave them.
	if (receive && param)
		for (int i = 0; i < receive; i++)
			ps2dev->cmdbuf[(receive - 1) - i] = param[i];
	serio_continue_rx(ps2dev->serio);

	bool sent = !ps2_sendbyte(ps2dev, (unsigned char)(command & 0xff), command == PS2_CMD_RESET_BAT ? 1000 : 200);
	for (int i = 0; sent && i < send; i++)
		sent = !ps2_sendbyte(ps2dev, param[i], 200);

	if (sent) {
		long timeout = (long)msecs_to_jiffies(command == PS2_CMD_RESET_BAT ? 4000 : 500);
		timeout = wait_event_timeout(ps2dev->wait, !(ps2_flags_hint(ps2dev) & PS2_FLAG_CMD1), timeout);

		serio_pause_rx(ps2dev->serio);
		bool more = ps2dev->cmdcnt && !(ps2dev->flags & PS2_FLAG_CMD1);
		if (more)
			timeout = ps2_adjust_timeout(ps2dev, command, timeout);
		serio_continue_rx(ps2dev->serio);
		if (more)
			(void)wait_event_timeout(ps2dev->wait, !(ps2_flags_hint(ps2dev) & PS2_FLAG_CMD), timeout);
	}

	// With reception paused: a late byte after a timeout cannot change
	// the answer while it is copied and its count checked.
	serio_pause_rx(ps2dev->serio);
	if (sent) {
		if (param)
			for (int i = 0; i < receive; i++)
				param[i] = ps2dev->cmdbuf[(receive - 1) - i];
		if (!ps2dev->cmdcnt || (command == PS2_CMD_RESET_BAT && ps2dev->cmdcnt == 1))
			rc = 0;
	}
	ps2dev->flags = 0;
	serio_continue_rx(ps2dev->serio);
	return rc;
}

int ps2_command(ps2dev *ps2dev, unsigned char *param, int command)
{
	ps2_begin_command(ps2dev);
	int rc = __ps2_command(ps2dev, param, command);
	ps2_end_command(ps2dev);
	return rc;
}
EXPORT_SYMBOL(ps2_command);

int ps2_handle_ack(ps2dev *ps2dev, unsigned char data)
{
	switch (data) {
	case PS2_RET_ACK:
		ps2dev->nak = 0;
		break;
	case PS2_RET_NAK:
		ps2dev->flags |= PS2_FLAG_NAK;
		ps2dev->nak = PS2_RET_NAK;
		break;
	case PS2_RET_ERR:
		if (ps2dev->flags & PS2_FLAG_NAK) {
			ps2dev->flags &= ~PS2_FLAG_NAK;
			ps2dev->nak = PS2_RET_ERR;
			break;
		}
		[[fallthrough]];
	// Mice that answer get-identifier without an acknowledge.
	case 0x00:
	case 0x03:
	case 0x04:
		if (ps2dev->flags & PS2_FLAG_WAITID) {
			ps2dev->nak = 0;
			break;
		}
		[[fallthrough]];
	default:
		return 0;
	}

	if (!ps2dev->nak) {
		ps2dev->flags &= ~PS2_FLAG_NAK;
		if (ps2dev->cmdcnt)
			ps2dev->flags |= PS2_FLAG_CMD | PS2_FLAG_CMD1;
	}

	ps2dev->flags &= ~PS2_FLAG_ACK;
	wake_up(&ps2dev->wait);

	if (data != PS2_RET_ACK)
		(void)ps2_handle_response(ps2dev, data);

	return 1;
}
EXPORT_SYMBOL(ps2_handle_ack);

int ps2_handle_response(ps2dev *ps2dev, unsigned char data)
{
	if (ps2dev->cmdcnt)
		ps2dev->cmdbuf[--ps2dev->cmdcnt] = data;

	if (ps2dev->flags & PS2_FLAG_CMD1) {
		ps2dev->flags &= ~PS2_FLAG_CMD1;
		if (ps2dev->cmdcnt)
			wake_up(&ps2dev->wait);
	}

	if (!ps2dev->cmdcnt) {
		ps2dev->flags &= ~PS2_FLAG_CMD;
		wake_up(&ps2dev->wait);
	}

	return 1;
}
EXPORT_SYMBOL(ps2_handle_response);

void ps2_cmd_aborted(ps2dev *ps2dev)
{
	if (ps2dev->flags & PS2_FLAG_ACK)
		ps2dev->nak = 1;
	if (ps2dev->flags & (PS2_FLAG_ACK | PS2_FLAG_CMD))
		wake_up(&ps2dev->wait);
	// The refused flag outlives the conversation.
	ps2dev->flags &= PS2_FLAG_NAK;
}
EXPORT_SYMBOL(ps2_cmd_aborted);

}
