// Packet loggers: per family a list of registered loggers, one of them
// bound; nf_log_packet hands a packet and a prefix to the bound one.
#include "vorix/netfilter.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fs.h"
#include "vorix/module.h"
#include "vorix/mutex.h"
#include "vorix/proc_fs.h"
#include "vorix/rcupdate.h"
#include "vorix/seq_file.h"
#include "vorix/stdarg.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"
#include "vorix/printk.h"

extern "C" {

// Keeps a list of registered packet loggers per family and one slot per family for the bound
// logger. Lists and slots change under nf_log_mutex, while nf_log_packet reads a slot under RCU.
// Slots are stored with release and loaded there with acquire, and unregistering waits for
// readers, so a logger can leave while packets flow. netfilter_log_init sets up the list heads, so
// it has to run before a logger registers.
extern proc_dir_entry *proc_net_netfilter;
static const nf_logger *nf_loggers[NFPROTO_NUMPROTO];
static list_head nf_loggers_l[NFPROTO_NUMPROTO];
static DEFINE_MUTEX(nf_log_mutex);

// A logger from its link in the list of family pf.
static const nf_logger *logger_of(const list_head *link, int pf)
{
	// The links form an array inside nf_logger: for pf 2, link - 2 is list[0], and taking off the
	// offset of list gives the logger. The pf must be the family whose list the link was found in.
	return (const nf_logger *)((const char *)(link - pf) - __builtin_offsetof(nf_logger, list));
}

// The first logger of the family whose name, in any case, begins the text.
const nf_logger *__find_logger(int pf, const char *str_logger)
{
	// The walk takes no lock itself; the caller holds nf_log_mutex.
	for (list_head *i = nf_loggers_l[pf].next; i != &nf_loggers_l[pf]; i = i->next) {
		const nf_logger *log = logger_of(i, pf);
		if (!strnicmp(str_logger, log->name, strlen(log->name)))
			return log;
	}
	return nullptr;
}

int nf_log_register(u8 pf, nf_logger *logger)
{
	if (pf >= NFPROTO_NUMPROTO)
		return -EINVAL;
	// Self-linked links let nf_log_unregister tell the families joined from the others. A logger
	// still on a list must not come here again, as this would cut its links.
	for (int i = 0; i < NFPROTO_NUMPROTO; i++)
		INIT_LIST_HEAD(&logger->list[i]);
	mutex_lock(&nf_log_mutex);
	// NFPROTO_UNSPEC joins each family's list without being bound. A single family also binds the
	// logger if its slot is empty, so the first one logs at once.
	if (pf == NFPROTO_UNSPEC) {
		for (int i = 0; i < NFPROTO_NUMPROTO; i++)
			list_add_tail(&logger->list[i], &nf_loggers_l[i]);
	} else {
		list_add_tail(&logger->list[pf], &nf_loggers_l[pf]);
		if (!nf_loggers[pf])
			__atomic_store_n(&nf_loggers[pf], logger, __ATOMIC_RELEASE);
	}
	mutex_unlock(&nf_log_mutex);
	return 0;
}
EXPORT_SYMBOL(nf_log_register);

void nf_log_unregister(nf_logger *logger)
{
	mutex_lock(&nf_log_mutex);
	for (int i = 0; i < NFPROTO_NUMPROTO; i++) {
		if (nf_loggers[i] == logger)
			__atomic_store_n(&nf_loggers[i], nullptr, __ATOMIC_RELEASE);
		// A zeroed logger that was never registered has null links, which list_empty alone would
		// take for a filled list.
		if (logger->list[i].next && !list_empty(&logger->list[i]))
			list_del_init(&logger->list[i]);
	}
	mutex_unlock(&nf_log_mutex);
	// A packet may have loaded the pointer before it was cleared; after this wait no logfn call
	// through it is running.
	synchronize_rcu();
}
EXPORT_SYMBOL(nf_log_unregister);

int nf_log_bind_pf(u8 pf, const nf_logger *logger)
{
	if (pf >= NFPROTO_NUMPROTO)
		return -EINVAL;
	mutex_lock(&nf_log_mutex);
	if (__find_logger(pf, logger->name) == nullptr) {
		mutex_unlock(&nf_log_mutex);
		return -ENOENT;
	}
	__atomic_store_n(&nf_loggers[pf], logger, __ATOMIC_RELEASE);
	mutex_unlock(&nf_log_mutex);
	return 0;
}
EXPORT_SYMBOL(nf_log_bind_pf);

void nf_log_unbind_pf(u8 pf)
{
	if (pf >= NFPROTO_NUMPROTO)
		return;
	mutex_lock(&nf_log_mutex);
	// The logger stays registered, so there is no wait here: a packet under way may still reach it
	// after the return.
	__atomic_store_n(&nf_loggers[pf], nullptr, __ATOMIC_RELEASE);
	mutex_unlock(&nf_log_mutex);
}
EXPORT_SYMBOL(nf_log_unbind_pf);

void nf_log_packet(u8 pf, unsigned int hooknum, const sk_buff *skb, const net_device *in, const net_device *out,
		   const nf_loginfo *loginfo, const char *fmt, ...)
{
	if (pf >= NFPROTO_NUMPROTO)
		return;
	rcu_read_lock();
	const nf_logger *logger = __atomic_load_n(&nf_loggers[pf], __ATOMIC_ACQUIRE);
	if (logger) {
		// The text is formatted only when a logger is bound, and is cut to 127 characters.
		char prefix[128];
		va_list args;
		va_start(args, fmt);
		vsnprintf(prefix, sizeof(prefix), fmt, args);
		va_end(args);
		logger->logfn(pf, hooknum, skb, in, out, loginfo, prefix);
	}
	rcu_read_unlock();
}
EXPORT_SYMBOL(nf_log_packet);

// The loggers' file: a line per family, read under nf_log_mutex from
// the walk's start step to its stop step.
static void *seq_start(seq_file *, loff_t *pos) __acquires(nf_log_mutex)
{
	// Locked before the end check, because seq_file runs the stop step even after a null start.
	mutex_lock(&nf_log_mutex);
	if (*pos >= NFPROTO_NUMPROTO)
		return nullptr;
	return &nf_loggers[*pos];
}

static void *seq_next(seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	if (*pos >= NFPROTO_NUMPROTO)
		return nullptr;
	return &nf_loggers[*pos];
}

static void seq_stop(seq_file *, void *) __releases(nf_log_mutex)
{
	mutex_unlock(&nf_log_mutex);
}

static int seq_show(seq_file *s, void *v)
{
	// v is the address of a slot, not a logger, so an unbound family still has a record:
	// &nf_loggers[2] gives 2.
	const int pf = (int)((const nf_logger **)v - nf_loggers);
	const nf_logger *bound = nf_loggers[pf];
	if (bound)
		seq_printf(s, "%2lld %s (", (long long)pf, bound->name);
	else
		seq_printf(s, "%2lld NONE (", (long long)pf);
	bool first = true;
	for (list_head *i = nf_loggers_l[pf].next; i != &nf_loggers_l[pf]; i = i->next) {
		const nf_logger *t = logger_of(i, pf);
		seq_printf(s, first ? "%s" : ",%s", t->name);
		first = false;
	}
	seq_printf(s, ")\n");
	return 0;
}

static constexpr seq_operations nflog_seq_ops = {
	.start = seq_start,
	.stop = seq_stop,
	.next = seq_next,
	.show = seq_show,
};

static int nf_log_open(inode *, file *file) { return seq_open(file, &nflog_seq_ops); }

static constexpr file_operations nflog_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = nf_log_open,
	.release = seq_release,
};

#define NFLOGGER_NAME_LEN 64
// Two digits and the terminator.
static char nf_log_sysctl_fnames[NFPROTO_NUMPROTO][3];
// The last entry stays zeroed and ends the table.
static sysctl_table nf_log_sysctl_table[NFPROTO_NUMPROTO + 1];

static int nf_log_proc_dostring(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	char buf[NFLOGGER_NAME_LEN] = {};
	int pf = (int)(long)table->extra1;
	// The registered entry has no data buffer, so proc_dostring gets a copy that points at buf.
	sysctl_table tmp = *table;
	tmp.data = buf;
	tmp.maxlen = sizeof(buf);
	if (write) {
		int r = proc_dostring(&tmp, write, buffer, lenp, ppos);
		if (r)
			return r;
		if (!strcmp(buf, "NONE")) {
			nf_log_unbind_pf((u8)pf);
			return 0;
		}
		// Lookup and store share one hold of the mutex, so the logger cannot unregister in
		// between. The unbind above takes the mutex itself and so comes before this.
		mutex_lock(&nf_log_mutex);
		const nf_logger *logger = __find_logger(pf, buf);
		if (!logger) {
			mutex_unlock(&nf_log_mutex);
			return -ENOENT;
		}
		__atomic_store_n(&nf_loggers[pf], logger, __ATOMIC_RELEASE);
		mutex_unlock(&nf_log_mutex);
		return 0;
	}
	mutex_lock(&nf_log_mutex);
	const nf_logger *logger = nf_loggers[pf];
	// Copied under the mutex, so the name is not read from a logger that has left.
	strlcpy(buf, logger ? logger->name : "NONE", sizeof(buf));
	mutex_unlock(&nf_log_mutex);
	return proc_dostring(&tmp, write, buffer, lenp, ppos);
}

static const sysctl_path nf_log_sysctl_path[] = {{"net"}, {"netfilter"}, {"nf_log"}, {}};

int netfilter_log_init(void)
{
	if (!proc_create("nf_log", 0444, proc_net_netfilter, &nflog_file_ops))
		return -1;
	for (int i = 0; i < NFPROTO_NUMPROTO; i++) {
		snprintf(nf_log_sysctl_fnames[i], 3, "%d", i);
		nf_log_sysctl_table[i] = (sysctl_table){
			.name = nf_log_sysctl_fnames[i],
			.maxlen = NFLOGGER_NAME_LEN,
			.mode = 0644,
			.handler = nf_log_proc_dostring,
			.extra1 = (void *)(long)i,
		};
		INIT_LIST_HEAD(&nf_loggers_l[i]);
	}
	if (!register_sysctl_paths(nf_log_sysctl_path, nf_log_sysctl_table))
		return -ENOMEM;
	return 0;
}

} // extern "C"
