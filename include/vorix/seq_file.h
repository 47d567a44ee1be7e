#pragma once
// Sequential files: text files produced record by record by an iterator,
// buffered so that reads of any size see one consistent stream.
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/types.h"

struct dentry;
struct file;
struct inode;
struct path;
struct seq_operations;

struct seq_file {
	// buf, size, count and version are the lock holder's too, but the
	// show and iterator callbacks fill them with no contract to name it.
	char *buf;
	size_t size;
	size_t from __guarded_by(lock);
	size_t count;
	loff_t index __guarded_by(lock);
	loff_t read_pos __guarded_by(lock);
	u64 version;
	struct mutex lock;
	const seq_operations *op;
	void *private_;
};

struct seq_operations {
	void *(*start)(seq_file *m, loff_t *pos);
	void (*stop)(seq_file *m, void *v);
	void *(*next)(seq_file *m, void *v, loff_t *pos);
	int (*show)(seq_file *m, void *v);
};

#define SEQ_SKIP 1
#define SEQ_START_TOKEN ((void *)1)

__BEGIN_C
[[nodiscard]] int seq_open(file *file, const seq_operations *op);
[[nodiscard]] int seq_open_private(file *file, const seq_operations *op, int psize);
void *__seq_open_private(file *file, const seq_operations *op, int psize);
[[nodiscard]] int single_open(file *file, int (*show)(seq_file *m, void *v), void *data);
[[nodiscard]] ssize_t seq_read(file *file, char *buf, size_t size, loff_t *ppos);
loff_t seq_lseek(file *file, loff_t offset, int origin);
int seq_release(inode *inode, file *file);
int seq_release_private(inode *inode, file *file);
int single_release(inode *inode, file *file);

int seq_printf(seq_file *m, const char *fmt, ...) __printf(2, 3);
int seq_puts(seq_file *m, const char *s);
int seq_putc(seq_file *m, char c);
int seq_write(seq_file *m, const void *data, size_t len);
int seq_escape(seq_file *m, const char *s, const char *esc);
[[nodiscard]] int seq_path(seq_file *m, path *path, const char *esc);
[[nodiscard]] int seq_path_root(seq_file *m, path *path, struct path *root, const char *esc);
[[nodiscard]] int seq_dentry(seq_file *m, dentry *dentry, const char *esc);
int seq_bitmap(seq_file *m, const unsigned long *bits, unsigned int nr_bits);
int seq_bitmap_list(seq_file *m, const unsigned long *bits, unsigned int nr_bits);
char *mangle_path(char *s, char *p, const char *esc);

list_head *seq_list_start(list_head *head, loff_t pos);
list_head *seq_list_start_head(list_head *head, loff_t pos);
list_head *seq_list_next(void *v, list_head *head, loff_t *ppos);
list_head *seq_sorted_list_start(list_head *head, loff_t *ppos);
list_head *seq_sorted_list_start_head(list_head *head, loff_t *ppos);
list_head *seq_sorted_list_next(void *p, list_head *head, loff_t *ppos);
__END_C

// For dumps that go to a seq file when there is one and to the kernel log
// otherwise (a SysRq dump has no file); the user includes vorix/printk.h.
#define SEQ_printf(m, ...)                          \
	do {                                        \
		if (m)                              \
			seq_printf(m, __VA_ARGS__); \
		else                                \
			printk(__VA_ARGS__);        \
	} while (0)
