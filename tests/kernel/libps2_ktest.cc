// PS/2 conversations against a device of the test's own on a serio port
// that is no i8042 port: each byte written gets the scripted answer,
// delivered as a driver's interrupt callback would.
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/libps2.h"
#include "vorix/string.h"

namespace {
struct fake_device {
	ps2dev ps2;
	serio port;
	// Answers to the bytes written, in order; an empty answer is silence.
	const unsigned char *answers[4];
	int lens[4];
	int written;
};
fake_device fd_;

void deliver(unsigned char byte)
{
	ps2dev *ps2 = &fd_.ps2;
	unsigned long flags;
	spin_lock_irqsave(&fd_.port.lock, flags);
	if (!(ps2->flags & PS2_FLAG_ACK) || !ps2_handle_ack(ps2, byte))
		if (ps2->flags & PS2_FLAG_CMD)
			(void)ps2_handle_response(ps2, byte);
	spin_unlock_irqrestore(&fd_.port.lock, flags);
}

int fake_write(serio *, unsigned char)
{
	int i = fd_.written++;
	if (i < 4)
		for (int k = 0; k < fd_.lens[i]; k++)
			deliver(fd_.answers[i][k]);
	return 0;
}

struct answer {
	unsigned char bytes[4];
	int len;
};

// Answers for the next bytes written, in order; unlisted ones get silence.
void reset_device(const answer *script, int n)
{
	static answer store[4];
	memset(fd_.lens, 0, sizeof(fd_.lens));
	fd_.written = 0;
	for (int i = 0; i < n && i < 4; i++) {
		store[i] = script[i];
		fd_.answers[i] = store[i].bytes;
		fd_.lens[i] = store[i].len;
	}
}
#define SCRIPT(...)                                                   \
	do {                                                          \
		static const answer s_[] = {__VA_ARGS__};             \
		reset_device(s_, (int)(sizeof(s_) / sizeof(s_[0])));  \
	} while (0)
#define SILENCE() reset_device(nullptr, 0)

void setup(void)
{
	static bool done;
	if (done)
		return;
	done = true;
	spin_lock_init(&fd_.port.lock);
	fd_.port.write = fake_write;
	ps2_init(&fd_.ps2, &fd_.port);
}
} // namespace

KTEST_THREADED(ps2_conversations)
{
	setup();
	unsigned char param[2];

	// A keyboard names itself with two bytes after the acknowledge.
	SCRIPT({{0xfa, 0xab, 0x83}, 3});
	memset(param, 0x5a, sizeof(param));
	KEXPECT(ps2_command(&fd_.ps2, param, PS2_CMD_GETID) == 0);
	KEXPECT(param[0] == 0xab && param[1] == 0x83);

	// A mouse sends one byte: no wait for a second, which stays as given.
	SCRIPT({{0xfa, 0x00}, 2});
	param[0] = 0x11;
	param[1] = 0x22;
	unsigned long start = jiffies;
	KEXPECT(ps2_command(&fd_.ps2, param, PS2_CMD_GETID) == 0);
	KEXPECT(param[0] == 0x00 && param[1] == 0x22);
	KEXPECT(time_before(jiffies, start + msecs_to_jiffies(400)));

	// A keyboard that reset meanwhile answers with its self-test byte,
	// which no identifier byte follows: no wait for one either.
	SCRIPT({{0xfa, 0xaa}, 2});
	param[0] = 0x11;
	param[1] = 0x22;
	KEXPECT(ps2_command(&fd_.ps2, param, PS2_CMD_GETID) == 0);
	KEXPECT(param[0] == 0xaa && param[1] == 0x22);

	// Without an acknowledge the identifier byte stands for it.
	SCRIPT({{0x03}, 1});
	memset(param, 0x5a, sizeof(param));
	KEXPECT(ps2_command(&fd_.ps2, param, PS2_CMD_GETID) == 0);
	KEXPECT(param[0] == 0x03);

	// A reset answered with its self-test result only still succeeds, well
	// before the full four seconds.
	SCRIPT({{0xfa, 0xaa}, 2});
	memset(param, 0, sizeof(param));
	start = jiffies;
	KEXPECT(ps2_command(&fd_.ps2, param, PS2_CMD_RESET_BAT) == 0);
	KEXPECT(param[0] == 0xaa);
	KEXPECT(time_before(jiffies, start + msecs_to_jiffies(2000)));

	// A command with a parameter: both bytes acknowledged, nothing back.
	SCRIPT({{0xfa}, 1}, {{0xfa}, 1});
	param[0] = 0x07;
	KEXPECT(ps2_command(&fd_.ps2, param, 0x10ed) == 0);
	KEXPECT(fd_.written == 2);

	// Silence: the byte times out, and so does the command.
	SILENCE();
	KEXPECT(ps2_sendbyte(&fd_.ps2, 0xf4, 50) == -1);
	SILENCE();
	KEXPECT(ps2_command(&fd_.ps2, nullptr, 0x00f4) == -1);

	// Refused, then an error while the refusal stands, then accepted.
	SCRIPT({{0xfe}, 1}, {{0xfc}, 1}, {{0xfa}, 1});
	KEXPECT(ps2_sendbyte(&fd_.ps2, 0xf4, 200) == -254);
	KEXPECT(ps2_sendbyte(&fd_.ps2, 0xf4, 200) == -252);
	SCRIPT({{0xfe}, 1}, {{0xfa}, 1});
	KEXPECT(ps2_sendbyte(&fd_.ps2, 0xf4, 200) == -254);
	KEXPECT(ps2_sendbyte(&fd_.ps2, 0xf4, 200) == 0);
	KEXPECT(!(fd_.ps2.flags & PS2_FLAG_NAK));
	// A stray 0xfc with no refusal before it is no answer at all.
	SCRIPT({{0xfc}, 1});
	KEXPECT(ps2_sendbyte(&fd_.ps2, 0xf4, 50) == -1);

	KEXPECT(ps2_is_keyboard_id(0xab) && ps2_is_keyboard_id(0x47) && !ps2_is_keyboard_id(0xaa) &&
		!ps2_is_keyboard_id(0x00));
}
