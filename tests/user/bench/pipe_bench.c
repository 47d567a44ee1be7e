// Pipe and file-read benchmarks: a one-byte ping-pong round trip between
// two processes over two pipes; pipe throughput as instructions per 4 KiB
// written by one process and read by another; a 16 KiB read of a cached
// file against a memcpy of the same size in the guest.
#include <string.h>
#include "bench.h"

#define O_RDWR 02
#define O_CREAT 0100
#define O_TRUNC 01000

#define PINGS 2000
#define CHUNK 4096
#define CHUNKS 4000
#define FILE_SIZE (16 * 1024)
#define READS 2000

// buf is the source for the pipe writes, the file and the memcpy; dst receives both the preads and
// the memcpy, so those two costs compare like with like.
static BENCH_PAGE_ALIGNED char buf[FILE_SIZE], dst[FILE_SIZE];

static int do_pipe(int fds[2])
{
	return vt_syscall1(__NR_pipe, fds) == 0 ? 0 : -1;
}

// Takes a success flag, not an exit code: 1 exits with status 0, and 0 with status 1.
static void child_exit(int ok)
{
	for (;;)
		(void)vt_syscall1(__NR_exit_group, ok ? 0 : 1);
}

static void ping_pong(void)
{
	int to[2], from[2];
	if (do_pipe(to) || do_pipe(from)) {
		bench_fail("pipe_ping_pong", "pipe failed");
		return;
	}
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		char c;
		// Must match the parent's two loops together, 125 warm-up and 2000 timed rounds, or one
		// side would wait for a byte that is not sent.
		for (int i = 0; i < PINGS + PINGS / 16; i++)
			if (xfer(__NR_read, to[0], &c, 1) || xfer(__NR_write, from[1], &c, 1))
				child_exit(0);
		child_exit(1);
	}
	char c = 'x';
	int bad = pid < 0;
	for (int i = 0; !bad && i < PINGS / 16; i++)
		bad = xfer(__NR_write, to[1], &c, 1) || xfer(__NR_read, from[0], &c, 1);
	unsigned long t0 = bench_tsc();
	for (int i = 0; !bad && i < PINGS; i++)
		bad = xfer(__NR_write, to[1], &c, 1) || xfer(__NR_read, from[0], &c, 1);
	unsigned long t = bench_tsc() - t0;
	bad |= pid > 0 && reap(pid);
	for (int i = 0; i < 2; i++) {
		vt_syscall1(__NR_close, to[i]);
		vt_syscall1(__NR_close, from[i]);
	}
	if (bad)
		bench_fail("pipe_ping_pong", "a transfer or the child failed");
	else
		bench_report("pipe_ping_pong", t, 0, PINGS);
}

// The reader acknowledges the last chunk on a second pipe, so the figure
// covers every byte having arrived.
static void throughput(void)
{
	int data[2], ack[2];
	if (do_pipe(data) || do_pipe(ack)) {
		bench_fail("pipe_throughput_4k", "pipe failed");
		return;
	}
	// 4250 chunks of 4096 bytes, 17,408,000 in all, warm-up included.
	long total = (long)CHUNK * (CHUNKS + CHUNKS / 16);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		static BENCH_PAGE_ALIGNED char in[CHUNK];
		// While the child held its own copy of the write end, a read could not report end of file
		// if the parent went away.
		vt_syscall1(__NR_close, data[1]);
		int acked = 0;
		for (long got = 0; got < total;) {
			long n = vt_syscall3(__NR_read, data[0], in, CHUNK);
			if (n <= 0)
				child_exit(0);
			// Progress is counted in bytes, as a pipe read may return less than a full chunk.
			got += n;
			// After the warm-up part, tell the writer to start its clock.
			if (!acked && got >= (long)CHUNK * (CHUNKS / 16)) {
				// Sent once, when 250 chunks or 1,024,000 bytes have arrived.
				acked = 1;
				if (xfer(__NR_write, ack[1], in, 1))
					child_exit(0);
			}
		}
		child_exit(!xfer(__NR_write, ack[1], in, 1));
	}
	int bad = pid < 0;
	char c;
	for (int i = 0; !bad && i < CHUNKS / 16; i++)
		bad = xfer(__NR_write, data[1], buf, CHUNK);
	// Waits until the warm-up data has been drained, so the timed part does not begin with a full
	// pipe.
	bad = bad || xfer(__NR_read, ack[0], &c, 1);
	unsigned long t0 = bench_tsc();
	for (int i = 0; !bad && i < CHUNKS; i++)
		bad = xfer(__NR_write, data[1], buf, CHUNK);
	// The second acknowledgement is inside the timed span; without it, data still in the pipe
	// would count as delivered.
	bad = bad || xfer(__NR_read, ack[0], &c, 1);
	unsigned long t = bench_tsc() - t0;
	bad |= pid > 0 && reap(pid);
	for (int i = 0; i < 2; i++) {
		vt_syscall1(__NR_close, data[i]);
		vt_syscall1(__NR_close, ack[i]);
	}
	if (bad)
		bench_fail("pipe_throughput_4k", "a transfer or the child failed");
	else
		bench_report("pipe_throughput_4k", t, 0, CHUNKS);
}

static unsigned long memcpy_cost(void)
{
	unsigned long t0 = bench_tsc();
	for (int i = 0; i < READS; i++) {
		memcpy(dst, buf, FILE_SIZE);
		// Tells the compiler that dst is used, so the repeated copies are not optimized away.
		__asm__ volatile("" ::"r"(dst) : "memory");
	}
	return bench_tsc() - t0;
}

// Reads from offset 0 each time, so no seek is needed. A short or failed read gives 0, which
// file_read takes as failure.
static unsigned long read_cost(int fd)
{
	unsigned long t0 = bench_tsc();
	for (int i = 0; i < READS; i++)
		if (vt_syscall4(__NR_pread64, fd, dst, FILE_SIZE, 0) != FILE_SIZE)
			return 0;
	return bench_tsc() - t0;
}

static void file_read(void)
{
	int fd = (int)vt_syscall3(__NR_open, "/bench-file", O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0 || xfer(__NR_write, fd, buf, FILE_SIZE)) {
		bench_fail("file_read_16k", "could not write the file");
		return;
	}
	(void)read_cost(fd);
	// The run before this one is discarded; it warms the caches, as does the first memcpy_cost
	// below.
	unsigned long r = read_cost(fd);
	(void)memcpy_cost();
	unsigned long m = memcpy_cost();
	vt_syscall1(__NR_close, fd);
	vt_syscall1(__NR_unlink, "/bench-file");
	if (!r) {
		bench_fail("file_read_16k", "pread failed");
		return;
	}
	// The copy is reported beside the read, not subtracted from it.
	bench_report("file_read_16k", r, 0, READS);
	bench_report("memcpy_16k", m, 0, READS);
}

int main(int argc, char **argv, char **envp)
{
	// Writing every byte also maps the pages of buf before anything is timed.
	for (int i = 0; i < FILE_SIZE; i++)
		buf[i] = (char)i;
	ping_pong();
	throughput();
	file_read();
	bench_done();
}
