#pragma once
// Conversations with PS/2 devices over a serio port: a command byte and its
// parameters, each awaiting its acknowledge, then the response bytes.
#include "vorix/mutex.h"
#include "vorix/serio.h"
#include "vorix/wait.h"

#define PS2_CMD_GETID 0x02f2
#define PS2_CMD_RESET_BAT 0x02ff

#define PS2_RET_BAT 0xaa
#define PS2_RET_ACK 0xfa
#define PS2_RET_NAK 0xfe
#define PS2_RET_ERR 0xfc

#define PS2_FLAG_ACK 0x01	/* waiting for an acknowledge */
#define PS2_FLAG_CMD 0x02	/* waiting for the response to complete */
#define PS2_FLAG_CMD1 0x04	/* waiting for the first response byte */
#define PS2_FLAG_WAITID 0x08	/* the command is get-identifier */
#define PS2_FLAG_NAK 0x10	/* the last byte sent was refused */

// Embedded at the start of the driver's per-device record. The state of
// a conversation is shared by its sender (one, under cmd_mutex) and the
// port's interrupt callback: both under the port's lock, the sender by
// pausing reception.
struct ps2dev {
	struct serio *serio;	/* set by ps2_init */
	struct mutex cmd_mutex;	/* one conversation at a time */
	wait_queue_head_t wait;
	unsigned long flags __guarded_by(serio->lock);
	unsigned char cmdbuf[6] __guarded_by(serio->lock);	/* filled from the end */
	unsigned char cmdcnt __guarded_by(serio->lock);
	unsigned char nak __guarded_by(serio->lock);
};

// Tells the analysis that the port's lock is held: a serio driver's
// interrupt callback runs under it (serio_interrupt). Generates no code.
static inline void ps2_port_locked(ps2dev *ps2dev) __asserts_held(ps2dev->serio->lock) { (void)ps2dev; }

__BEGIN_C
void ps2_init(ps2dev *ps2dev, serio *serio);
int ps2_sendbyte(ps2dev *ps2dev, unsigned char byte, int timeout);
void ps2_drain(ps2dev *ps2dev, int maxbytes, int timeout);
void ps2_begin_command(ps2dev *ps2dev) __acquires(ps2dev->cmd_mutex);
void ps2_end_command(ps2dev *ps2dev) __releases(ps2dev->cmd_mutex);
int __ps2_command(ps2dev *ps2dev, unsigned char *param, int command);
int ps2_command(ps2dev *ps2dev, unsigned char *param, int command);
int ps2_handle_ack(ps2dev *ps2dev, unsigned char data) __requires(ps2dev->serio->lock);
int ps2_handle_response(ps2dev *ps2dev, unsigned char data) __requires(ps2dev->serio->lock);
void ps2_cmd_aborted(ps2dev *ps2dev) __requires(ps2dev->serio->lock);
bool ps2_is_keyboard_id(unsigned char id_byte);

// The i8042 controller's chip lock, held across a whole conversation.
void i8042_lock_chip(void);
void i8042_unlock_chip(void);
bool i8042_check_port_owner(const serio *port);
__END_C
