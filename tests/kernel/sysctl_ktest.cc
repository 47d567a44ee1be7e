// The binary sysctl call's walk, and the syspage entries read and written
// from two processors at once: a reader sees only settled values and its
// own address, never another caller's or a value caught half-converted.
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"
#include "asm/thread_info.h"
#include "ktest_threads.h"

extern "C" sysctl_table root_table[];

namespace {
sysctl_table *entry(const char *dir, const char *name)
{
	for (sysctl_table *d = root_table; d->name; d++) {
		if (strcmp(d->name, dir))
			continue;
		for (sysctl_table *t = d->child; t->number || t->name; t++)
			if (t->name && !strcmp(t->name, name))
				return t;
	}
	return nullptr;
}

// One text read or write of an entry through its handler; the text read,
// NUL-terminated, in out.
int text_call(sysctl_table *t, int write, const char *in, char *out, size_t size)
{
	char buf[64] = {};
	size_t len = write ? strlen(in) : sizeof(buf) - 1;
	loff_t pos = 0;
	if (write)
		memcpy(buf, in, len);
	int r = t->handler(t, write, buf, &len, &pos);
	if (!write && out) {
		size_t n = len < size - 1 ? len : size - 1;
		memcpy(out, buf, n);
		out[n] = 0;
	}
	return r;
}

void on_cpu_one(void)
{
	cpumask_t one{};
	cpumask_set_cpu(1, &one);
	(void)set_cpus_allowed_ptr(current, &one);
}

struct race {
	sysctl_table *t;
	volatile bool stop;
	volatile bool started;
	int wrong;
};

// The helper runs on the other processor before the caller goes on.
bool helper_running(race *r)
{
	for (int i = 0; i < 10000 && !r->started; i++)
		ktest_yield();
	return r->started;
}

void keep_writing_log_level(void *arg)
{
	race *r = (race *)arg;
	on_cpu_one();
	r->started = true;
	for (int i = 0; i < 200000 && !r->stop; i++)
		if (text_call(r->t, 1, "50331648", nullptr, 0))
			r->wrong++;
}

void read_uaddr_as_ia32(void *arg)
{
	race *r = (race *)arg;
	on_cpu_one();
	set_tsk_thread_flag(current, THR_IA32);
	r->started = true;
	char out[32];
	for (int i = 0; i < 200000 && !r->stop; i++)
		if (text_call(r->t, 0, nullptr, out, sizeof(out)) || strcmp(out, "0\t12648447\n"))
			r->wrong++;
	clear_tsk_thread_flag(current, THR_IA32);
}
} // namespace

// A text write parses the big-endian value and reverses it: another
// processor reading meanwhile sees the old or the new value, not the
// written text's number.
KTEST_THREADED(sysctl_syspage_log_level_reader_sees_only_settled_values)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	if (!syspage_kaddr)
		KTEST_SKIP("no syspage");
	static race r;
	r = {entry("vm", "syspage_log_level"), false, false, 0};
	KEXPECT(r.t != nullptr);
	if (!r.t)
		return;
	KEXPECT(text_call(r.t, 1, "50331648", nullptr, 0) == 0);
	ktest_thread *w = ktest_thread_start(keep_writing_log_level, &r);
	KEXPECT(w != nullptr);
	KEXPECT(!w || helper_running(&r));
	int raw = 0;
	char out[32];
	for (int i = 0; w && i < 100000; i++) {
		KEXPECT(text_call(r.t, 0, nullptr, out, sizeof(out)) == 0);
		if (strcmp(out, "3\n"))
			raw++;
		if (((volatile u8 *)syspage_kaddr)[5] != 3)
			raw++;
	}
	r.stop = true;
	if (w)
		KEXPECT(ktest_thread_join(w));
	KEXPECT(raw == 0);
	KEXPECT(r.wrong == 0);
	KEXPECT(text_call(r.t, 1, "0", nullptr, 0) == 0);
}

// Each reader of "syspage_uaddr" is shown its own mapping address, even
// while a reader of the other kind reads at the same time.
KTEST_THREADED(sysctl_syspage_uaddr_each_reader_sees_its_own_address)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	static race r;
	r = {entry("vm", "syspage_uaddr"), false, false, 0};
	KEXPECT(r.t != nullptr);
	if (!r.t)
		return;
	ktest_thread *w = ktest_thread_start(read_uaddr_as_ia32, &r);
	KEXPECT(w != nullptr);
	KEXPECT(!w || helper_running(&r));
	int wrong = 0;
	char out[32];
	for (int i = 0; w && i < 100000; i++)
		if (text_call(r.t, 0, nullptr, out, sizeof(out)) || strcmp(out, "-8454144\t13697023\n"))
			wrong++;
	r.stop = true;
	if (w)
		KEXPECT(ktest_thread_join(w));
	KEXPECT(wrong == 0);
	KEXPECT(r.wrong == 0);
}

// The binary call's walk: a directory needs search permission (-EPERM
// without it), a path that stops at a directory or names nothing is
// -ENOTDIR, and an entry of a table registered later under an existing
// directory is found after the kernel's own tables give -ENOTDIR.
KTEST(sysctl_binary_call_walks_directories_and_headers)
{
	static int value = 41;
	static sysctl_table leaves[] = {
		{.number = 1, .name = "ktest_leaf", .data = &value, .maxlen = sizeof(int), .mode = 0644,
		 .handler = proc_dointvec},
		{},
	};
	static sysctl_table dirs[] = {
		{.number = 9701, .name = "ktest_open", .mode = 0555, .child = leaves},
		{.number = 9702, .name = "ktest_shut", .mode = 0444, .child = leaves},
		{},
	};
	static const sysctl_path path[] = {{.name = "kernel", .number = 1}, {}};
	sysctl_table_header *h = register_sysctl_paths(path, dirs);
	KEXPECT(h != nullptr);
	if (!h)
		return;
	int got = 0;
	size_t len = sizeof(got);
	int open_leaf[3] = {1, 9701, 1}, shut_leaf[3] = {1, 9702, 1}, nothing[3] = {1, 9703, 1};
	KEXPECT(do_sysctl(open_leaf, 3, &got, &len, nullptr, 0) == 0);
	KEXPECT(got == 41 && len == sizeof(got));
	KEXPECT(do_sysctl(shut_leaf, 3, &got, &len, nullptr, 0) == -EPERM);
	KEXPECT(do_sysctl(open_leaf, 2, &got, &len, nullptr, 0) == -ENOTDIR);
	KEXPECT(do_sysctl(nothing, 3, &got, &len, nullptr, 0) == -ENOTDIR);
	int v = 7;
	KEXPECT(do_sysctl(open_leaf, 3, nullptr, nullptr, &v, sizeof(v)) == 0);
	KEXPECT(value == 7);
	unregister_sysctl_table(h);
	KEXPECT(do_sysctl(open_leaf, 3, &got, &len, nullptr, 0) == -ENOTDIR);
}
