#pragma once
// Flags of splice, tee and vmsplice (user visible; C and C++).
#define SPLICE_F_MOVE 0x01	/* move pages if possible: a hint only */
#define SPLICE_F_NONBLOCK 0x02	/* do not block on pipe I/O */
#define SPLICE_F_MORE 0x04	/* more data follows (socket sends) */
#define SPLICE_F_GIFT 0x08	/* vmsplice: the pages are given away */

#if defined(__cplusplus) && defined(__KERNEL__)
// The kernel side: pages handed to a pipe and the state of draining one
// into an actor (fs/blockio/splice.cc).
#include "vorix/types.h"

struct page;
struct file;
struct pipe_inode_info;
struct pipe_buffer;
struct pipe_buf_operations;

struct partial_page {
	unsigned int offset;
	unsigned int len;
	unsigned long private_;
};

struct splice_pipe_desc {
	page **pages;
	partial_page *partial;
	int nr_pages;
	unsigned int flags;
	const pipe_buf_operations *ops;
	void (*spd_release)(splice_pipe_desc *, unsigned int);
};

struct splice_desc {
	unsigned int len, total_len;
	unsigned int flags;
	union {
		void *userptr;
		file *filp;
		void *data;
	} u;
	loff_t pos;
	size_t num_spliced;
	bool need_wakeup;
};

// Bytes consumed from the buffer (> 0), 0 to stop, -ENODATA to stop
// quietly, or an error.
typedef int(splice_actor)(pipe_inode_info *, pipe_buffer *, splice_desc *);
// Takes what one read left in the internal pipe: bytes taken or an error.
typedef int(splice_direct_actor)(pipe_inode_info *, splice_desc *);

extern "C" {
void spd_release_page(splice_pipe_desc *spd, unsigned int i);
[[nodiscard]] ssize_t splice_to_pipe(pipe_inode_info *pipe, splice_pipe_desc *spd);
int splice_from_pipe_feed(pipe_inode_info *pipe, splice_desc *sd, splice_actor *actor);
[[nodiscard]] int splice_from_pipe_next(pipe_inode_info *pipe, splice_desc *sd);
[[nodiscard]] ssize_t __splice_from_pipe(pipe_inode_info *pipe, splice_desc *sd, splice_actor *actor);
[[nodiscard]] ssize_t splice_from_pipe(pipe_inode_info *pipe, file *out, loff_t *ppos, size_t len, unsigned int flags,
			 splice_actor *actor);
[[nodiscard]] ssize_t generic_file_splice_read(file *in, loff_t *ppos, pipe_inode_info *pipe, size_t len, unsigned int flags);
[[nodiscard]] ssize_t generic_file_splice_write(pipe_inode_info *pipe, file *out, loff_t *ppos, size_t len, unsigned int flags);
[[nodiscard]] ssize_t generic_splice_sendpage(pipe_inode_info *pipe, file *out, loff_t *ppos, size_t len, unsigned int flags);
[[nodiscard]] ssize_t splice_direct_to_actor(file *in, splice_desc *sd, splice_direct_actor *actor);
}
#endif
