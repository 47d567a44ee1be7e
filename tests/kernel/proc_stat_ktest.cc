// The processor times of /proc/stat, read through the file calls.
#include "vorix/cpumask.h"
#include "vorix/fcntl.h"
#include "vorix/fs.h"
#include "vorix/fs_struct.h"
#include "vorix/kernel_stat.h"
#include "vorix/ktest.h"
#include "vorix/mount.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/time.h"
#include "ktest_files.h"

namespace {

bool root_ready() { return current->fs && current->fs->root.dentry; }

// The tenth field of a cpu line, the guest time.
unsigned long long guest_of(const char *line)
{
	const char *p = line;
	for (int f = 0; f < 9 && p; f++) {
		p = strchr(p, ' ');
		while (p && *p == ' ')
			p++;
	}
	return p ? simple_strtoull(p, nullptr, 10) : ~0ULL;
}

} // namespace

// The times are in user ticks as the task times are: a large guest count
// shows the jiffy's true length, not a tenth of the count.
KTEST(proc_stat_times_in_user_ticks)
{
	if (!root_ready())
		KTEST_SKIP("no root file system");
	kernel_uaccess_scope ds;
	const u64 extra = 100000000; // jiffies; a tenth would be 10000000 ticks
	kstat_cpu(0).cpustat.guest += extra;
	u64 total = 0;
	for (unsigned i = 0; i < NR_CPUS; i++)
		if (cpu_possible(i))
			total += kstat_cpu(i).cpustat.guest;
	u64 own = kstat_cpu(0).cpustat.guest;
	KEXPECT(sys_mkdir("/ktq", 0755) == 0);
	KEXPECT(do_mount((char *)"proc", (char *)"/ktq", (char *)"proc", 0, nullptr) == 0);
	static char buf[16384];
	long n = -1, fd = sys_open("/ktq/stat", O_RDONLY, 0);
	if (fd >= 0) {
		n = sys_read((unsigned)fd, buf, sizeof(buf) - 1);
		(void)sys_close((unsigned)fd);
	}
	kstat_cpu(0).cpustat.guest -= extra;
	buf[n > 0 ? n : 0] = 0;
	const char *cpu0 = strstr(buf, "\ncpu0 ");
	KEXPECT(n > 0 && !strncmp(buf, "cpu  ", 5) && cpu0);
	KEXPECT(guest_of(buf) == jiffies_64_to_clock_t(total));
	KEXPECT(cpu0 && guest_of(cpu0 + 1) == jiffies_64_to_clock_t(own));
	KEXPECT(jiffies_64_to_clock_t(extra) != extra / 10);
	KEXPECT(sys_umount((char *)"/ktq", 0) == 0);
	KEXPECT(sys_rmdir("/ktq") == 0);
}
