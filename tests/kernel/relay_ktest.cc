// A relay client left running for user space: "relaytest" holds two
// sub-buffers filled past capacity (the third record dropped), "relayseq"
// and "relaysplice" streams of numbered records (the latter with padding
// at each sub-buffer's end); tests/user/instrument/relay.c reads them
// through debugfs.
#include "ktest_mm.h"
#include "vorix/debugfs.h"
#include "vorix/ktest.h"
#include "vorix/pipe_fs_i.h"
#include "vorix/preempt.h"
#include "vorix/splice.h"
#include "vorix/relay.h"
#include "vorix/sched.h"
#include "vorix/stat.h"
#include "vorix/uaccess.h"

namespace {
dentry *create_file(const char *name, dentry *parent, int mode, relay_buffer *buf, int *is_global)
{
	*is_global = 1;
	return debugfs_create_file(name, (umode_t)mode, parent, buf, &relay_file_operations);
}
int remove_file(dentry *d)
{
	debugfs_remove(d);
	return 0;
}
relay_callbacks full_cb = {.create_buf_file = create_file, .remove_buf_file = remove_file};
relay_callbacks seq_cb = {.create_buf_file = create_file, .remove_buf_file = remove_file};
relay_callbacks splice_cb = {.create_buf_file = create_file, .remove_buf_file = remove_file};

void write_numbered(relay_channel *chan)
{
	for (u32 i = 0; i < 400; i++) {
		u32 rec[4] = {i, ~i, i * 3, 0x5eed};
		preempt_disable();
		__relay_write_buf(chan->buf[0], rec, sizeof(rec));
		preempt_enable();
	}
	relay_flush(chan);
}
char record[3000];
}  // namespace

KTEST(relay_channels_for_user)
{
	relay_channel *bad = relay_open("relaybad", nullptr, 0, 4, nullptr, nullptr);
	KEXPECT(bad == nullptr);
	bad = relay_open("relaybad", nullptr, 1UL << 20, 1UL << 13, nullptr, nullptr);
	KEXPECT(bad == nullptr);

	relay_channel *full = relay_open("relaytest", nullptr, 4096, 2, &full_cb, nullptr);
	KEXPECT(full != nullptr);
	if (!full)
		return;
	relay_buffer *buf = full->buf[0];
	for (int r = 0; r < 3; r++) {
		for (unsigned i = 0; i < sizeof(record); i++)
			record[i] = (char)('a' + r);
		preempt_disable();
		__relay_write_buf(buf, record, sizeof(record));
		preempt_enable();
	}
	KEXPECT(buf->produced == 2);
	KEXPECT(buf->padding[0] == 1096 && buf->padding[1] == 1096);
	KEXPECT(relay_buf_full(buf) == 1);
	KEXPECT(buf->offset == 4096 + 1);

	relay_channel *seq = relay_open("relayseq", nullptr, 1024, 8, &seq_cb, nullptr);
	KEXPECT(seq != nullptr);
	if (!seq)
		return;
	write_numbered(seq);
	KEXPECT(seq->buf[0]->produced == 7);

	relay_channel *spl = relay_open("relaysplice", nullptr, 1000, 8, &splice_cb, nullptr);
	KEXPECT(spl != nullptr);
	if (spl)
		write_numbered(spl);
}

namespace {
int overwrite_start(relay_buffer *, void *, void *, size_t) { return 1; }
relay_callbacks lap_cb = {.subbuf_start = overwrite_start, .create_buf_file = create_file,
			  .remove_buf_file = remove_file};

void write_filled(relay_buffer *buf, char c, unsigned len)
{
	for (unsigned i = 0; i < len; i++)
		record[i] = c;
	preempt_disable();
	__relay_write_buf(buf, record, len);
	preempt_enable();
}
}  // namespace

// A writer in overwrite mode laps a reader that stopped in the middle of
// a sub-buffer, and leaves that sub-buffer shorter than the position: the
// next read, or splice, starts at the following sub-buffer and returns its
// data only.
KTEST_THREADED(relay_read_after_a_shorter_lap)
{
	mm_struct *mm = ktest_user_mm();
	KEXPECT(mm != nullptr);
	if (!mm)
		return;
	use_mm(mm);
	down_write(&mm->mmap_sem);
	unsigned long ubuf = do_mmap_pgoff(nullptr, 0, 16384, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	up_write(&mm->mmap_sem);
	KEXPECT(ubuf < TASK_SIZE_64);
	for (int spliced = 0; spliced < 2 && ubuf < TASK_SIZE_64; spliced++) {
		relay_channel *chan = relay_open("relaylap", nullptr, 4096, 2, &lap_cb, nullptr);
		KEXPECT(chan != nullptr);
		if (!chan)
			break;
		relay_buffer *buf = chan->buf[0];
		file f{};
		f.f_dentry = buf->dentry;
		f.f_mode = FMODE_READ;
		f.private_data = buf;
		loff_t pos = 0;

		write_filled(buf, 'a', 3000);
		KEXPECT(relay_file_operations.read(&f, (char *)ubuf, 3000, &pos) == 3000 && pos == 3000);
		// 'b' leaves sub-buffer 0; 'd' wraps onto it and 'e' closes it
		// with 2000 bytes of data, short of the reader's 3000.
		write_filled(buf, 'b', 2000);
		write_filled(buf, 'c', 2000);
		write_filled(buf, 'd', 2000);
		write_filled(buf, 'e', 3000);
		KEXPECT(buf->produced == 3 && buf->padding[0] == 2096);
		bool all_e = true;
		if (!spliced) {
			ssize_t n = relay_file_operations.read(&f, (char *)ubuf, 16384, &pos);
			KEXPECT(n == 3000);
			for (ssize_t i = 0; all_e && i < 3000; i += 500) {
				char c = 0;
				all_e = !copy_from_user(&c, (char *)ubuf + i, 1) && c == 'e';
			}
		} else {
			pipe_inode_info *pipe = alloc_pipe_info(nullptr);
			KEXPECT(pipe != nullptr);
			if (!pipe) {
				relay_close(chan);
				break;
			}
			pipe->readers = 1;
			ssize_t n = relay_file_operations.splice_read(&f, &pos, pipe, 4096, SPLICE_F_NONBLOCK);
			KEXPECT(n == 3000);
			pipe_buffer *pb = &pipe->bufs[pipe->curbuf];
			KEXPECT(pipe->nrbufs == 1 && pb->page == buf->page_array[1] && pb->offset == 0 && pb->len == 3000);
			all_e = pipe->nrbufs == 1 && ((char *)buf->start)[4096 + 2999] == 'e';
			__free_pipe_info(pipe);
		}
		KEXPECT(all_e);
		relay_close(chan);
	}
	unuse_mm(mm);
	mmput(mm);
}

namespace {
relay_callbacks wrap_cb = {.create_buf_file = create_file, .remove_buf_file = remove_file};

// Splices one sub-buffer and lets the pipe release it, as a reader that
// drains the pipe at once; the data length and its place in the buffer.
ssize_t splice_one(file *f, loff_t *pos, relay_buffer *buf, unsigned *page_idx, unsigned *offset)
{
	pipe_inode_info *pipe = alloc_pipe_info(nullptr);
	if (!pipe)
		return -ENOMEM;
	pipe->readers = 1;
	ssize_t n = relay_file_operations.splice_read(f, pos, pipe, 4096, SPLICE_F_NONBLOCK);
	*page_idx = ~0u;
	if (pipe->nrbufs == 1) {
		pipe_buffer *pb = &pipe->bufs[pipe->curbuf];
		for (unsigned i = 0; i < buf->page_count; i++)
			if (pb->page == buf->page_array[i])
				*page_idx = i;
		*offset = pb->offset;
	}
	__free_pipe_info(pipe);
	return n;
}
}  // namespace

// Sub-buffers that do not fill whole pages leave the mapped buffer longer
// than the data: a splice reader that has gone once round the sub-buffers
// comes back to the first one, not to the unused tail after the last.
KTEST(relay_splice_wraps_at_the_last_sub_buffer)
{
	relay_channel *chan = relay_open("relaywrap", nullptr, 1000, 2, &wrap_cb, nullptr);
	KEXPECT(chan != nullptr);
	if (!chan)
		return;
	relay_buffer *buf = chan->buf[0];
	file f{};
	f.f_dentry = buf->dentry;
	f.f_mode = FMODE_READ;
	f.private_data = buf;
	loff_t pos = 0;
	unsigned pg = 0, off = 0;

	write_filled(buf, 'a', 900);
	write_filled(buf, 'b', 900);
	KEXPECT(splice_one(&f, &pos, buf, &pg, &off) == 900 && pos == 1000 && pg == 0 && off == 0);
	write_filled(buf, 'c', 900);
	KEXPECT(splice_one(&f, &pos, buf, &pg, &off) == 900 && pos == 2000 && pg == 0 && off == 1000);
	KEXPECT(buf->consumed == 2);
	write_filled(buf, 'd', 900);
	KEXPECT(buf->produced == 3);
	ssize_t n = splice_one(&f, &pos, buf, &pg, &off);
	KEXPECT(n == 900);
	KEXPECT(pg == 0 && off == 0 && ((char *)buf->start)[0] == 'c');
	KEXPECT(pos % 2000 == 1000 && buf->consumed == 3);
	relay_close(chan);
}

// A channel opened without a base name has no files but writes, switches
// and counts consumption; a record longer than a sub-buffer is never
// written and is reported when the channel closes.
KTEST(relay_without_files_drops_a_record_too_big)
{
	relay_channel *chan = relay_open(nullptr, nullptr, 1000, 2, nullptr, nullptr);
	KEXPECT(chan != nullptr);
	if (!chan)
		return;
	relay_buffer *buf = chan->buf[0];
	KEXPECT(buf != nullptr && buf->dentry == nullptr);
	if (!buf) {
		relay_close(chan);
		return;
	}
	write_filled(buf, 'x', 1001);
	KEXPECT(buf->produced == 0 && buf->offset == 0 && chan->last_toobig == 1001);
	write_filled(buf, 'y', 600);
	write_filled(buf, 'z', 600);
	KEXPECT(buf->produced == 1 && buf->padding[0] == 400 && buf->offset == 600);
	KEXPECT(((char *)buf->start)[0] == 'y' && ((char *)buf->start)[1000] == 'z');
	relay_subbufs_consumed(chan, 0, 3);
	KEXPECT(buf->consumed == 0);
	relay_subbufs_consumed(chan, 0, 2);
	KEXPECT(buf->consumed == 1);
	relay_close(chan);
}
