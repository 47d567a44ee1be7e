// A relay client left running for user space: "relaytest" holds two
// sub-buffers filled past capacity (the third record dropped), "relayseq"
// and "relaysplice" streams of numbered records (the latter with padding
// at each sub-buffer's end); tests/user/instrument/relay.c reads them
// through debugfs.
#include "vorix/debugfs.h"
#include "vorix/ktest.h"
#include "vorix/preempt.h"
#include "vorix/relay.h"
#include "vorix/sched.h"
#include "vorix/stat.h"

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
