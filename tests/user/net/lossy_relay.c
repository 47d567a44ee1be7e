// A lossy wire between two TAP devices: lossy_relay [options] <tap-a> <tap-b>
// makes both taps (no packet-information header), brings them up, writes
// "relay: ready" and then relays every frame from one to the other. IPv4
// frames meet a seeded schedule, the same for the same seed and the same
// frame sequence; other frames (ARP) pass untouched, so that resolution
// does not stall a run. Rates are in parts per thousand of IPv4 frames:
//   -s seed  -d drop  -u duplicate  -r reorder (held back behind the next
//   frame)  -l delay (held for -t milliseconds)  -b burst (the frame and
//   the next -n frames of that direction are lost)
// The run ends when the file named by -q appears; the counts then go to
// standard output, one "relay: <what> <a-to-b> <b-to-a>" line each, then
// "relay: done". The taps are not persistent: they go when the relay ends.
#include "vorix/if_tun.h"
#include "vorix/poll_abi.h"
#include "vorix/time_abi.h"
#include "vt.h"
#include "vt_frames.h"

#define O_RDWR 2
#define O_NONBLOCK 04000
#define SIOCGIFFLAGS 0x8913
#define SIOCSIFFLAGS 0x8914
#define IFF_UP 0x1
#define EAGAIN 11

#define FRAME_MAX 2048
#define HELD_MAX 64

struct held {
	unsigned long due_ms;
	int len;
	unsigned char data[FRAME_MAX];
};

// One direction of the wire: its own random stream, so each direction's
// schedule depends only on its own frames.
struct wire {
	long in, out;
	unsigned long rng;
	int burst_left;
	// A frame held back to be sent after the next one.
	int reorder_len;
	unsigned long reorder_due;
	unsigned char reorder[FRAME_MAX];
	struct held delayed[HELD_MAX];
	unsigned long seen, ipv4, passed, dropped, burst_dropped, duplicated, reordered, delayed_n, write_errors;
};

static unsigned drop, dup, reorder, delay, burst, burst_len = 5, delay_ms = 30;
static struct wire w[2];

static unsigned long next_rand(struct wire *d)
{
	// xorshift64*: small, and the same on every run for one seed.
	d->rng ^= d->rng >> 12;
	d->rng ^= d->rng << 25;
	d->rng ^= d->rng >> 27;
	return (d->rng * 0x2545F4914F6CDD1DUL) >> 33;
}

static int chance(struct wire *d, unsigned per_mille) { return per_mille && next_rand(d) % 1000 < per_mille; }

static unsigned long now_ms(void)
{
	struct timespec ts = {0, 0};
	vt_syscall2(__NR_clock_gettime, 1 /* CLOCK_MONOTONIC */, (long)&ts);
	return (unsigned long)ts.tv_sec * 1000 + (unsigned long)ts.tv_nsec / 1000000;
}

static void put(struct wire *d, const unsigned char *f, int len)
{
	long n = vt_syscall3(__NR_write, d->out, (long)f, len);
	if (n == len)
		d->passed++;
	else
		d->write_errors++;
}

static long tap_make(const char *name)
{
	long fd = vt_syscall3(__NR_open, (long)"/dev/net/tun", O_RDWR | O_NONBLOCK, 0);
	if (fd < 0)
		return fd;
	struct tun_ifreq r;
	for (unsigned i = 0; i < sizeof(r); i++)
		((char *)&r)[i] = 0;
	for (int i = 0; name[i] && i < 15; i++)
		r.ifr_name[i] = name[i];
	r.ifr_flags = IFF_TAP | IFF_NO_PI;
	long err = vt_syscall3(__NR_ioctl, fd, TUNSETIFF, (long)&r);
	if (err)
		return err;
	long s = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	r.ifr_flags = IFF_UP;
	err = vt_syscall3(__NR_ioctl, s, SIOCSIFFLAGS, (long)&r);
	vt_syscall1(__NR_close, s);
	return err ? err : fd;
}

static void flush_due(struct wire *d, unsigned long now)
{
	for (int i = 0; i < HELD_MAX; i++)
		if (d->delayed[i].len && d->delayed[i].due_ms <= now) {
			put(d, d->delayed[i].data, d->delayed[i].len);
			d->delayed[i].len = 0;
		}
	// A held-back frame whose follower never came goes after a while.
	if (d->reorder_len && d->reorder_due <= now) {
		put(d, d->reorder, d->reorder_len);
		d->reorder_len = 0;
	}
}

static void copy(unsigned char *to, const unsigned char *from, int len)
{
	for (int i = 0; i < len; i++)
		to[i] = from[i];
}

static void relay(struct wire *d, const unsigned char *f, int len, unsigned long now)
{
	d->seen++;
	if (len < 14 || f[12] != 0x08 || f[13] != 0x00 || len > FRAME_MAX) {
		put(d, f, len);
		return;
	}
	d->ipv4++;
	// Draw every decision for every frame, so that changing one rate
	// leaves the others' schedule where it was.
	int lose = chance(d, drop), start_burst = chance(d, burst), twice = chance(d, dup);
	int hold = chance(d, reorder), late = chance(d, delay);
	if (d->burst_left > 0) {
		d->burst_left--;
		d->burst_dropped++;
		return;
	}
	if (start_burst) {
		d->burst_left = (int)burst_len;
		d->burst_dropped++;
		return;
	}
	if (lose) {
		d->dropped++;
		return;
	}
	if (late) {
		for (int i = 0; i < HELD_MAX; i++)
			if (!d->delayed[i].len) {
				d->delayed[i].len = len;
				d->delayed[i].due_ms = now + delay_ms;
				copy(d->delayed[i].data, f, len);
				d->delayed_n++;
				return;
			}
		// No room: it goes now.
	}
	if (hold && !d->reorder_len) {
		d->reorder_len = len;
		d->reorder_due = now + 100;
		copy(d->reorder, f, len);
		d->reordered++;
		return;
	}
	put(d, f, len);
	if (twice) {
		put(d, f, len);
		d->duplicated++;
	}
	if (d->reorder_len) {
		put(d, d->reorder, d->reorder_len);
		d->reorder_len = 0;
	}
}

static int exists(const char *path)
{
	char c;
	return vt_read_file(path, &c, 1) >= 0;
}

static void count(const char *what, unsigned long a, unsigned long b) { vt_printf("relay: %s %lu %lu\n", what, a, b); }

int main(int argc, char **argv)
{
	unsigned long seed = 1;
	const char *quit = "/tmp/relay.quit";
	int i = 1;
	for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
		unsigned long v = vt_dec(argv[i + 1]);
		switch (argv[i][1]) {
		case 's': seed = v; break;
		case 'd': drop = (unsigned)v; break;
		case 'u': dup = (unsigned)v; break;
		case 'r': reorder = (unsigned)v; break;
		case 'l': delay = (unsigned)v; break;
		case 't': delay_ms = (unsigned)v; break;
		case 'b': burst = (unsigned)v; break;
		case 'n': burst_len = (unsigned)v; break;
		case 'q': quit = argv[i + 1]; break;
		default: vt_printf("relay: unknown option %s\n", argv[i]); return 2;
		}
	}
	if (argc - i != 2) {
		vt_printf("relay: usage: lossy_relay [options] tap-a tap-b\n");
		return 2;
	}
	long a = tap_make(argv[i]), b = tap_make(argv[i + 1]);
	if (a < 0 || b < 0) {
		vt_printf("relay: cannot make the taps (%ld %ld)\n", a, b);
		return 1;
	}
	w[0].in = a;
	w[0].out = b;
	w[1].in = b;
	w[1].out = a;
	// Distinct non-zero streams for the two directions.
	w[0].rng = seed * 2 + 0x9E3779B97F4A7C15UL;
	w[1].rng = seed * 2 + 1 + 0x9E3779B97F4A7C15UL;
	vt_printf("relay: ready\n");

	static unsigned char frame[65536];
	while (!exists(quit)) {
		struct pollfd p[2] = {{(int)a, POLLIN, 0}, {(int)b, POLLIN, 0}};
		vt_syscall3(__NR_poll, (long)p, 2, 5);
		unsigned long now = now_ms();
		for (int k = 0; k < 2; k++) {
			flush_due(&w[k], now);
			for (int n = 0; n < 64; n++) {
				long len = vt_syscall3(__NR_read, w[k].in, (long)frame, sizeof(frame));
				if (len <= 0)
					break;
				relay(&w[k], frame, (int)len, now);
			}
		}
	}
	count("frames", w[0].seen, w[1].seen);
	count("ipv4", w[0].ipv4, w[1].ipv4);
	count("passed", w[0].passed, w[1].passed);
	count("dropped", w[0].dropped, w[1].dropped);
	count("burst-dropped", w[0].burst_dropped, w[1].burst_dropped);
	count("duplicated", w[0].duplicated, w[1].duplicated);
	count("reordered", w[0].reordered, w[1].reordered);
	count("delayed", w[0].delayed_n, w[1].delayed_n);
	count("write-errors", w[0].write_errors, w[1].write_errors);
	vt_printf("relay: done\n");
	return 0;
}
