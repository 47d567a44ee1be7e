// Sequential files. The buffer holds the output of whole records: a record
// that does not fit doubles the buffer and is produced again, and output
// produced but not yet read is kept, so small reads see the same stream as
// one large read. m->lock serialises reads and seeks of one open file.
#include "vorix/seq_file.h"
#include "vorix/bitmap.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/stdarg.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "fs/vfs/internal.h"

extern "C" {

// Uses the private_data a caller has already set, or allocates one. A caller's own block must
// begin with a seq_file, and that part is cleared here, so private_ can be filled in only after
// this returns.
int seq_open(file *file, const seq_operations *op)
{
	seq_file *p = (seq_file *)file->private_data;
	if (!p) {
		p = (seq_file *)kmalloc(sizeof(*p), GFP_KERNEL);
		if (!p)
			return -ENOMEM;
		file->private_data = p;
	}
	memset(p, 0, sizeof(*p));
	mutex_init(&p->lock);
	p->op = op;
	file->f_version = 0;
	// Positioned writes make no sense on a generated stream.
	file_mode_unshared(file) &= ~FMODE_PWRITE;
	return 0;
}

} // extern "C"

// Rebuilds the buffered state for a byte offset by running the iterator
// from the first record.
static int traverse(seq_file *m, loff_t offset) __requires(m->lock)
{
	// pos is the stream offset where the buffered record begins. With records of 100 bytes and
	// offset 250, two are dropped, pos reaches 200, and the third stays with from 50, count 50 and
	// index 2.
	loff_t pos = 0, index;
	int error = 0;
	void *p;

	m->version = 0;
	index = 0;
	m->count = m->from = 0;
	if (!offset) {
		m->index = index;
		return 0;
	}
	if (!m->buf) {
		m->buf = (char *)kmalloc(m->size = PAGE_SIZE, GFP_KERNEL);
		if (!m->buf)
			return -ENOMEM;
	}
	p = m->op->start(m, &index);
	while (p) {
		error = PTR_ERR(p);
		if (IS_ERR(p))
			break;
		error = m->op->show(m, p);
		if (error < 0)
			break;
		// A positive result from show skips the record: what it wrote is thrown away and adds
		// nothing to pos.
		if (unlikely(error)) {
			error = 0;
			m->count = 0;
		}
		if (m->count == m->size)
			goto Eoverflow;
		if (pos + (loff_t)m->count > offset) {
			m->from = offset - pos;
			m->count -= m->from;
			m->index = index;
			break;
		}
		pos += m->count;
		m->count = 0;
		if (pos == offset) {
			index++;
			m->index = index;
			break;
		}
		p = m->op->next(m, p, &index);
	}
	// p may be null or an error pointer here, so a stop method has to accept both.
	m->op->stop(m, p);
	m->index = index;
	return error;

Eoverflow:
	m->op->stop(m, p);
	kfree(m->buf);
	// On -EAGAIN the caller runs traverse again from the first record, now with the doubled
	// buffer.
	m->buf = (char *)kmalloc(m->size <<= 1, GFP_KERNEL);
	return !m->buf ? -ENOMEM : -EAGAIN;
}

extern "C" {

ssize_t seq_read(file *file, char *buf, size_t size, loff_t *ppos)
{
	seq_file *m = (seq_file *)file->private_data;
	size_t copied = 0;
	loff_t pos;
	size_t n;
	void *p;
	int err = 0;

	if (!m || !m->op)
		return -EFAULT;
	mutex_lock(&m->lock);

	// read_pos is the offset the buffered state belongs to. When a positioned read asks for
	// another one, the state is rebuilt before anything is copied.
	if (unlikely(*ppos != m->read_pos)) {
		m->read_pos = *ppos;
		while ((err = traverse(m, *ppos)) == -EAGAIN)
			;
		if (err) {
			m->read_pos = 0;
			m->version = 0;
			m->index = 0;
			m->count = 0;
			goto Done;
		}
	}

	m->version = file->f_version;
	if (!m->buf) {
		m->buf = (char *)kmalloc(m->size = PAGE_SIZE, GFP_KERNEL);
		if (!m->buf)
			goto Enomem;
	}
	// Bytes left from an earlier read go out first. index still names the last buffered record, so
	// it advances only once they are used up.
	if (m->count) {
		n = min(m->count, size);
		err = copy_to_user(buf, m->buf + m->from, n) ? -EFAULT : 0;
		if (err)
			goto Efault;
		m->count -= n;
		m->from += n;
		size -= n;
		buf += n;
		copied += n;
		if (!m->count)
			m->index++;
		if (!size)
			goto Done;
	}
	m->from = 0;
	pos = m->index;
	p = m->op->start(m, &pos);
	// Looks for the first record with output, growing the buffer until it fits whole. When the
	// records run out, PTR_ERR of null leaves err at 0, which reads as end of file.
	while (1) {
		err = PTR_ERR(p);
		if (!p || IS_ERR(p))
			break;
		err = m->op->show(m, p);
		if (err < 0)
			break;
		if (unlikely(err))
			m->count = 0;
		if (unlikely(!m->count)) {
			p = m->op->next(m, p, &pos);
			m->index = pos;
			continue;
		}
		if (m->count < m->size)
			goto Fill;
		m->op->stop(m, p);
		kfree(m->buf);
		// Nothing is buffered any more, also when the larger buffer
		// cannot be had: the next read must not hand out a fresh one.
		m->count = 0;
		m->buf = (char *)kmalloc(m->size <<= 1, GFP_KERNEL);
		if (!m->buf)
			goto Enomem;
		m->version = 0;
		pos = m->index;
		p = m->op->start(m, &pos);
	}
	// Drops what a failing show may have written, so that the next read does not take it for
	// leftover output.
	m->op->stop(m, p);
	m->count = 0;
	goto Done;
Fill:
	// Adds whole records until the request is covered. pos moves only past a record that was kept
	// or skipped, so an early end leaves it on the last one dealt with.
	while (m->count < size) {
		size_t offs = m->count;
		loff_t next = pos;
		p = m->op->next(m, p, &next);
		if (!p || IS_ERR(p)) {
			// The copy below overwrites this error: records already buffered are delivered first,
			// and the next read starts after them.
			err = PTR_ERR(p);
			break;
		}
		err = m->op->show(m, p);
		if (m->count == m->size || err) {
			m->count = offs;
			if (likely(err <= 0))
				break;
		}
		pos = next;
	}
	m->op->stop(m, p);
	// The buffer holds the records up to pos: a read after a faulted copy
	// hands them out and goes on after them.
	m->index = pos;
	n = min(m->count, size);
	err = copy_to_user(buf, m->buf, n) ? -EFAULT : 0;
	if (err)
		goto Efault;
	copied += n;
	m->count -= n;
	// With 30-byte records and a 50-byte request, two records are buffered; from becomes 50, count
	// 10, and index stays on the second until a later read empties it.
	if (m->count)
		m->from = n;
	else
		pos++;
	m->index = pos;
Done:
	// An error is returned only when nothing was copied; otherwise the byte count is returned and
	// both positions advance by it.
	if (!copied)
		copied = err;
	else {
		*ppos += copied;
		m->read_pos += copied;
	}
	file->f_version = m->version;
	mutex_unlock(&m->lock);
	return copied;
Enomem:
	err = -ENOMEM;
	goto Done;
Efault:
	err = -EFAULT;
	goto Done;
}

// Takes origin 0 (absolute) and 1 (relative to f_pos); another origin or a negative target gives
// -EINVAL. An offset past the end is accepted, since traverse returns 0 when the records run out.
loff_t seq_lseek(file *file, loff_t offset, int origin)
{
	seq_file *m = (seq_file *)file->private_data;
	loff_t retval = -EINVAL;

	mutex_guard g(&m->lock);
	m->version = file->f_version;
	switch (origin) {
	case 1:
		offset += file->f_pos;
		[[fallthrough]];
	case 0:
		if (offset < 0)
			break;
		retval = offset;
		if (offset != m->read_pos) {
			while ((retval = traverse(m, offset)) == -EAGAIN)
				;
			if (retval) {
				file->f_pos = 0;
				m->read_pos = 0;
				m->version = 0;
				m->index = 0;
				m->count = 0;
			} else {
				m->read_pos = offset;
				retval = file->f_pos = offset;
			}
		} else {
			// The buffered state is already there, but a positioned
			// read may have left the file position elsewhere.
			file->f_pos = offset;
		}
	}
	file->f_version = m->version;
	return retval;
}

int seq_release(inode *, file *file)
{
	seq_file *m = (seq_file *)file->private_data;
	kfree(m->buf);
	kfree(m);
	return 0;
}

int seq_escape(seq_file *m, const char *s, const char *esc)
{
	char *end = m->buf + m->size;
	char *p;
	char c;

	for (p = m->buf + m->count; (c = *s) != '\0' && p < end; s++) {
		if (!strchr(esc, c)) {
			*p++ = c;
			continue;
		}
		// An escape takes four bytes, so p + 3 must still lie inside the buffer. A newline, octal
		// 12, becomes a backslash and 012.
		if (p + 3 < end) {
			*p++ = '\\';
			*p++ = '0' + ((c & 0300) >> 6);
			*p++ = '0' + ((c & 070) >> 3);
			*p++ = '0' + (c & 07);
			continue;
		}
		m->count = m->size;
		return -1;
	}
	m->count = p - m->buf;
	// A full buffer is an overflow: the record is produced again larger.
	return m->count == m->size ? -1 : 0;
}

int seq_printf(seq_file *m, const char *f, ...)
{
	va_list args;
	if (m->count < m->size) {
		va_start(args, f);
		int len = vsnprintf(m->buf + m->count, m->size - m->count, f, args);
		va_end(args);
		// vsnprintf returns the length the whole text needs, even when it was cut. With 10 bytes
		// free, 9 characters and the terminating zero fit; 10 characters are an overflow.
		if (m->count + len < m->size) {
			m->count += len;
			return 0;
		}
	}
	m->count = m->size;
	return -1;
}

// Works in place: the zero-terminated source at p lies further on in the buffer that s writes to.
// Returns the end of the output, which gets no terminating zero, or null when escapes would
// overrun unread input.
char *mangle_path(char *s, char *p, const char *esc)
{
	while (s <= p) {
		char c = *p++;
		if (!c) {
			return s;
		} else if (!strchr(esc, c)) {
			*s++ = c;
		} else if (s + 4 > p) {
			// p is already past the character just read, whose byte may be reused. An escape fits
			// if s is at least 3 bytes before that character.
			break;
		} else {
			*s++ = '\\';
			*s++ = '0' + ((c & 0300) >> 6);
			*s++ = '0' + ((c & 070) >> 3);
			*s++ = '0' + (c & 07);
		}
	}
	return nullptr;
}

// Escapes a name built at the buffer tail (p; an error when there was no room)
// and keeps it, or marks the buffer full so the record is retried larger.
static int seq_commit_mangled(seq_file *m, char *buf, char *p, const char *esc)
{
	int res = -1;
	if (!IS_ERR(p)) {
		char *end = mangle_path(buf, p, esc);
		if (end)
			res = (int)(end - buf);
	}
	if (res < 0)
		m->count = m->size;
	else
		m->count += res;
	return res;
}

// Returns the number of bytes added or -1, whereas seq_path_root returns 0 on success.
int seq_path(seq_file *m, path *path, const char *esc)
{
	size_t size = m->size - m->count;

	BUG_ON(m->count > m->size);
	char *buf = m->buf + m->count;
	return seq_commit_mangled(m, buf, size ? d_path(path, buf, (int)size) : ERR_PTR(-ENAMETOOLONG), esc);
}

int seq_path_root(seq_file *m, path *path, struct path *root, const char *esc)
{
	char *buf = m->buf + m->count;
	size_t size = m->size - m->count;
	int res = -ENAMETOOLONG;

	BUG_ON(m->count > m->size);
	if (size) {
		spin_lock(&dcache_lock);
		char *p = __d_path(path, root, buf, (int)size);
		spin_unlock(&dcache_lock);
		res = PTR_ERR(p);
		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);
			if (end)
				res = (int)(end - buf);
			else
				res = -ENAMETOOLONG;
		}
	}
	if (res >= 0) {
		m->count += res;
		return 0;
	}
	m->count = m->size;
	return res;
}

int seq_dentry(seq_file *m, dentry *dentry, const char *esc)
{
	char *buf = m->buf + m->count;
	size_t size = m->size - m->count;

	BUG_ON(m->count > m->size);
	return seq_commit_mangled(m, buf, size ? dentry_path(dentry, buf, (int)size) : ERR_PTR(-ENAMETOOLONG), esc);
}

// The printers stop at the end of the space and say how much they wrote:
// text reaching the last byte may have been cut, so it counts as overflow.
int seq_bitmap(seq_file *m, const unsigned long *bits, unsigned int nr_bits)
{
	if (m->count < m->size) {
		int len = bitmap_scnprintf(m->buf + m->count, (unsigned)(m->size - m->count), bits, nr_bits);
		// With 10 bytes free, a text of 9 characters and a longer one that was cut both report 9,
		// so the extra 1 sends both to a retry.
		if (m->count + len + 1 < m->size) {
			m->count += len;
			return 0;
		}
	}
	m->count = m->size;
	return -1;
}

int seq_bitmap_list(seq_file *m, const unsigned long *bits, unsigned int nr_bits)
{
	if (m->count < m->size) {
		int len = bitmap_scnlistprintf(m->buf + m->count, (unsigned)(m->size - m->count), bits, nr_bits);
		if (m->count + len + 1 < m->size) {
			m->count += len;
			return 0;
		}
	}
	m->count = m->size;
	return -1;
}

static void *single_start(seq_file *, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }

static void *single_next(seq_file *, void *, loff_t *pos)
{
	++*pos;
	return nullptr;
}

static void single_stop(seq_file *, void *) {}

// The operations table is allocated for each open, so the file has to be closed with
// single_release; seq_release alone would leak it.
int single_open(file *file, int (*show)(seq_file *, void *), void *data)
{
	seq_operations *op = (seq_operations *)kmalloc(sizeof(*op), GFP_KERNEL);
	int res = -ENOMEM;
	if (op) {
		op->start = single_start;
		op->next = single_next;
		op->stop = single_stop;
		op->show = show;
		res = seq_open(file, op);
		if (!res)
			((seq_file *)file->private_data)->private_ = data;
		else
			kfree(op);
	}
	return res;
}

int single_release(inode *inode, file *file)
{
	// op has to be read before seq_release frees the seq_file holding it.
	const seq_operations *op = ((seq_file *)file->private_data)->op;
	int res = seq_release(inode, file);
	kfree(op);
	return res;
}

// Pairs with __seq_open_private: private_ must be a block that kfree accepts.
int seq_release_private(inode *inode, file *file)
{
	seq_file *seq = (seq_file *)file->private_data;
	kfree(seq->private_);
	seq->private_ = nullptr;
	return seq_release(inode, file);
}

void *__seq_open_private(file *f, const seq_operations *ops, int psize)
{
	void *priv = kzalloc(psize, GFP_KERNEL);
	if (!priv)
		return nullptr;
	if (seq_open(f, ops)) {
		kfree(priv);
		return nullptr;
	}
	((seq_file *)f->private_data)->private_ = priv;
	return priv;
}

int seq_open_private(file *filp, const seq_operations *ops, int psize)
{
	return __seq_open_private(filp, ops, psize) ? 0 : -ENOMEM;
}

// Filling the last byte returns 0 but leaves count equal to size, which the readers treat as
// overflow.
int seq_putc(seq_file *m, char c)
{
	if (m->count < m->size) {
		m->buf[m->count++] = c;
		return 0;
	}
	return -1;
}

int seq_puts(seq_file *m, const char *s)
{
	size_t len = strlen(s);
	if (m->count + len < m->size) {
		memcpy(m->buf + m->count, s, len);
		m->count += len;
		return 0;
	}
	m->count = m->size;
	return -1;
}

int seq_write(seq_file *seq, const void *data, size_t len)
{
	if (seq->count + len < seq->size) {
		memcpy(seq->buf + seq->count, data, len);
		seq->count += len;
		return 0;
	}
	seq->count = seq->size;
	return -1;
}

// pos counts entries from 0, without the head: 2 gives the third entry, and a pos past the last
// gives null.
list_head *seq_list_start(list_head *head, loff_t pos)
{
	list_head *lh;
	list_for_each(lh, head)
		if (pos-- == 0)
			return lh;
	return nullptr;
}

list_head *seq_list_start_head(list_head *head, loff_t pos)
{
	if (!pos)
		return head;
	return seq_list_start(head, pos - 1);
}

list_head *seq_list_next(void *v, list_head *head, loff_t *ppos)
{
	list_head *lh = ((list_head *)v)->next;
	++*ppos;
	return lh == head ? nullptr : lh;
}

// Positions are entry addresses, so the list must be in ascending address order. If the entry at a
// position has been removed, the next higher one is found.
list_head *seq_sorted_list_start(list_head *head, loff_t *ppos)
{
	list_head *lh;
	list_for_each(lh, head)
		if ((unsigned long)lh >= (unsigned long)*ppos) {
			*ppos = (unsigned long)lh;
			return lh;
		}
	return nullptr;
}

list_head *seq_sorted_list_start_head(list_head *head, loff_t *ppos)
{
	list_head *lh;
	if (!*ppos) {
		*ppos = (unsigned long)head;
		return head;
	}
	list_for_each(lh, head)
		if ((unsigned long)lh >= (unsigned long)*ppos) {
			*ppos = (unsigned long)lh->prev;
			return lh->prev;
		}
	return nullptr;
}

list_head *seq_sorted_list_next(void *p, list_head *head, loff_t *ppos)
{
	list_head *lh = ((list_head *)p)->next;
	// The end position has all bits set, above any entry's address, so seq_sorted_list_start
	// returns null for it.
	if (!lh || lh == head) {
		*ppos = ~0ULL >> 1 | (1ULL << 63);
		return nullptr;
	}
	*ppos = (unsigned long)lh;
	return lh;
}

} // extern "C"
