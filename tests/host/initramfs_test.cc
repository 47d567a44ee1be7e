// The archive unpacker over crafted archives: every entry type, hard links,
// name and target limits, concatenated and padded pieces, and the ways an
// archive can be damaged. The file system is a model of the in-memory root.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_support.h"
#include "init/initramfs.h"
#include "vorix/decompress.h"
#include "zlib.h"

namespace {

// Mask with S_IFMT_ before comparing: S_IFBLK_ contains the bits of both S_IFDIR_ and S_IFCHR_, so
// testing single bits would confuse the types.
constexpr unsigned S_IFMT_ = 0170000, S_IFREG_ = 0100000, S_IFDIR_ = 0040000,
		   S_IFLNK_ = 0120000, S_IFCHR_ = 0020000, S_IFBLK_ = 0060000, S_IFIFO_ = 0010000;

// Names and open descriptors share an inode through shared_ptr, which is how hard links are
// modelled. An mtime of -1 means that no time was ever set.
struct Inode {
	unsigned mode = 0, uid = 0, gid = 0, rdev = 0;
	long mtime = -1;
	std::string data, target;
	int nlink = 1;
};

// Keys in names are full paths without a leading slash, and a directory is just an entry whose
// mode says so. Descriptor numbers only grow, so a closed one is not handed out again.
struct Tree {
	std::map<std::string, std::shared_ptr<Inode>> names;
	std::map<long, std::shared_ptr<Inode>> fds;
	long next_fd = 3;
	size_t write_limit = 0;	// a write takes at most this many bytes (0: all)
	// The default of -1 turns the failure off; 0 makes the next write to an open descriptor fail.
	int fail_writes_after = -1;	// writes that succeed before the device is full
	std::vector<std::string> log;
};
// The operations take no context argument, so they find their tree here. It must point to a live
// Tree before an archive is unpacked.
Tree *t;

// Removes all leading slashes, so "/bin/sh" and "bin/sh" are one key. Slashes inside the path are
// left alone.
std::string norm(const char *p)
{
	std::string s(p);
	while (s.rfind("/", 0) == 0)
		s.erase(0, 1);
	return s;
}
// A name without a slash sits in the root, which has no entry of its own and needs no check. Any
// other name needs its direct parent to be present as a directory; symlinks are not followed.
bool parent_ok(const std::string &n)
{
	auto slash = n.rfind('/');
	if (slash == std::string::npos)
		return true;
	auto it = t->names.find(n.substr(0, slash));
	return it != t->names.end() && (it->second->mode & S_IFMT_) == S_IFDIR_;
}
// Creates an inode for each new kind of entry. A taken name gives -17 and is tested before the
// parent, whose absence gives -2; on either error *out is left as it was.
long make(const char *name, unsigned mode, std::shared_ptr<Inode> *out = nullptr)
{
	std::string n = norm(name);
	if (t->names.count(n))
		return -17;
	if (!parent_ok(n))
		return -2;
	auto ino = std::make_shared<Inode>();
	ino->mode = mode;
	t->names[n] = ino;
	if (out)
		*out = ino;
	return 0;
}
std::shared_ptr<Inode> find(const char *name)
{
	auto it = t->names.find(norm(name));
	return it == t->names.end() ? nullptr : it->second;
}

// Opens an existing name of any type but a directory, and otherwise creates a regular file. The
// mode counts only on creation. Without truncate the old data stays, and later writes go after it.
long f_open(const char *name, unsigned mode, bool truncate)
{
	auto ino = find(name);
	if (ino && (ino->mode & S_IFMT_) == S_IFDIR_)
		return -21;
	if (!ino) {
		long err = make(name, S_IFREG_ | (mode & 07777), &ino);
		if (err)
			return err;
	}
	if (truncate)
		ino->data.clear();
	t->fds[t->next_fd] = ino;
	return t->next_fd++;
}
// There is no file position: each write appends, so data must arrive in order. The result may be
// less than count, and the caller has to send the rest.
long f_write(long fd, const char *buf, size_t count)
{
	if (!t->fds.count(fd))
		return -9;
	// With a start value of 2, two writes succeed while the counter falls to 0, and from the third
	// on each returns -28. A value of -1 matches neither this test nor the next.
	if (t->fail_writes_after == 0)
		return -28;
	if (t->fail_writes_after > 0)
		t->fail_writes_after--;
	if (t->write_limit && count > t->write_limit)
		count = t->write_limit;
	t->fds[fd]->data.append(buf, count);
	return (long)count;
}
long f_close(long fd) { return t->fds.erase(fd) ? 0 : -9; }
// Whatever len is, the file ends up empty. Because f_write appends, len zero bytes kept here would
// stand in front of the real content.
long f_ftruncate(long fd, unsigned long len)
{
	if (!t->fds.count(fd))
		return -9;
	t->fds[fd]->data.resize(len);
	// The unpacker then writes from the start: model a fresh file of that
	// length by keeping the size only as a hint.
	t->fds[fd]->data.clear();
	return 0;
}
// The descriptor must be one that f_open returned and f_close has not yet erased.
long f_fchown(long fd, unsigned uid, unsigned gid)
{
	t->fds[fd]->uid = uid;
	t->fds[fd]->gid = gid;
	return 0;
}
// Replaces the permission bits only; the type bits of the inode survive, so a mode passed with or
// without them gives the same result.
long f_fchmod(long fd, unsigned mode)
{
	auto &i = t->fds[fd];
	i->mode = (i->mode & S_IFMT_) | (mode & 07777);
	return 0;
}
long f_mkdir(const char *name, unsigned mode) { return make(name, S_IFDIR_ | (mode & 07777)); }
// Unlike f_mkdir, takes the type from the caller's mode, which is how one function makes both
// devices and FIFOs.
long f_mknod(const char *name, unsigned mode, unsigned dev)
{
	std::shared_ptr<Inode> ino;
	long err = make(name, mode, &ino);
	if (!err)
		ino->rdev = dev;
	return err;
}
// Serves as both chown and lchown in the table below, since names are looked up without following
// symlinks.
long f_chown(const char *name, unsigned uid, unsigned gid)
{
	auto i = find(name);
	if (!i)
		return -2;
	i->uid = uid;
	i->gid = gid;
	return 0;
}
long f_chmod(const char *name, unsigned mode)
{
	auto i = find(name);
	if (!i)
		return -2;
	i->mode = (i->mode & S_IFMT_) | (mode & 07777);
	return 0;
}
// The target is stored as given: it is neither normalised nor required to exist.
long f_symlink(const char *target, const char *name)
{
	std::shared_ptr<Inode> ino;
	long err = make(name, S_IFLNK_ | 0777, &ino);
	if (!err)
		ino->target = target;
	return err;
}
// Both names point to one inode afterwards, so data written through either shows under both.
long f_link(const char *old_name, const char *new_name)
{
	auto i = find(old_name);
	if (!i)
		return -2;
	std::string n = norm(new_name);
	if (t->names.count(n))
		return -17;
	t->names[n] = i;
	i->nlink++;
	return 0;
}
// Drops one name only. The inode lives on while another name or an open descriptor holds it.
long f_unlink(const char *name)
{
	auto i = find(name);
	if (!i)
		return -2;
	if ((i->mode & S_IFMT_) == S_IFDIR_)
		return -21;
	t->names.erase(norm(name));
	return 0;
}
long f_rmdir(const char *name)
{
	std::string n = norm(name);
	auto i = find(name);
	if (!i)
		return -2;
	// A directory is empty if no key starts with its name and a slash. The slash matters: without
	// it "full2" would count as a child of "full".
	for (auto &kv : t->names)
		if (kv.first.rfind(n + "/", 0) == 0)
			return -39;
	t->names.erase(n);
	return 0;
}
// Reports the entry itself, so a symlink shows as a link. On -2 the mode is not written.
long f_lstat_mode(const char *name, unsigned *mode)
{
	auto i = find(name);
	if (!i)
		return -2;
	*mode = i->mode;
	return 0;
}
long f_set_time(const char *name, long mtime)
{
	auto i = find(name);
	if (!i)
		return -2;
	i->mtime = mtime;
	return 0;
}

const initramfs_ops model_ops = {
	.open_write = f_open,
	.write = f_write,
	.close = f_close,
	.ftruncate = f_ftruncate,
	.fchown = f_fchown,
	.fchmod = f_fchmod,
	.mkdir = f_mkdir,
	.mknod = f_mknod,
	.chown = f_chown,
	.lchown = f_chown,
	.chmod = f_chmod,
	.symlink = f_symlink,
	.link = f_link,
	.unlink = f_unlink,
	.rmdir = f_rmdir,
	.lstat_mode = f_lstat_mode,
	.set_time = f_set_time,
};

// One newc entry. Fields a test wants to damage can be overridden.
struct Entry {
	// Tests fill these fields by position, so their order must not change: { "a", mode, "", 42, 3
	// } sets ino 42 and nlink 3. An ino of 0 asks newc() for a fresh number.
	std::string name;
	unsigned mode;
	std::string body;
	unsigned ino = 0, nlink = 1, rmajor = 0, rminor = 0, mtime = 0;
	long namesize = -1;	// -1: name length + 1
	const char *magic = "070701";
};

// Aligns the total length of the string, so it fits the format only if the archive starts at
// offset 0. After a 110-byte header and "bin" with its NUL, 114 bytes grow to 116.
void pad4(std::string &s)
{
	while (s.size() % 4)
		s.push_back('\0');
}

std::string newc(const std::vector<Entry> &entries, bool trailer = true)
{
	std::string out;
	// Static, so the automatic numbers keep rising across archives and unrelated entries are not
	// taken for hard links of each other.
	static unsigned next_ino = 100;
	auto add = [&](const Entry &e) {
		// Six magic characters and 13 fields of eight hex digits make 110 bytes; the last byte is
		// for the NUL of snprintf, which is not copied to the archive.
		char hdr[111];
		unsigned namesize = e.namesize >= 0 ? (unsigned)e.namesize : e.name.size() + 1;
		snprintf(hdr, sizeof(hdr), "%s%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X",
			 e.magic, e.ino ? e.ino : next_ino++, e.mode, 1000u, 100u, e.nlink, e.mtime,
			 (unsigned)e.body.size(), 0u, 0u, e.rmajor, e.rminor, namesize, 0u);
		out.append(hdr, 110);
		// The whole name and its NUL are stored even if namesize was overridden, so that header
		// and contents can disagree.
		out.append(e.name);
		out.push_back('\0');
		pad4(out);
		out.append(e.body);
		pad4(out);
	};
	for (auto &e : entries)
		add(e);
	if (trailer)
		add({ "TRAILER!!!", 0, "" });
	return out;
}

std::string gzip(const std::string &in)
{
	z_stream s{};
	s.zalloc = [](voidpf, uInt items, uInt size) -> voidpf { return calloc(items, size); };
	s.zfree = [](voidpf, voidpf p) { free(p); };
	// Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
	EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
	// The 1024 spare bytes leave room for header, trailer and data that does not shrink, so that
	// one Z_FINISH call can end the stream.
	std::string out(in.size() + 1024, '\0');
	s.next_in = (Bytef *)in.data();
	s.avail_in = in.size();
	s.next_out = (Bytef *)out.data();
	s.avail_out = out.size();
	EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
	// Cuts the unused zero bytes. The damage helpers below count back from the end and need the
	// trailer to be last.
	out.resize(s.total_out);
	deflateEnd(&s);
	return out;
}

struct Unpack : ::testing::Test {
	Tree tree;
	void SetUp() override
	{
		t = &tree;
		// Throws away log text left by earlier tests, so that searches in the log see only this
		// one.
		host_log_take();
	}
	// An empty string means that no error was returned. Entries that were skipped or could not be
	// created still give that result, so tests must also look at the tree or the log.
	std::string run(const std::string &a)
	{
		const char *msg = unpack_to_rootfs(a.data(), a.size(), &model_ops);
		return msg ? msg : "";
	}
	std::shared_ptr<Inode> at(const char *n) { return find(n); }
};

// Longer than deflate's 32 KiB window and than a 16-bit length can express.
const std::string big(70000, 'x');

TEST_F(Unpack, EveryEntryTypeLandsWithItsAttributes)
{
	std::string body = "#!/bin/sh\necho hi\n";
	// "bin" has to come before its children, because make() refuses a name without a parent
	// directory. The body of a symlink entry is its target.
	EXPECT_EQ(run(newc({ { "bin", S_IFDIR_ | 0755, "", 0, 2, 0, 0, 77 },
			     { "bin/run", S_IFREG_ | 0755, body, 0, 1, 0, 0, 55 },
			     { "bin/big", S_IFREG_ | 0600, big },
			     { "bin/sh", S_IFLNK_ | 0777, "busybox" },
			     { "console", S_IFCHR_ | 0600, "", 0, 1, 5, 1 },
			     { "sda1", S_IFBLK_ | 0660, "", 0, 1, 8, 0x101 },
			     { "fifo", S_IFIFO_ | 0644, "" } })),
		  "");
	ASSERT_TRUE(at("bin/run"));
	EXPECT_EQ(at("bin/run")->data, body);
	EXPECT_EQ(at("bin/run")->mode, S_IFREG_ | 0755);
	// Owner and group are the fixed 1000 and 100 that newc() writes into each header.
	EXPECT_EQ(at("bin/run")->uid, 1000u);
	EXPECT_EQ(at("bin/run")->gid, 100u);
	EXPECT_EQ(at("bin/run")->mtime, 55);
	EXPECT_EQ(at("bin/big")->data, big);
	EXPECT_EQ(at("bin/sh")->target, "busybox");
	EXPECT_EQ(at("bin")->mtime, 77) << "directory times are applied after their children";
	EXPECT_EQ(at("console")->mode, S_IFCHR_ | 0600);
	EXPECT_EQ(at("console")->rdev, (5u << 8) | 1);
	// Minor bits 8 and up go to bits 20 and up of the 32-bit encoding.
	EXPECT_EQ(at("sda1")->rdev, (8u << 8) | 0x01 | (0x100u << 12));
	EXPECT_EQ(at("fifo")->mode & S_IFMT_, S_IFIFO_);
}

TEST_F(Unpack, HardLinksShareTheDataStoredOnTheLastName)
{
	// Entries are joined by their equal ino and a link count above 1. The first two carry no body,
	// so their data can only come from "c".
	EXPECT_EQ(run(newc({ { "a", S_IFREG_ | 0644, "", 42, 3 },
			     { "b", S_IFREG_ | 0644, "", 42, 3 },
			     { "c", S_IFREG_ | 0644, "shared", 42, 3 },
			     { "n1", S_IFCHR_ | 0600, "", 43, 2, 1, 3 },
			     { "n2", S_IFCHR_ | 0600, "", 43, 2, 1, 3 } })),
		  "");
	for (const char *n : { "a", "b", "c" }) {
		ASSERT_TRUE(at(n)) << n;
		EXPECT_EQ(at(n)->data, "shared") << n;
	}
	// Compares the pointers, so two separate inodes with equal contents would fail.
	EXPECT_EQ(at("a"), at("c"));
	EXPECT_EQ(at("n1"), at("n2"));
}

TEST_F(Unpack, HardLinksDoNotReachAcrossATrailer)
{
	// Both archives use ino 7 with two links. If links were remembered past the trailer, "second"
	// would become another name for "first".
	std::string a = newc({ { "first", S_IFREG_ | 0644, "one", 7, 2 } }) +
			newc({ { "second", S_IFREG_ | 0644, "two", 7, 2 } });
	EXPECT_EQ(run(a), "");
	EXPECT_NE(at("first"), at("second"));
	EXPECT_EQ(at("second")->data, "two");
}

TEST_F(Unpack, NameAndTargetLimits)
{
	// The name limit counts the NUL: 4095 + 1 = 4096 fits, 4096 + 1 does not. A target is stored
	// without a NUL, so 4096 characters still pass and 4097 are refused.
	std::string n4095(4095, 'n'), n4096(4096, 'm'), t4096(4096, 't'), t4097(4097, 'u');
	EXPECT_EQ(run(newc({ { n4095, S_IFREG_ | 0644, "max" },
			     { n4096, S_IFREG_ | 0644, "over" },
			     { "l1", S_IFLNK_ | 0777, t4096 },
			     { "l2", S_IFLNK_ | 0777, t4097 },
			     { "after", S_IFREG_ | 0644, "still here" } })),
		  "");
	ASSERT_TRUE(at(n4095.c_str()));
	EXPECT_EQ(at(n4095.c_str())->data, "max");
	EXPECT_FALSE(at(n4096.c_str())) << "a name of 4097 bytes with its NUL is skipped";
	ASSERT_TRUE(at("l1"));
	EXPECT_EQ(at("l1")->target, t4096);
	EXPECT_FALSE(at("l2"));
	// Shows that the bodies of skipped entries were stepped over and the next header was found.
	EXPECT_EQ(at("after")->data, "still here");
}

TEST_F(Unpack, ConcatenatedPlainAndCompressedPiecesWithPadding)
{
	std::string a = newc({ { "p1", S_IFREG_ | 0644, "plain" } });
	a += std::string(512, '\0');
	// One compressed piece that itself holds two archives with zero padding between them.
	a += gzip(newc({ { "g1", S_IFREG_ | 0644, big } }) + std::string(8, '\0') +
		  newc({ { "g2", S_IFREG_ | 0644, "inner" } }));
	a += std::string(5, '\0');	// padding after a compressed piece need not be aligned
	a += gzip(newc({ { "g3", S_IFREG_ | 0644, "third" } }));
	a += std::string(4, '\0');
	EXPECT_EQ(run(a), "");
	for (auto [n, d] : { std::pair{ "p1", "plain" }, { "g2", "inner" }, { "g3", "third" } }) {
		ASSERT_TRUE(at(n)) << n;
		EXPECT_EQ(at(n)->data, d);
	}
	EXPECT_EQ(at("g1")->data, big);
}

TEST_F(Unpack, FileOverDirectoryReplacesOnlyAnEmptyOne)
{
	// The later "empty" and "full" entries are files whose names are taken by directories. For
	// "full" the child "full/x" makes f_rmdir return -39, so the directory stays and f_open would
	// answer -21.
	EXPECT_EQ(run(newc({ { "empty", S_IFDIR_ | 0755, "" },
			     { "full", S_IFDIR_ | 0755, "" },
			     { "full/x", S_IFREG_ | 0644, "x" },
			     { "empty", S_IFREG_ | 0644, "now a file" },
			     { "full", S_IFREG_ | 0644, "refused" } })),
		  "");
	EXPECT_EQ(at("empty")->data, "now a file");
	EXPECT_EQ(at("full")->mode & S_IFMT_, S_IFDIR_);
	// The refusal shows up in the log only; unpacking itself ends without a message.
	EXPECT_NE(host_log_take().find("cannot create full"), std::string::npos);
}

TEST_F(Unpack, PartialWritesAreCompletedAndFailedOnesReported)
{
	// At 1000 bytes a call, the 70000 bytes of the file need at least 70 writes.
	tree.write_limit = 1000;
	EXPECT_EQ(run(newc({ { "whole", S_IFREG_ | 0644, big } })), "");
	EXPECT_EQ(at("whole")->data, big);
	EXPECT_EQ(host_log_take().find("short write"), std::string::npos);

	// A second tree starts with no names and its own failure counter. From here on at() looks into
	// this one.
	Tree full;
	t = &full;
	full.fail_writes_after = 2;
	full.write_limit = 1000;
	EXPECT_EQ(run(newc({ { "cut", S_IFREG_ | 0644, big }, { "next", S_IFREG_ | 0644, "n" } })),
		  "");
	std::string log = host_log_take();
	// The search includes the file name because the counter stays at 0 and writes to "next" fail
	// as well.
	EXPECT_NE(log.find("short write to cut (error -28)"), std::string::npos) << log;
	EXPECT_EQ(log.find("short write to cut", log.find("short write to cut") + 1),
		  std::string::npos)
		<< "reported once";
}

TEST_F(Unpack, NameWithoutItsTerminatorIsSkipped)
{
	Entry e{ "abcd", S_IFREG_ | 0644, "data" };
	// The body is still found: 110 + 3 and the real 110 + 5 both round up to 116, so only the
	// missing NUL is tested.
	e.namesize = 3;	// claims "abc" but the third byte is 'c', not NUL
	EXPECT_EQ(run(newc({ e, { "ok", S_IFREG_ | 0644, "ok" } })), "");
	EXPECT_FALSE(at("abc"));
	EXPECT_FALSE(at("ab"));
	EXPECT_EQ(at("ok")->data, "ok");
}

struct Damaged {
	const char *what;
	std::string archive;
	const char *message;
};

std::string with_crc_flipped(std::string g)
{
	// A gzip stream ends with eight bytes, the CRC and then the length, four each with the low
	// byte first. This flips a bit in the low CRC byte; g is a copy, so the caller's archive is
	// unchanged.
	g[g.size() - 8] ^= 0x01;
	return g;
}
std::string with_length_changed(std::string g)
{
	// The length starts four bytes before the end, so the CRC stays right and only the length
	// check can fail.
	g[g.size() - 4] ^= 0x01;
	return g;
}

TEST_F(Unpack, DamagedArchivesEndWithTheirMessageAndNoFiles)
{
	std::string good = newc({ { "victim", S_IFREG_ | 0644, big } });
	std::string gz = gzip(good);
	Entry old{ "x", S_IFREG_ | 0644, "" };
	old.magic = "070707";
	Entry crc{ "x", S_IFREG_ | 0644, "" };
	crc.magic = "070702";
	// A comment field is not handled: inflate starts inside it.
	std::string comment = gz.substr(0, 10) + "a comment" + std::string(1, '\0') + gz.substr(10);
	comment[3] = 0x10;
	std::string bad_magic = gz;
	// The pair 0x1f 0x9e still selects gunzip, as MethodByMagic shows, so the message has to come
	// from gunzip's own header check.
	bad_magic[1] = (char)0x9e;
	// Cutting 5 bytes leaves 3 of the 8 trailer bytes behind complete data, whereas cutting half
	// of the stream ends inside the data.
	const std::vector<Damaged> cases = {
		{ "old ASCII format", newc({ old }), "incorrect cpio method used: use -H newc option" },
		{ "newc with checksums", newc({ crc }), "no cpio magic" },
		{ "unaligned next archive", newc({}) + std::string(1, '\0') + newc({}),
		  "broken padding" },
		{ "junk after the archive", good + "junk", "junk in compressed archive" },
		{ "truncated gzip", gz.substr(0, gz.size() / 2), "read error" },
		{ "gzip without its trailer", gz.substr(0, gz.size() - 5), "gzip trailer missing" },
		{ "wrong CRC", with_crc_flipped(gz), "gzip data CRC mismatch" },
		{ "wrong length", with_length_changed(gz), "gzip data length mismatch" },
		{ "comment field", comment, "uncompression error" },
		{ "second gzip magic", bad_magic, "Not a gzip file" },
		{ "bzip2 data that is no block", "BZh9" + std::string(40, '\0'), "junk in compressed archive" },
		{ "compressed junk", gzip("this is no archive"), "junk in compressed archive" },
	};
	for (auto &c : cases) {
		// A new tree for each row, so that a "victim" from an earlier row cannot be found in this
		// one.
		Tree fresh;
		t = &fresh;
		EXPECT_EQ(run(c.archive), c.message) << c.what;
		// Only rows starting with the gzip byte are held to this. A plain archive followed by junk
		// may leave its file behind.
		if (c.archive[0] == 0x1f) {
			EXPECT_FALSE(find("victim")) << c.what << ": unpacked before the check failed";
		}
	}
}

TEST(Decompress, MethodByMagic)
{
	const char *name = "unset";
	// The magic takes two bytes. One byte leaves name untouched, while an unknown pair sets it to
	// null.
	const unsigned char one[] = { 0x1f };
	EXPECT_EQ(decompress_method(one, 1, &name), nullptr);
	EXPECT_STREQ(name, "unset") << "too short: no name stored";
	const struct {
		unsigned char m[2];
		const char *name;
		decompress_fn fn;
	} table[] = {
		{ { 0x1f, 0x8b }, "gzip", gunzip }, { { 0x1f, 0x9e }, "gzip", gunzip },
		{ { 0x42, 0x5a }, "bzip2", bunzip2 }, { { 0x5d, 0x00 }, "lzma", unlzma },
		{ { 0x30, 0x37 }, nullptr, nullptr },
	};
	// name carries over from row to row, so the last row also proves that "lzma" is replaced by
	// null.
	for (auto &row : table) {
		EXPECT_EQ(decompress_method(row.m, 2, &name), row.fn);
		if (row.name)
			EXPECT_STREQ(name, row.name);
		else
			EXPECT_EQ(name, nullptr);
	}
}

std::string g_out;
// Gathers the output across calls and reports the full length as taken.
int collect_out(void *buf, unsigned int len)
{
	g_out.append((const char *)buf, len);
	return (int)len;
}
// Holds the pointer of the latest message, not a copy; null means that none was reported.
const char *g_err;
void record_err(const char *m) { g_err = m; }

TEST(Decompress, GunzipStoredNameAndPositionAfterTrailer)
{
	std::string gz = gzip(big);
	// Insert a stored file name: flag bit 3 and the NUL-terminated name.
	std::string named = gz.substr(0, 10) + "name.cpio" + std::string(1, '\0') + gz.substr(10);
	// Sets the name bit and keeps the other flags. The four bytes of "tail" added next must be
	// left unread.
	named[3] |= 0x08;
	named += "tail";
	g_out.clear();
	g_err = nullptr;
	// Starts at a value that no correct run gives, so a position that was never stored is noticed.
	int pos = -1;
	EXPECT_EQ(gunzip((unsigned char *)named.data(), (int)named.size(), nullptr, collect_out,
			 nullptr, &pos, record_err),
		  0);
	EXPECT_EQ(g_err, nullptr);
	EXPECT_EQ(g_out, big);
	EXPECT_EQ(pos, (int)named.size() - 4) << "position is just past the trailer";

	// Straight into the caller's buffer.
	std::string out(big.size(), '\0');
	// Without a flush callback the data goes directly to out, which has exactly the unpacked size.
	EXPECT_EQ(gunzip((unsigned char *)gz.data(), (int)gz.size(), nullptr, nullptr,
			 (unsigned char *)out.data(), &pos, record_err),
		  0);
	EXPECT_EQ(out, big);

	// A header that is not gzip's consumes nothing.
	std::string other = gz;
	// Byte 2 names the compression method, and gzip data uses 8. The two magic bytes stay valid,
	// so this reaches the method check.
	other[2] = 7;	/* not deflate */
	g_err = nullptr;
	pos = -1;
	EXPECT_EQ(gunzip((unsigned char *)other.data(), (int)other.size(), nullptr, collect_out, nullptr, &pos,
			 record_err),
		  -1);
	EXPECT_STREQ(g_err, "Not a gzip file");
	EXPECT_EQ(pos, 0);
}

} // namespace
