#pragma once
// Pipes: a ring of 16 page-sized buffers between writers and readers,
// shared by anonymous pipes, FIFOs and splice.
#include "vorix/compiler.h"
#include "vorix/types.h"
#include "vorix/wait.h"

struct page;
struct inode;
struct file;
struct fasync_struct;

#define PIPE_BUFFERS 16
#define PIPE_BUF 4096
#define PIPE_SIZE 4096

#define PIPE_BUF_FLAG_LRU 0x01
#define PIPE_BUF_FLAG_ATOMIC 0x02
#define PIPE_BUF_FLAG_GIFT 0x04

struct pipe_inode_info;
struct pipe_buffer;

struct pipe_buf_operations {
	int can_merge;
	void *(*map)(struct pipe_inode_info *pipe, struct pipe_buffer *buf, int atomic);
	void (*unmap)(struct pipe_inode_info *pipe, struct pipe_buffer *buf, void *addr);
	int (*confirm)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
	void (*release)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
	int (*steal)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
	void (*get)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
};
typedef struct pipe_buf_operations pipe_buf_ops;

struct pipe_buffer {
	struct page *page;
	unsigned int offset, len;
	const struct pipe_buf_operations *ops;	/* null: empty slot */
	unsigned int flags;
	unsigned long private_;
};

// Counts and ring under the pipe lock (pipe_lock). They name no lock: an
// internal pipe has none, so the analysis cannot be told which is held.
struct pipe_inode_info {
	wait_queue_head_t wait;
	unsigned int nrbufs, curbuf;
	struct page *tmp_page;
	unsigned int readers;
	unsigned int writers;
	unsigned int waiting_writers;
	unsigned int r_counter;
	unsigned int w_counter;
	struct fasync_struct *fasync_readers;
	struct fasync_struct *fasync_writers;
	struct inode *inode;	/* its i_mutex is the pipe lock; none for internal pipes */
	struct pipe_buffer bufs[PIPE_BUFFERS];
};

// The source or sink of a ring transfer: copies n bytes between the
// caller's data and a kernel address; returns the bytes it could not copy.
struct pipe_copy {
	unsigned long (*copy)(struct pipe_copy *c, char *kaddr, unsigned long n);
};

__BEGIN_C
extern const struct pipe_buf_operations anon_pipe_buf_ops;

// Ring transfers without locking or sleeping (fs/vfs/pipe_ring.cc): the
// bytes moved, or a negative error when nothing was moved. *wake is set
// when the other side should be woken.
// may_merge: the first pass of a write may append to the last page.
[[nodiscard]] long pipe_ring_write(struct pipe_inode_info *pipe, struct pipe_copy *src, unsigned long total, int may_merge,
		     int *wake);
[[nodiscard]] long pipe_ring_read(struct pipe_inode_info *pipe, struct pipe_copy *dst, unsigned long total, int *wake);
unsigned long pipe_ring_bytes(const struct pipe_inode_info *pipe);
void pipe_ring_release_all(struct pipe_inode_info *pipe);

// Page services the ring uses (fs/vfs/pipe.cc).
struct page *pipe_page_alloc(void);
void *pipe_page_address(struct page *page);
void pipe_page_put(struct page *page);
int pipe_page_single_ref(struct page *page);

void *generic_pipe_buf_map(struct pipe_inode_info *pipe, struct pipe_buffer *buf, int atomic);
void generic_pipe_buf_unmap(struct pipe_inode_info *pipe, struct pipe_buffer *buf, void *addr);
int generic_pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void generic_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
int generic_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void generic_pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf);

struct pipe_inode_info *alloc_pipe_info(struct inode *inode);
void free_pipe_info(struct inode *inode);
void __free_pipe_info(struct pipe_inode_info *pipe);
void pipe_lock(struct pipe_inode_info *pipe);
void pipe_unlock(struct pipe_inode_info *pipe);
void pipe_double_lock(struct pipe_inode_info *p1, struct pipe_inode_info *p2);
void pipe_wait(struct pipe_inode_info *pipe);
struct file *create_write_pipe(int flags);
struct file *create_read_pipe(struct file *f, int flags);
void free_write_pipe(struct file *f);
[[nodiscard]] int do_pipe_flags(int *fd, int flags);
[[nodiscard]] long sys_pipe(int *fildes);
[[nodiscard]] long sys_pipe2(int *fildes, int flags);
__END_C
