// The newc archive unpacker: a state machine fed by plain archive bytes or
// by a decompressor's output windows.
#include "init/initramfs.h"

#include "vorix/decompress.h"
#include "vorix/gfp.h"
#include "vorix/list.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/stat.h"
#include "vorix/string.h"

namespace {

// Unpacks newc cpio archives, plain or compressed, into a file tree through a table of file
// operations. unpack_to_rootfs walks the outer buffer and gives plain pieces to write_buffer,
// while decompressed windows reach it through flush_buffer. write_buffer runs the handler for
// cur_state until one returns nonzero, so an entry may be split between windows at any byte. The
// parsed header, the window and the states are file-scope variables shared by the handlers, so one
// unpack must finish before another begins. The first error stays in message and ends the run.
constexpr unsigned long CPIO_PATH_MAX = 4096;
// Space a name of size n (NUL included) and its padding take after the
// 110-byte header.
constexpr unsigned long N_ALIGN(unsigned long len) { return ((len + 1) & ~3UL) + 2; }
constexpr unsigned long HEADER_SIZE = 110;

const initramfs_ops *fs;
const char *message;

void error(const char *x)
{
	if (!message)
		message = x;
}

char *dup_name(const char *s)
{
	size_t n = strlen(s) + 1;
	char *p = (char *)kmalloc(n, GFP_KERNEL);
	if (p)
		memcpy(p, s, n);
	return p;
}

// Hard links: only entries with a link count of 2 or more take part.
struct hash {
	u32 ino, minor, major;
	unsigned int mode;
	hash *next;
	char name[N_ALIGN(CPIO_PATH_MAX)];
};
hash *head[32];

unsigned hash_index(u32 major, u32 minor, u32 ino)
{
	unsigned long tmp = ino + minor + (major << 3);
	tmp += tmp >> 5;
	return tmp & 31;
}

// Returns the name under which this inode was first seen, or records this name and returns null.
// The returned pointer lies inside the table entry, so it is valid only until free_hash.
char *find_link(u32 major, u32 minor, u32 ino, unsigned int mode, const char *name)
{
	hash **p, *q;
	for (p = head + hash_index(major, minor, ino); *p; p = &(*p)->next) {
		if ((*p)->ino != ino || (*p)->minor != minor || (*p)->major != major)
			continue;
		if (((*p)->mode ^ mode) & S_IFMT)
			continue;
		return (*p)->name;
	}
	q = (hash *)kmalloc(sizeof(hash), GFP_KERNEL);
	if (!q)
		panic("can't allocate link hash entry");
	q->major = major;
	q->minor = minor;
	q->ino = ino;
	q->mode = mode;
	strlcpy(q->name, name, sizeof(q->name));
	q->next = nullptr;
	*p = q;
	return nullptr;
}

void free_hash(void)
{
	// bucket is a reference into head, so the table is left empty and usable for a following
	// archive, and a second call finds nothing to free.
	for (hash *&bucket : head) {
		while (bucket) {
			hash *q = bucket;
			bucket = q->next;
			kfree(q);
		}
	}
}

// Directory times are applied last, newest directory first, so that the
// entries made inside a directory do not change its recorded time.
struct dir_entry {
	list_head list;
	char *name;
	long mtime;
};
list_head dir_list = LIST_HEAD_INIT(dir_list);

void dir_add(const char *name, long mtime)
{
	dir_entry *de = (dir_entry *)kmalloc(sizeof(dir_entry), GFP_KERNEL);
	if (!de)
		panic("can't allocate dir_entry buffer");
	de->name = dup_name(name);
	if (!de->name)
		panic("can't allocate dir_entry buffer");
	de->mtime = mtime;
	list_add(&de->list, &dir_list);
}

void dir_utime(void)
{
	while (dir_list.next != &dir_list) {
		dir_entry *de = container_of(dir_list.next, dir_entry, list);
		list_del(&de->list);
		(void)fs->set_time(de->name, de->mtime);
		kfree(de->name);
		kfree(de);
	}
}

// The parsed header of the current entry.
long mtime;
unsigned long ino, major, minor, nlink;
unsigned int mode;
// name_len counts the terminating NUL. do_copy lowers body_len as it writes, so during a copy it
// is the amount still to come.
unsigned long body_len, name_len;
unsigned int uid, gid;
unsigned int rdev;

unsigned long parse_hex8(const char *s)
{
	unsigned long v = 0;
	for (int i = 0; i < 8; i++) {
		char c = s[i];
		int d;
		if (c >= '0' && c <= '9')
			d = c - '0';
		else if (c >= 'a' && c <= 'f')
			d = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			d = c - 'A' + 10;
		else
			break;
		v = v * 16 + d;
	}
	return v;
}

void parse_header(const char *s)
{
	// The magic's 6 characters and twelve fields of 8 digits take 102 of the 110 bytes; the last 8
	// are not read.
	unsigned long parsed[12];
	s += 6;
	for (unsigned long &field : parsed) {
		field = parse_hex8(s);
		s += 8;
	}
	ino = parsed[0];
	mode = parsed[1];
	uid = parsed[2];
	gid = parsed[3];
	nlink = parsed[4];
	mtime = parsed[5];
	body_len = parsed[6];
	major = parsed[7];
	minor = parsed[8];
	// The special file's device number in the 32-bit user encoding.
	unsigned long rmajor = parsed[9], rminor = parsed[10];
	// The minor's low byte stays at the bottom and its higher bits go above the major: major 8,
	// minor 0x123 gives 0x23 | 0x800 | 0x100000 = 0x100823.
	rdev = (unsigned int)((rminor & 0xff) | ((rmajor & 0xfff) << 8) | ((rminor & ~0xffUL) << 12));
	name_len = parsed[11];
}

// The unpacker's input window and states.
enum class state { start, collect, header, skip, name, copy, symlink, reset };
state cur_state, next_state;

const char *victim;
unsigned long count;
// this_header is the offset of the next unread byte, not of a header; next_header is where the
// entry after the current one starts.
unsigned long this_header, next_header;

void eat(unsigned long n)
{
	victim += n;
	this_header += n;
	count -= n;
}

// Private copy of the name of the file being written; while it is not null, wfd is open.
char *vcollected;
char *collected;
unsigned long remains;
char *collect;

char *header_buf, *symlink_buf, *name_buf;
long wfd;
bool wfd_failed;

// Makes size bytes available at collected before next runs. When the window holds them, collected
// points straight into the input and is good only as long as that window; otherwise do_collect
// gathers them in buf, which must have room for size bytes.
void read_into(char *buf, unsigned long size, state next)
{
	if (count >= size) {
		collected = const_cast<char *>(victim);
		eat(size);
		cur_state = next;
	} else {
		collect = collected = buf;
		remains = size;
		next_state = next;
		cur_state = state::collect;
	}
}

int do_start(void)
{
	read_into(header_buf, HEADER_SIZE, state::header);
	return 0;
}

int do_collect(void)
{
	unsigned long n = remains < count ? remains : count;
	memcpy(collect, victim, n);
	eat(n);
	collect += n;
	if ((remains -= n) != 0)
		return 1;
	cur_state = next_state;
	return 0;
}

int do_header(void)
{
	if (memcmp(collected, "070707", 6) == 0) {
		error("incorrect cpio method used: use -H newc option");
		return 1;
	}
	if (memcmp(collected, "070701", 6)) {
		error("no cpio magic");
		return 1;
	}
	parse_header(collected);
	// this_header is already past the 110 bytes. For a header at 0 with name_len 11 and body_len 5
	// this gives 110 + 14 + 5 = 129, rounded up to 132.
	next_header = this_header + N_ALIGN(name_len) + body_len;
	next_header = (next_header + 3) & ~3UL;
	cur_state = state::skip;
	next_state = state::reset;
	if (name_len == 0 || name_len > CPIO_PATH_MAX)
		return 0;
	if (S_ISLNK(mode)) {
		if (body_len > CPIO_PATH_MAX)
			return 0;
		// Gathered in symlink_buf even when the window holds it all, since do_symlink writes a NUL
		// after the target. The two size limits above keep name, padding, target and that NUL
		// within the buffer.
		collect = collected = symlink_buf;
		remains = N_ALIGN(name_len) + body_len;
		next_state = state::symlink;
		cur_state = state::collect;
		return 0;
	}
	if (S_ISREG(mode) || !body_len)
		read_into(name_buf, N_ALIGN(name_len), state::name);
	return 0;
}

int do_skip(void)
{
	if (this_header + count < next_header) {
		eat(count);
		return 1;
	}
	eat(next_header - this_header);
	cur_state = next_state;
	return 0;
}

int do_reset(void)
{
	while (count && *victim == '\0')
		eat(1);
	if (count && (this_header & 3))
		error("broken padding");
	// Stops even with input left, so that the caller can decide what the next byte begins.
	return 1;
}

// The archive's own names are checked: one without its terminator within
// the stated size is skipped instead of being read past.
bool name_terminated(const char *name) { return name[name_len - 1] == '\0'; }

// Returns 1 when the name was linked to an earlier one, -1 when linking failed, and 0 when the
// caller must create the file itself.
int maybe_link(void)
{
	if (nlink >= 2) {
		char *old = find_link(major, minor, ino, mode, collected);
		if (old)
			return fs->link(old, collected) < 0 ? -1 : 1;
	}
	return 0;
}

void clean_path(const char *path, unsigned int new_mode)
{
	unsigned int old_mode;
	if (fs->lstat_mode(path, &old_mode) == 0 && ((old_mode ^ new_mode) & S_IFMT)) {
		if (S_ISDIR(old_mode))
			(void)fs->rmdir(path);
		else
			(void)fs->unlink(path);
	}
}

int do_name(void)
{
	cur_state = state::skip;
	next_state = state::reset;
	if (!name_terminated(collected))
		return 0;
	if (strcmp(collected, "TRAILER!!!") == 0) {
		// Inode numbers identify files only within one archive, so an archive that follows must
		// not link to these names.
		free_hash();
		return 0;
	}
	clean_path(collected, mode);
	if (S_ISREG(mode)) {
		int ml = maybe_link();
		if (ml < 0) {
			printk(KERN_ERR "Initramfs unpacking: cannot link %s\n", collected);
			return 0;
		}
		// ml is 1 for a fresh link, whose contents may already have been written under the first
		// name, so the open must not truncate them.
		wfd = fs->open_write(collected, mode, ml != 1);
		if (wfd < 0) {
			printk(KERN_ERR "Initramfs unpacking: cannot create %s (error %ld)\n", collected,
			       wfd);
			return 0;
		}
		(void)fs->fchown(wfd, uid, gid);
		(void)fs->fchmod(wfd, mode);
		if (body_len)
			(void)fs->ftruncate(wfd, body_len);
		// collected may point into the current window, but the body can span several, so the name
		// is copied.
		vcollected = dup_name(collected);
		if (!vcollected) {
			printk(KERN_ERR "Initramfs unpacking: out of memory at %s\n", collected);
			(void)fs->close(wfd);
			return 0;
		}
		wfd_failed = false;
		cur_state = state::copy;
	} else if (S_ISDIR(mode)) {
		(void)fs->mkdir(collected, mode);
		(void)fs->chown(collected, uid, gid);
		(void)fs->chmod(collected, mode);
		dir_add(collected, mtime);
	} else if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
		if (maybe_link() == 0) {
			(void)fs->mknod(collected, mode, rdev);
			(void)fs->chown(collected, uid, gid);
			(void)fs->chmod(collected, mode);
			(void)fs->set_time(collected, mtime);
		}
	}
	return 0;
}

// Writes all of the chunk, or reports the file as incomplete (once).
void write_whole(const char *buf, unsigned long len)
{
	while (len && !wfd_failed) {
		long n = fs->write(wfd, buf, len);
		if (n <= 0) {
			printk(KERN_ERR "Initramfs unpacking: short write to %s (error %ld)\n",
			       vcollected, n < 0 ? n : -28L);
			wfd_failed = true;
			break;
		}
		buf += n;
		len -= n;
	}
}

// With body_len 10 and a window of 4, 4 bytes are written, body_len becomes 6 and a later window
// finishes the file. An empty file takes the first branch at once. The time is set after the last
// write, which would otherwise change it.
int do_copy(void)
{
	if (count >= body_len) {
		write_whole(victim, body_len);
		(void)fs->close(wfd);
		(void)fs->set_time(vcollected, mtime);
		kfree(vcollected);
		vcollected = nullptr;
		eat(body_len);
		cur_state = state::skip;
		return 0;
	}
	write_whole(victim, count);
	body_len -= count;
	eat(count);
	return 1;
}

int do_symlink(void)
{
	cur_state = state::skip;
	next_state = state::reset;
	if (!name_terminated(collected))
		return 0;
	collected[N_ALIGN(name_len) + body_len] = '\0';
	// Mode 0 carries no file type, so whatever is at the name counts as different and is removed;
	// symlink would not replace it.
	clean_path(collected, 0);
	(void)fs->symlink(collected + N_ALIGN(name_len), collected);
	(void)fs->lchown(collected, uid, gid);
	(void)fs->set_time(collected, mtime);
	return 0;
}

// Indexed by state. A handler returns 0 to go on with the new cur_state and nonzero to leave
// write_buffer: for more input, at do_reset or after an error.
int (*const actions[])(void) = {
	[(int)state::start] = do_start,
	[(int)state::collect] = do_collect,
	[(int)state::header] = do_header,
	[(int)state::skip] = do_skip,
	[(int)state::name] = do_name,
	[(int)state::copy] = do_copy,
	[(int)state::symlink] = do_symlink,
	[(int)state::reset] = do_reset,
};

unsigned long write_buffer(const char *buf, unsigned long len)
{
	count = len;
	victim = buf;
	while (!actions[(int)cur_state]())
		;
	return len - count;
}

int flush_buffer(void *bufv, unsigned int len)
{
	const char *buf = (const char *)bufv;
	int orig_len = len;
	unsigned long written;
	if (message)
		return -1;
	while ((written = write_buffer(buf, len)) < len && !message) {
		char c = buf[written];
		if (c == '0') {
			buf += written;
			len -= written;
			cur_state = state::start;
		} else if (c == 0) {
			buf += written;
			len -= written;
			cur_state = state::reset;
		} else {
			error("junk in compressed archive");
		}
	}
	return orig_len;
}

// The check pass only lets the decompressor verify the stream.
int discard_buffer(void *, unsigned int len) { return message ? -1 : (int)len; }

} // namespace

const char *unpack_to_rootfs(const char *buf, unsigned long len, const initramfs_ops *ops)
{
	fs = ops;
	header_buf = (char *)kmalloc(HEADER_SIZE, GFP_KERNEL);
	symlink_buf = (char *)kmalloc(CPIO_PATH_MAX + N_ALIGN(CPIO_PATH_MAX) + 1, GFP_KERNEL);
	name_buf = (char *)kmalloc(N_ALIGN(CPIO_PATH_MAX), GFP_KERNEL);
	if (!header_buf || !symlink_buf || !name_buf)
		panic("can't allocate buffers");

	cur_state = state::start;
	this_header = 0;
	message = nullptr;
	while (!message && len) {
		unsigned long saved_offset = this_header;
		// A plain header must start on a four-byte boundary; a '0' elsewhere falls through to the
		// decompressor lookup.
		if (*buf == '0' && !(this_header & 3)) {
			cur_state = state::start;
			unsigned long written = write_buffer(buf, len);
			buf += written;
			len -= written;
			continue;
		}
		if (!*buf) {
			buf++;
			len--;
			this_header++;
			continue;
		}
		// Offsets inside a compressed piece start from 0. The outer offset is restored below, so
		// alignment is then counted in the outer buffer again.
		this_header = 0;
		const char *compress_name;
		decompress_fn decompress =
			decompress_method((const unsigned char *)buf, (int)len, &compress_name);
		int my_inptr = 0;
		if (decompress) {
			unsigned char *in = (unsigned char *)const_cast<char *>(buf);
			if (decompress(in, (int)len, nullptr, discard_buffer, nullptr, &my_inptr,
				       error) == 0 &&
			    !message)
				(void)decompress(in, (int)len, nullptr, flush_buffer, nullptr, &my_inptr,
						 error);
		} else {
			error("junk in compressed archive");
		}
		// Any other state means that the last entry was not finished or that no entry was read.
		if (cur_state != state::reset)
			error("junk in compressed archive");
		// A decompressor that consumed nothing would loop here forever.
		if (my_inptr <= 0 || (unsigned long)my_inptr > len)
			error("junk in compressed archive");
		if (message)
			break;
		this_header = saved_offset + my_inptr;
		buf += my_inptr;
		len -= my_inptr;
	}
	dir_utime();
	if (vcollected) {
		// The archive ended inside a file's body.
		(void)fs->close(wfd);
		kfree(vcollected);
		vcollected = nullptr;
	}
	free_hash();
	kfree(name_buf);
	kfree(symlink_buf);
	kfree(header_buf);
	return message;
}
