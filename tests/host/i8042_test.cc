// The i8042 driver against a simulated controller behind the two ports:
// detection of an active multiplexer and its four ports, where bytes of
// each side arrive and with which flags, the controller handed back and
// rebuilt, a missing chip, a failing self test, the loopback ban and the
// panic blink. Each boot runs in a child process, as the driver starts
// only once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "drivers/input/serio/i8042.h"
#include "host_support.h"
#include "asm/io.h"
#include "vorix/completion.h"
#include "vorix/irq.h"
#include "vorix/moduleparam.h"
#include "vorix/panic.h"
#include "vorix/platform_device.h"
#include "vorix/serio.h"

namespace {

// The controller: an output queue of bytes with their side and, behind a
// multiplexer, their port; the CTR; the loopback history that switches
// the multiplexer.
struct out_byte {
	unsigned char data;
	bool aux;
	int mux_port;
	bool muxerr;
	bool parity = false, timeout = false;
};

struct controller {
	bool present = true;
	unsigned char ctr = 0x61;
	unsigned char selftest = 0x55;
	unsigned char mux_version = 0;	/* 0: no multiplexer */
	bool mux_on = false;
	std::deque<out_byte> out;
	int pending = -1;	/* command awaiting its parameter */
	int mux_prefix = -1;	/* port selected by 0x90+n */
	std::vector<unsigned char> loop;	/* loopback history */
	std::vector<unsigned> commands;		/* command bytes, 0x1xx: parameter */
	std::vector<unsigned char> kbd_data;	/* bytes the keyboard got */
	std::vector<std::pair<int, unsigned char>> aux_data;	/* (port, byte) to the mouse side */
	std::vector<unsigned char> ctr_writes;
};
controller chip;

void queue(unsigned char data, bool aux, int mux_port = 0, bool muxerr = false)
{
	chip.out.push_back({data, aux, mux_port, muxerr});
}

u8 sim_inb(u16 port)
{
	if (!chip.present)
		return 0xff;
	if (port == 0x64) {
		u8 st = 0x10;	/* keylock off */
		if (!chip.out.empty()) {
			const out_byte &b = chip.out.front();
			st |= 0x01;
			if (b.aux)
				st |= 0x20;
			if (chip.mux_on && b.aux)
				st = (u8)(st | (b.mux_port << 6));
			if (b.muxerr)
				st |= 0x04;
			if (b.parity)
				st |= 0x80;
			if (b.timeout)
				st |= 0x40;
		}
		return st;
	}
	if (chip.out.empty())
		return 0;
	u8 d = chip.out.front().data;
	chip.out.pop_front();
	return d;
}

void loopback(unsigned char v)
{
	chip.loop.push_back(v);
	size_t n = chip.loop.size();
	unsigned char back = v;
	if (chip.mux_version && n >= 3) {
		const unsigned char *l = &chip.loop[n - 3];
		if (l[0] == 0xf0 && l[1] == 0x56 && l[2] == 0xa4) {
			back = chip.mux_version;
			chip.mux_on = true;
		} else if (l[0] == 0xf0 && l[1] == 0xf6 && l[2] == 0xa5) {
			back = 0x00;
			chip.mux_on = false;
		}
	}
	queue(back, true);
}

void sim_outb(u8 v, u16 port)
{
	if (port == 0x64) {
		chip.commands.push_back(v);
		switch (v) {
		case 0x20:
			queue(chip.ctr, false);
			break;
		case 0xaa:
			queue(chip.selftest, false);
			break;
		case 0xa7:
			chip.ctr |= 0x20;
			break;
		case 0xa8:
			chip.ctr &= (unsigned char)~0x20;
			break;
		case 0xa9:
			queue(0x00, false);
			break;
		case 0x60:
		case 0xd3:
		case 0xd4:
		case 0x59:
			chip.pending = v;
			break;
		default:
			if (v >= 0x90 && v <= 0x93) {
				chip.mux_prefix = v - 0x90;
				chip.pending = v;
			}
		}
		return;
	}
	chip.commands.push_back(0x100 | v);
	int cmd = chip.pending;
	chip.pending = -1;
	switch (cmd) {
	case 0x60:
		chip.ctr = v;
		chip.ctr_writes.push_back(v);
		break;
	case 0xd3:
		loopback(v);
		break;
	case 0xd4:
		chip.aux_data.push_back({-1, v});
		queue(0xfa, true);
		break;
	case 0x59:
		break;
	case -1:
		chip.kbd_data.push_back(v);
		break;
	default:
		chip.aux_data.push_back({cmd - 0x90, v});
		queue(0xfa, true, cmd - 0x90);
	}
}

// What the driver handed the serio layer.
std::vector<serio *> ports;
std::string delivered;
irq_handler_t handlers[16];
void *cookies[16];
int test_irq_requests;

void interrupt(int irq)
{
	if (handlers[irq])
		handlers[irq](irq, cookies[irq]);
}

}  // namespace

extern "C" {
void __serio_register_port(serio *serio, module *)
{
	ports.push_back(serio);
	if (serio->start)
		(void)serio->start(serio);
}
void serio_unregister_port(serio *serio)
{
	if (serio->stop)
		serio->stop(serio);
}
int serio_interrupt(serio *serio, unsigned char data, unsigned flags)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "%s:%02x%s%s ", serio->name, data, flags & SERIO_TIMEOUT ? "/t" : "",
		 flags & SERIO_PARITY ? "/p" : "");
	delivered += buf;
	return 1;
}
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t, unsigned long, const char *,
			 void *cookie)
{
	if (irq >= 16)
		return -EINVAL;
	if (handlers[irq] && handlers[irq] != handler)
		test_irq_requests++;
	handlers[irq] = handler;
	cookies[irq] = cookie;
	return 0;
}
void free_irq(unsigned int irq, void *) { handlers[irq] = nullptr; }
void synchronize_irq(unsigned int) {}
platform_device *platform_device_alloc(const char *name, int id)
{
	platform_device *p = new platform_device();
	p->name = name;
	p->id = id;
	return p;
}
int platform_device_add(platform_device *) { return 0; }
void platform_device_put(platform_device *p) { delete p; }
void platform_device_unregister(platform_device *p) { delete p; }
static platform_driver *bound_driver;
int platform_driver_probe(platform_driver *drv, int (*probe)(platform_device *))
{
	bound_driver = drv;
	return probe(nullptr);
}
// The loopback's interrupt arrives while the driver waits for it.
unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout)
{
	interrupt(12);
	if (x->done) {
		x->done--;
		return timeout ? timeout : 1;
	}
	return 0;
}
void msleep(unsigned int) {}
int param_set_uint(const char *, param_entry *) { return 0; }
int param_get_uint(char *, param_entry *) { return 0; }
int param_set_bool(const char *, param_entry *) { return 0; }
int param_get_bool(char *, param_entry *) { return 0; }
long (*panic_blink)(long time);

// The platform detection is tested on its own; here it leaves the defaults.
int i8042_platform_init(void) { return 0; }
void i8042_platform_exit(void) {}
bool i8042_bypass_aux_irq_test;
}

namespace {

struct options {
	bool reset = false, noloop = false, nomux = false, notimeout = false;
};

// Boots the driver on the simulated chip in a child; the child runs the
// scenario and hands back its observations as text.
template <typename F> std::string in_child(const controller &start, const options &o, F scenario)
{
	int fds[2];
	if (pipe(fds))
		return "pipe failed";
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		chip = start;
		host_inb = sim_inb;
		host_outb = sim_outb;
		i8042_reset = o.reset;
		i8042_noloop = o.noloop;
		i8042_nomux = o.nomux;
		i8042_notimeout = o.notimeout;
		(void)host_log_take();
		int err = i8042_init();
		std::string out = "init=" + std::to_string(err) + "\n";
		out += scenario();
		out += "log:\n" + host_log_take();
		ssize_t w = write(fds[1], out.data(), out.size());
		_exit(w == (ssize_t)out.size() ? 0 : 4);
	}
	close(fds[1]);
	std::string out;
	char buf[512];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof(buf))) > 0)
		out.append(buf, (size_t)n);
	close(fds[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status))
		return "child failed " + std::to_string(status) + "\n" + out;
	return out;
}

std::string port_list()
{
	std::string s;
	for (serio *p : ports)
		s += std::string(p->name) + "@" + p->phys + " ";
	return s;
}

bool has(const std::string &out, const std::string &want) { return out.find(want) != std::string::npos; }

TEST(I8042, PlainControllerPortsAndRouting)
{
	controller c;
	std::string out = in_child(c, {}, [] {
		std::string s = "ports=" + port_list() + "\n";
		char ctr[16];
		snprintf(ctr, sizeof(ctr), "ctr=%02x\n", chip.ctr);
		s += ctr;
		queue(0x1e, false);
		interrupt(1);
		queue(0x08, true);
		interrupt(12);
		// Either line may carry either side's byte.
		queue(0x9e, false);
		interrupt(12);
		// Parity and timeout flags come from the status.
		chip.out.push_back({0x55, false, 0, false, true, false});
		chip.out.push_back({0x56, true, 0, false, false, true});
		chip.out.push_back({0x57, false, 0, false, true, true});
		interrupt(1);
		interrupt(12);
		interrupt(1);
		s += "got=" + delivered + "\n";
		// Writes: the keyboard's straight to the data port, the mouse's
		// behind 0xd4.
		ports[0]->write(ports[0], 0xf4);
		ports[1]->write(ports[1], 0xf4);
		s += "kbd=" + std::to_string(chip.kbd_data.size()) + " aux=" + std::to_string(chip.aux_data.size()) +
		     (chip.aux_data.empty() ? "" : " port " + std::to_string(chip.aux_data[0].first)) + "\n";
		return s;
	});
	EXPECT_TRUE(has(out, "init=0\n")) << out;
	EXPECT_TRUE(has(out, "ports=i8042 KBD port@isa0060/serio0 i8042 AUX port@isa0060/serio1 \n")) << out;
	// Translation kept, both sides enabled with their interrupts.
	EXPECT_TRUE(has(out, "ctr=43\n")) << out;
	EXPECT_TRUE(has(out, "got=i8042 KBD port:1e i8042 AUX port:08 i8042 KBD port:9e i8042 KBD port:55/p "
			     "i8042 AUX port:56/t i8042 KBD port:57/t/p \n"))
		<< out;
	EXPECT_TRUE(has(out, "kbd=1 aux=1 port -1\n")) << out;
	EXPECT_TRUE(has(out, "serio: i8042 KBD port at 0x60,0x64 irq 1\n")) << out;
	EXPECT_TRUE(has(out, "serio: i8042 AUX port at 0x60,0x64 irq 12\n")) << out;
	EXPECT_FALSE(has(out, "multiplexing")) << out;
}

TEST(I8042, MultiplexerFoundAndItsBytesRouted)
{
	controller c;
	c.mux_version = 0x12;
	std::string out = in_child(c, {}, [] {
		std::string s = "ports=" + port_list() + "\n";
		queue(0x08, true, 2);
		interrupt(12);
		// An error byte names its port by the status bits.
		queue(0xfd, true, 3, true);
		interrupt(12);
		queue(0xff, true, 1, true);
		interrupt(12);
		// Any other byte flagged as an error soon after a good one is taken
		// as coming from that one's port.
		queue(0x08, true, 1);
		interrupt(12);
		queue(0x42, true, 3, true);
		interrupt(12);
		queue(0x1e, false);
		interrupt(1);
		s += "got=" + delivered + "\n";
		for (serio *p : ports)
			if (!strcmp(p->name, "i8042 AUX1 port"))
				p->write(p, 0xf2);
		s += "aux=";
		for (auto &a : chip.aux_data)
			s += std::to_string(a.first) + ":" + std::to_string(a.second) + " ";
		s += "\n";
		return s;
	});
	EXPECT_TRUE(has(out, "init=0\n")) << out;
	EXPECT_TRUE(has(out, "i8042: Detected active multiplexing controller, rev 1.2.\n")) << out;
	EXPECT_TRUE(has(out, "ports=i8042 KBD port@isa0060/serio0 i8042 AUX0 port@isa0060/serio1 "
			     "i8042 AUX1 port@isa0060/serio2 i8042 AUX2 port@isa0060/serio3 "
			     "i8042 AUX3 port@isa0060/serio4 \n"))
		<< out;
	EXPECT_TRUE(has(out, "got=i8042 AUX2 port:08 i8042 AUX3 port:fe/t i8042 AUX1 port:fe/p i8042 AUX1 port:08 "
			     "i8042 AUX1 port:42 i8042 KBD port:1e \n"))
		<< out;
	EXPECT_TRUE(has(out, "aux=1:242 \n")) << out;
}

TEST(I8042, MultiplexerRefused)
{
	static const struct {
		const char *what;
		unsigned char version;
		bool nomux;
	} cases[] = {
		{"version 0xac is a plain controller's answer", 0xac, false},
		{"nomux", 0x11, true},
		{"no multiplexer", 0, false},
	};
	for (const auto &k : cases) {
		controller c;
		c.mux_version = k.version;
		options o;
		o.nomux = k.nomux;
		std::string out = in_child(c, o, [] { return "ports=" + port_list() + "\n"; });
		EXPECT_TRUE(has(out, "ports=i8042 KBD port@isa0060/serio0 i8042 AUX port@isa0060/serio1 \n")) << k.what << out;
		EXPECT_FALSE(has(out, "multiplexing")) << k.what << out;
	}
}

TEST(I8042, SuspendHandsBackAndResumeRebuilds)
{
	controller c;
	c.mux_version = 0x11;
	c.ctr = 0x47;
	std::string out = in_child(c, {}, [] {
		const dev_pm_ops *pm = bound_driver->driver.pm;
		std::string s;
		if (!pm || !pm->suspend || !pm->resume || pm->poweroff != pm->suspend || pm->restore != pm->resume)
			return std::string("no pm ops\n");
		chip.commands.clear();
		chip.loop.clear();
		s += "suspend=" + std::to_string(pm->suspend(nullptr));
		char buf[64];
		snprintf(buf, sizeof(buf), " ctr=%02x mux=%d\n", chip.ctr, chip.mux_on);
		s += buf;
		// The firmware scribbled on it while we slept.
		chip.ctr = 0x00;
		chip.commands.clear();
		chip.ctr_writes.clear();
		s += "resume=" + std::to_string(pm->resume(nullptr));
		snprintf(buf, sizeof(buf), " ctr=%02x mux=%d cmds=", chip.ctr, chip.mux_on);
		s += buf;
		for (unsigned v : chip.commands)
			if (v >= 0x90 && v <= 0xa8) {
				snprintf(buf, sizeof(buf), "%02x ", v);
				s += buf;
			}
		// Rebuilt with both sides held off before any is enabled.
		snprintf(buf, sizeof(buf), "\nfirst write=%02x\n", chip.ctr_writes.empty() ? 0 : chip.ctr_writes[0]);
		s += buf;
		return s;
	});
	EXPECT_TRUE(has(out, "first write=74\n")) << out;
	// Both sides off, multiplexer off, the firmware's CTR back.
	EXPECT_TRUE(has(out, "suspend=0 ctr=47 mux=0\n")) << out;
	// The four multiplexed ports, then the auxiliary side and the keyboard.
	EXPECT_TRUE(has(out, "resume=0 ctr=47 mux=1 cmds=90 a8 91 a8 92 a8 93 a8 \n")) << out;
}

TEST(I8042, ControllerFaults)
{
	{
		controller c;
		c.present = false;
		std::string out = in_child(c, {}, [] { return "ports=" + std::to_string(ports.size()) + "\n"; });
		EXPECT_TRUE(has(out, "init=-19\nports=0\n")) << out;
		EXPECT_TRUE(has(out, "i8042: No controller found.\n")) << out;
	}
	{
		controller c;
		c.selftest = 0x00;
		options o;
		o.reset = true;
		std::string out = in_child(c, o, [] { return "ports=" + std::to_string(ports.size()) + "\n"; });
		EXPECT_TRUE(has(out, "init=0\nports=2\n")) << out;
		size_t fails = 0;
		for (size_t p = 0; (p = out.find("i8042: i8042 controller selftest failed. (0x0 != 0x55)\n", p)) != std::string::npos; p++)
			fails++;
		EXPECT_EQ(fails, 6u) << out;
		EXPECT_TRUE(has(out, "i8042: giving up on controller selftest, continuing anyway...\n")) << out;
	}
	{
		controller c;
		c.mux_version = 0x11;
		options o;
		o.noloop = true;
		std::string out = in_child(c, o, [] {
			std::string s = "ports=" + port_list() + "\nloops=" + std::to_string(chip.loop.size()) + "\n";
			return s;
		});
		// No loopback goes out, so no multiplexer either; the port is taken
		// without the interrupt test.
		EXPECT_TRUE(has(out, "ports=i8042 KBD port@isa0060/serio0 i8042 AUX port@isa0060/serio1 \nloops=0\n")) << out;
	}
}

TEST(I8042, NotimeoutDropsOnlyTheTimeoutFlag)
{
	controller c;
	options o;
	o.notimeout = true;
	std::string out = in_child(c, o, [] {
		chip.out.push_back({0x57, false, 0, false, true, true});
		interrupt(1);
		return "got=" + delivered + "\n";
	});
	EXPECT_TRUE(has(out, "got=i8042 KBD port:57/p \n")) << out;
}

TEST(I8042, PanicBlinkSwallowsTheKeyboardsAnswers)
{
	controller c;
	std::string out = in_child(c, {}, [] {
		std::string s;
		if (!panic_blink)
			return std::string("no hook\n");
		chip.kbd_data.clear();
		s += "early=" + std::to_string(panic_blink(100)) + " kbd=" + std::to_string(chip.kbd_data.size()) + "\n";
		(void)panic_blink(500);
		s += "sent=";
		for (unsigned char b : chip.kbd_data)
			s += std::to_string(b) + " ";
		// The mouse's acknowledge is its own.
		queue(0xfa, true);
		interrupt(12);
		for (int i = 0; i < 3; i++) {
			queue(0xfa, false);
			interrupt(1);
		}
		s += "\ngot=" + delivered + "\n";
		chip.kbd_data.clear();
		(void)panic_blink(1000);
		s += "second=";
		for (unsigned char b : chip.kbd_data)
			s += std::to_string(b) + " ";
		s += "\n";
		return s;
	});
	EXPECT_TRUE(has(out, "early=0 kbd=0\n")) << out;
	EXPECT_TRUE(has(out, "sent=237 5 \n")) << out;
	// Two acknowledges swallowed, the third reaches the keyboard.
	EXPECT_TRUE(has(out, "got=i8042 AUX port:fa i8042 KBD port:fa \n")) << out;
	EXPECT_TRUE(has(out, "second=237 0 \n")) << out;
}

}  // namespace
