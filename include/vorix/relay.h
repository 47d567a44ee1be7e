#pragma once
// Relay channels: per-processor buffers of equal sub-buffers that a client
// fills without locks and user space reads, maps or is told about.
#include "vorix/compiler.h"
#include "vorix/kref.h"
#include "vorix/list.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/types.h"
#include "vorix/wait.h"

#define RELAYFS_CHANNEL_VERSION 7
#define RELAY_MAX_CPUS 8

struct dentry;
struct file;
struct page;
struct relay_channel;

struct relay_buffer {
	void *start;
	void *cur_subbuf;
	size_t offset;	/* subbuf_size + 1: writing stopped, the buffer is full */
	size_t produced;
	size_t consumed;
	relay_channel *chan;
	wait_queue_head_t read_wait;
	timer_list timer;
	struct dentry *dentry;
	struct kref kref;
	page **page_array;
	unsigned int page_count;
	unsigned int finalized;	/* the channel was closed */
	size_t *padding;
	size_t prev_padding;
	size_t bytes_consumed;	/* read_offset: bytes read from the read sub-buffer */
	size_t early_bytes;
	unsigned int cpu;
};

struct relay_callbacks {
	int (*subbuf_start)(relay_buffer *buf, void *subbuf, void *prev_subbuf, size_t prev_padding);
	void (*buf_mapped)(relay_buffer *buf, file *filp);
	void (*buf_unmapped)(relay_buffer *buf, file *filp);
	dentry *(*create_buf_file)(const char *filename, dentry *parent, int mode, relay_buffer *buf,
				   int *is_global);
	int (*remove_buf_file)(dentry *dentry);
};

struct relay_channel {
	size_t subbuf_size;
	size_t n_subbufs;
	size_t alloc_size;
	relay_callbacks *cb;
	struct kref kref;
	void *private_data;
	size_t last_toobig;
	relay_buffer *buf[RELAY_MAX_CPUS];
	int is_global;
	list_head list;
	dentry *parent;
	int has_base_filename;
	char base_filename[256];
};

struct file_operations;

__BEGIN_C
extern const file_operations relay_file_operations;
relay_channel *relay_open(const char *base_filename, dentry *parent, size_t subbuf_size, size_t n_subbufs,
			  relay_callbacks *cb, void *private_data);
void relay_close(relay_channel *chan);
void relay_flush(relay_channel *chan);
void relay_reset(relay_channel *chan);
size_t relay_switch_subbuf(relay_buffer *buf, size_t length);
void relay_subbufs_consumed(relay_channel *chan, unsigned int cpu, size_t consumed);
int relay_buf_full(relay_buffer *buf);
__END_C

// The writer's contract: append at cur_subbuf + offset when it fits, else
// switch first. The caller keeps the processor (interrupts or preemption off).
static inline void __relay_write_buf(relay_buffer *buf, const void *data, size_t length)
{
	if (unlikely(buf->offset + length > buf->chan->subbuf_size))
		length = relay_switch_subbuf(buf, length);
	if (length) {
		memcpy((char *)buf->cur_subbuf + buf->offset, data, length);
		buf->offset += length;
	}
}
