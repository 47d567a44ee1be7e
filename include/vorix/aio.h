#pragma once
// The I/O control block the file read and write paths are driven by. A
// synchronous caller builds one on its stack (init_sync_kiocb).
#include "asm/current.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/types.h"
#include "vorix/uio.h"

struct file;
struct kioctx;
struct task_struct;
struct eventfd_ctx;

// ki_key of a synchronous request.
#define KIOCB_SYNC_KEY (~0U)
// ki_flags bits.
#define KIF_LOCKED 0
#define KIF_KICKED 1
#define KIF_CANCELLED 2

struct kiocb {
	list_head ki_run_list;
	unsigned long ki_flags;
	int ki_users;
	unsigned ki_key;
	file *ki_filp;
	kioctx *ki_ctx;
	// Handed a reference of its own, which it drops with aio_put_req.
	int (*ki_cancel)(kiocb *, struct io_event *);
	ssize_t (*ki_retry)(kiocb *);
	void (*ki_dtor)(kiocb *);
	union {
		void *user;
		task_struct *tsk;
	} ki_obj;
	u64 ki_user_data;
	loff_t ki_pos;
	void *private_;
	unsigned short ki_opcode;
	size_t ki_nbytes;
	char *ki_buf;
	size_t ki_left;
	iovec ki_inline_vec;
	iovec *ki_iovec;
	unsigned long ki_nr_segs;
	unsigned long ki_cur_seg;
	list_head ki_list;
	eventfd_ctx *ki_eventfd;
};

static inline bool is_sync_kiocb(const kiocb *iocb) { return iocb->ki_key == KIOCB_SYNC_KEY; }

// Results of asynchronous methods: completed later by aio_complete, or
// to be run again when kicked.
#define EIOCBQUEUED 529
#define EIOCBRETRY 530

struct iocb;
struct io_event;
struct timespec;
struct mm_struct;

__BEGIN_C
struct task_struct *get_current(void);
// Completes an asynchronous request (any context); 1 when it was freed.
int aio_complete(kiocb *iocb, long res, long res2);
int aio_put_req(kiocb *iocb);
void kick_iocb(kiocb *iocb);
// Tears down the contexts of an address space that is going away.
void exit_aio(mm_struct *mm);
extern unsigned long aio_nr, aio_max_nr;

[[nodiscard]] long sys_io_setup(unsigned nr_events, unsigned long *ctxp);
[[nodiscard]] long sys_io_destroy(unsigned long ctx);
[[nodiscard]] long sys_io_submit(unsigned long ctx_id, long nr, iocb **iocbpp);
[[nodiscard]] long sys_io_cancel(unsigned long ctx_id, iocb *user_iocb, io_event *result);
[[nodiscard]] long sys_io_getevents(unsigned long ctx_id, long min_nr, long nr, io_event *events, timespec *timeout);
// Waits for a queued synchronous request; its result.
ssize_t wait_on_sync_kiocb(kiocb *iocb);
__END_C

// Only what a synchronous request is read for: the methods, kick_iocb,
// aio_complete and wait_on_sync_kiocb take the sync branch by ki_key and
// never touch the lists or the context's fields.
static inline void init_sync_kiocb(kiocb *x, file *filp)
{
	x->ki_flags = 0;
	x->ki_users = 1;
	x->ki_key = KIOCB_SYNC_KEY;
	x->ki_filp = filp;
	x->ki_ctx = nullptr;
	x->ki_obj.tsk = get_current();
	x->ki_user_data = 0;
	x->ki_pos = 0;
	x->ki_nbytes = 0;
	x->ki_left = 0;
}
