#pragma once
// Sysctl: named kernel variables in a tree, read and set as text through
// /proc/sys and as binary values through the sysctl system call.
//
// Adding a table: a static array of sysctl_table entries ended by {} and
// register_sysctl_paths(path, table) (path {{"kernel"}, {}}) or
// register_sysctl_table(table) at the top. Directories merge with existing
// ones of the same name. Text handlers: proc_dointvec(_minmax) with
// extra1/extra2 pointing at int bounds, proc_dostring, proc_doulongvec_minmax,
// the jiffies forms. unregister_sysctl_table waits for running handlers.
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/types.h"

struct completion;
struct nsproxy;
struct file;

struct sysctl_table;
typedef int proc_handler(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
typedef int binary_handler(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval, size_t newlen);

struct sysctl_table {
	int number;		/* binary number; 0: none */
	const char *name;	/* name in /proc/sys; null: binary only */
	void *data;
	int maxlen;
	u16 mode;
	sysctl_table *child;
	sysctl_table *parent;
	proc_handler *handler;
	binary_handler *strategy;
	void *extra1;
	void *extra2;
};

struct sysctl_table_root;
struct sysctl_table_set {
	list_head list;
	sysctl_table_set *parent;
	int (*is_seen)(sysctl_table_set *set);
};

struct sysctl_table_root {
	list_head root_list;
	sysctl_table_set default_set;
	sysctl_table_set *(*lookup)(sysctl_table_root *root, nsproxy *namespaces);
	int (*permissions)(sysctl_table_root *root, nsproxy *namespaces, sysctl_table *table);
};

struct sysctl_table_header {
	sysctl_table *table;
	list_head entry_link;
	int used;	/* handlers running */
	int count;	/* holders */
	completion *unregistering;
	sysctl_table *registered_table;
	sysctl_table_root *root;
	sysctl_table_set *set;
	sysctl_table *attached_by;
	sysctl_table *attached_to;
	sysctl_table_header *parent;
};

struct sysctl_path {
	const char *name;
	int number;
};

// The sysctl(2) argument record.
struct __sysctl_args {
	int *name;
	int nlen;
	void *oldval;
	size_t *oldlenp;
	void *newval;
	size_t newlen;
	unsigned long __unused[4];
};
static_assert(sizeof(__sysctl_args) == 80);

__BEGIN_C
extern sysctl_table_root sysctl_table_root_default;
extern sysctl_table_header root_table_header;

sysctl_table_header *register_sysctl_table(sysctl_table *table);
sysctl_table_header *register_sysctl_paths(const sysctl_path *path, sysctl_table *table);
sysctl_table_header *__register_sysctl_paths(sysctl_table_root *root, nsproxy *namespaces,
					     const sysctl_path *path, sysctl_table *table);
void unregister_sysctl_table(sysctl_table_header *header);
void register_sysctl_root(sysctl_table_root *root);
void setup_sysctl_set(sysctl_table_set *p, sysctl_table_set *parent, int (*is_seen)(sysctl_table_set *));

sysctl_table_header *sysctl_head_next(sysctl_table_header *prev);
sysctl_table_header *__sysctl_head_next(nsproxy *namespaces, sysctl_table_header *prev);
void sysctl_head_finish(sysctl_table_header *prev);
sysctl_table_header *sysctl_head_grab(sysctl_table_header *head);
void sysctl_head_get(sysctl_table_header *head);
void sysctl_head_put(sysctl_table_header *head);
int sysctl_is_seen(sysctl_table_header *p);
[[nodiscard]] int sysctl_perm(sysctl_table_root *root, sysctl_table *table, int op);
[[nodiscard]] int do_sysctl(int *name, int nlen, void *oldval, size_t *oldlenp, void *newval, size_t newlen);
[[nodiscard]] long sys_sysctl(__sysctl_args *args);
int sysctl_init(void);

proc_handler proc_dostring, proc_dointvec, proc_dointvec_minmax, proc_dointvec_jiffies,
	proc_dointvec_userhz_jiffies, proc_dointvec_ms_jiffies, proc_doulongvec_minmax,
	proc_doulongvec_ms_jiffies_minmax, proc_do_cad_pid;
binary_handler sysctl_data, sysctl_string, sysctl_intvec, sysctl_jiffies, sysctl_ms_jiffies;
__END_C
