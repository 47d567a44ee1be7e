// The MS-DOS table parser over images written by the host's partitioning
// tools (held to their own listings) and over crafted tables: loops,
// entries outside their area, values that overflow 32 bits, and the
// AIX, FAT and no-table cases. Every sector handed to the parser is a
// 512-byte heap copy, so a read past it is caught by the sanitiser build.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vorix/genhd.h"

std::string host_log_take();

namespace {

// reads counts attempts, failed ones too. held goes up with each sector handed out and down with
// each one released, so a balanced run ends at zero.
struct FakeDisk {
	std::vector<uint8_t> bytes;
	unsigned lbs = 512;
	int reads = 0;
	int held = 0;
};
// The block functions below get no usable context argument, so they find the disk here. parse()
// sets it before calling the parser.
FakeDisk *g_disk;

struct Found {
	int n;
	uint64_t from, size;
	int flags;
	bool operator==(const Found &o) const { return n == o.n && from == o.from && size == o.size && flags == o.flags; }
};

std::ostream &operator<<(std::ostream &os, const Found &f)
{
	return os << "{" << f.n << ", " << f.from << ", " << f.size << ", " << f.flags << "}";
}

struct Result {
	int ret;
	std::vector<Found> parts;
	std::string log;
};

Result parse(FakeDisk &d, int limit = 256, const char *name = "sda")
{
	g_disk = &d;
	auto *state = new parsed_partitions;
	// Zeroing the slots matters: the loop below takes a size of zero to mean that a partition was
	// not found.
	memset(state, 0, sizeof(*state));
	snprintf(state->name, sizeof(state->name), "%s", name);
	state->limit = limit;
	host_log_take();
	Result r;
	r.ret = msdos_partition(state, nullptr);
	r.log = host_log_take();
	for (int i = 1; i < DISK_MAX_PARTS; i++)
		if (state->parts[i].size)
			r.parts.push_back({i, state->parts[i].from, state->parts[i].size, state->parts[i].flags});
	delete state;
	EXPECT_EQ(d.held, 0) << "a sector handle was not released";
	return r;
}

// ---- Building tables ----

struct Entry {
	uint8_t boot, type;
	uint32_t start, count;
};

// Stores the value little-endian whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
void put32(uint8_t *p, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = (uint8_t)(v >> (8 * i));
}

// A boot record at logical block lba with up to four entries.
void record(FakeDisk &d, uint64_t lba, std::vector<Entry> entries, bool signed_ = true)
{
	uint64_t off = lba * d.lbs;
	if (d.bytes.size() < off + d.lbs)
		d.bytes.resize(off + d.lbs);
	// Taken after the resize, which may move the storage and leave an earlier pointer dangling.
	uint8_t *s = &d.bytes[off];
	for (size_t i = 0; i < entries.size() && i < 4; i++) {
		// The entries start at bytes 446, 462, 478 and 494, so the fourth ends right at the
		// signature in byte 510.
		uint8_t *e = s + 446 + 16 * i;
		e[0] = entries[i].boot;
		e[4] = entries[i].type;
		put32(e + 8, entries[i].start);
		put32(e + 12, entries[i].count);
	}
	if (signed_) {
		s[510] = 0x55;
		s[511] = 0xAA;
	}
}

FakeDisk disk_of(size_t bytes, unsigned lbs = 512)
{
	FakeDisk d;
	d.lbs = lbs;
	d.bytes.resize(bytes);
	return d;
}

std::string slurp(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

FakeDisk load(const std::string &name, unsigned lbs)
{
	FakeDisk d;
	d.lbs = lbs;
	std::string s = slurp(std::string(MSDOS_IMAGES) + "/" + name);
	d.bytes.assign(s.begin(), s.end());
	return d;
}

bool is_extended(unsigned type) { return type == 0x5 || type == 0xf || type == 0x85; }

// What the parser must find for a listed partition: the start and size in
// 512-byte sectors, and a stub for an extended one.
Found expected(int n, uint64_t start, uint64_t size, unsigned type, unsigned factor)
{
	// An extended partition is recorded as a short stub: two sectors when factor is 1, or one
	// whole 4096-byte block when factor is 8. A smaller extended partition keeps its own size.
	uint64_t stub = factor > 2 ? factor : 2;
	uint64_t sz = size * factor;
	if (is_extended(type))
		sz = sz < stub ? sz : stub;
	return {n, start * factor, sz, type == 0xfd ? PART_FLAG_RAID : 0};
}

std::vector<Found> from_json(const std::string &json)
{
	std::vector<Found> want;
	// The lazy match before the digits lets the first group take the whole trailing number: a node
	// ending in p12 gives 12, where a greedy match would leave only 2.
	std::regex part(R"re("node":\s*"[^"]*?(\d+)",\s*"start":\s*(\d+),\s*"size":\s*(\d+),\s*"type":\s*"([0-9a-f]+)")re");
	for (auto it = std::sregex_iterator(json.begin(), json.end(), part); it != std::sregex_iterator(); ++it) {
		const auto &m = *it;
		want.push_back(expected(std::stoi(m[1]), std::stoull(m[2]), std::stoull(m[3]),
					(unsigned)std::stoul(m[4], nullptr, 16), 1));
	}
	return want;
}

std::vector<Found> from_listing(const std::string &text, unsigned factor)
{
	std::vector<Found> want;
	std::regex line(R"re(\S*?(\d+)\s+(\d+)\s+(\d+)\s+([0-9a-f]+)\s*$)re");
	std::istringstream in(text);
	std::string l;
	bool table = false;
	while (std::getline(in, l)) {
		if (l.rfind("Device", 0) == 0) {
			table = true;
			continue;
		}
		std::smatch m;
		if (table && std::regex_match(l, m, line))
			want.push_back(expected(std::stoi(m[1]), std::stoull(m[2]), std::stoull(m[3]),
						(unsigned)std::stoul(m[4], nullptr, 16), factor));
	}
	return want;
}

} // namespace

extern "C" unsigned bdev_logical_block_size(bdev *) { return g_disk->lbs; }

extern "C" unsigned char *read_dev_sector(bdev *, sector_t n, Sector *p)
{
	// Counted before the bounds check, so that failed reads also use up a case's read limit.
	g_disk->reads++;
	// A null handle makes a later put_dev_sector() do nothing, which keeps held correct if the
	// parser releases after a failed read.
	p->v = nullptr;
	// A walk that never ends fails its read bound instead of hanging.
	if (n >= g_disk->bytes.size() / 512 || g_disk->reads > 100000)
		return nullptr;
	auto *buf = (unsigned char *)malloc(512);
	memcpy(buf, &g_disk->bytes[n * 512], 512);
	p->v = (page *)buf;
	g_disk->held++;
	return buf;
}

extern "C" void put_dev_sector(Sector p)
{
	if (p.v) {
		free(p.v);
		g_disk->held--;
	}
}

TEST(MsdosPartition, MatchesPartitioningToolListings)
{
	const struct {
		const char *image, *listing;
		unsigned lbs;
		const char *log;
	} cases[] = {
		{"primary.img", "primary.json", 512, " sda1 sda2 sda3 sda4\n"},
		{"chain.img", "chain.json", 512, " sda1 sda2 < sda5 sda6 sda7 sda8 >\n"},
		{"sect4k.img", "sect4k.list", 4096, " sda1 sda2 < sda5 sda6 >\n"},
	};
	for (const auto &c : cases) {
		FakeDisk d = load(c.image, c.lbs);
		ASSERT_GT(d.bytes.size(), 0u) << c.image;
		std::string listing = slurp(std::string(MSDOS_IMAGES) + "/" + c.listing);
		std::vector<Found> want =
			c.lbs == 512 ? from_json(listing) : from_listing(listing, c.lbs / 512);
		// Without a minimum, a listing the pattern failed to match would give an empty list and
		// could agree with a parser that found nothing.
		ASSERT_GE(want.size(), 4u) << c.listing;
		Result r = parse(d);
		EXPECT_EQ(r.ret, 1) << c.image;
		EXPECT_EQ(r.parts, want) << c.image;
		EXPECT_EQ(r.log, c.log) << c.image;
	}
}

TEST(MsdosPartition, CraftedTables)
{
	// The builders must be captureless to convert to the plain function pointer in Case. They can
	// still use X and L, because constants with known values need no capture.
	const uint8_t X = 0x05, L = 0x83;
	struct Case {
		const char *what;
		unsigned lbs;
		int limit;
		void (*build)(FakeDisk &);
		int ret;
		std::vector<Found> parts;
		int max_reads;
	};
	// Logical data entries are relative to their own boot record, links to the start of the
	// extended partition. In the 64-bit case 0xFFFFFFFF blocks of 4096 bytes are 34359738360
	// sectors.
	const Case cases[] = {
		{"no signature", 512, 256, [](FakeDisk &d) { record(d, 0, {{0, L, 1, 10}}, false); }, 0, {}, 1},
		{"sector 0 unreadable", 512, 256, [](FakeDisk &d) { d.bytes.clear(); }, -1, {}, 1},
		{"bad boot indicator", 512, 256, [](FakeDisk &d) { record(d, 0, {{1, L, 1, 10}}); }, 0, {}, 1},
		{"bare FAT volume", 512, 256,
		 [](FakeDisk &d) {
			 record(d, 0, {{0x29, L, 1, 10}});
			 // These fields make the sector look like a FAT boot sector, so the odd boot byte
			 // gives 1 with no partitions, not the 0 of the case above.
			 d.bytes[14] = 1, d.bytes[16] = 2, d.bytes[21] = 0xF8;
		 },
		 1, {}, 1},
		{"AIX label", 512, 256,
		 [](FakeDisk &d) {
			 record(d, 0, {{0, 0x07, 1, 10}});
			 memcpy(&d.bytes[0], "\xC9\xC2\xD4\xC1", 4);
			 memcpy(&d.bytes[7 * 512], "_LVM", 4);
		 },
		 0, {}, 2},
		{"values past 32 bits are kept in 64", 4096, 256,
		 [](FakeDisk &d) { record(d, 0, {{0, L, 0xFFFFFFFFu, 0xFFFFFFFFu}}); }, 1,
		 {{1, 0xFFFFFFFFull * 8, 0xFFFFFFFFull * 8, 0}}, 1},
		{"link far past the end stops the chain", 512, 256,
		 [](FakeDisk &d) {
			 record(d, 0, {{0, X, 8, 100}});
			 // The link leads to sector 8 + 0xFFFFFFF0, far beyond the 2048 sectors of the image.
			 // That third read fails, yet the result is still 1.
			 record(d, 8, {{0, L, 1, 4}, {0, X, 0xFFFFFFF0u, 0xFFFFFFFFu}});
		 },
		 1, {{1, 8, 2, 0}, {5, 9, 4, 0}}, 3},
		{"EBR pointing at itself without data", 512, 256,
		 [](FakeDisk &d) {
			 record(d, 0, {{0, X, 8, 100}});
			 // Link 0 leads back to sector 8. Without a data entry no partition number is used up,
			 // so the number limit cannot end this walk and the read limit checks that something
			 // else does.
			 record(d, 8, {{0, X, 0, 100}});
		 },
		 1, {{1, 8, 2, 0}}, 1 + 100},
		{"loop through an EBR with data runs to the limit", 512, 16,
		 [](FakeDisk &d) {
			 record(d, 0, {{0, X, 8, 100}});
			 // Each pass records sector 9 again under the next number, 5 to 15, so eleven visits
			 // end it.
			 record(d, 8, {{0, L, 1, 4}, {0, X, 0, 100}});
		 },
		 1,
		 {{1, 8, 2, 0}, {5, 9, 4, 0}, {6, 9, 4, 0}, {7, 9, 4, 0}, {8, 9, 4, 0}, {9, 9, 4, 0}, {10, 9, 4, 0},
		  {11, 9, 4, 0}, {12, 9, 4, 0}, {13, 9, 4, 0}, {14, 9, 4, 0}, {15, 9, 4, 0}},
		 1 + 11},
		{"loop through an EBR with data on a 4-minor disk ends at once", 512, 4,
		 [](FakeDisk &d) {
			 record(d, 0, {{0, X, 8, 100}});
			 record(d, 8, {{0, L, 1, 4}, {0, X, 0, 100}});
		 },
		 1, {{1, 8, 2, 0}}, 1},
		{"late data entries outside the extended area are dropped", 512, 256,
		 [](FakeDisk &d) {
			 record(d, 0, {{0, X, 8, 100}});
			 // The area covers sectors 8 to 107. The offsets give 9, 18, 208 and 28, so the third
			 // entry is dropped, and it uses up no number: the fourth becomes partition 7.
			 record(d, 8, {{0, L, 1, 4}, {0, L, 10, 4}, {0, L, 200, 4}, {0, L, 20, 4}});
		 },
		 1, {{1, 8, 2, 0}, {5, 9, 4, 0}, {6, 18, 4, 0}, {7, 28, 4, 0}}, 2},
		{"late data entry with a huge offset is dropped", 512, 256,
		 [](FakeDisk &d) {
			 record(d, 0, {{0, X, 8, 100}});
			 record(d, 8, {{0, L, 1, 4}, {0, X, 20, 50}});
			 // 28 + 0xFFFFFFF0 would wrap to 12 in 32 bits and seem to lie inside the area, so the
			 // sum has to be made in 64 bits.
			 record(d, 28, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, L, 0xFFFFFFF0u, 4}, {0, L, 1, 4}});
		 },
		 1, {{1, 8, 2, 0}, {5, 9, 4, 0}, {6, 29, 4, 0}}, 3},
		{"a later EBR's entry past the extended partition is dropped", 512, 256,
		 [](FakeDisk &d) {
			 record(d, 0, {{0, X, 8, 100}});
			 record(d, 8, {{0, L, 1, 4}, {0, X, 20, 150}});
			 // The second record claims sectors 28 to 177, but the extended partition ends at 107.
			 // Offset 90 gives 118 and is dropped; offset 60 gives 88 and is kept.
			 record(d, 28, {{0, L, 1, 4}, {0, 0, 0, 0}, {0, L, 90, 4}, {0, L, 60, 4}});
		 },
		 1, {{1, 8, 2, 0}, {5, 9, 4, 0}, {6, 29, 4, 0}, {7, 88, 4, 0}}, 3},
		{"RAID members are marked, primary and logical", 512, 256,
		 [](FakeDisk &d) {
			 record(d, 0, {{0, 0xFD, 1, 4}, {0, X, 8, 100}});
			 record(d, 8, {{0, 0xFD, 1, 4}});
		 },
		 1, {{1, 1, 4, PART_FLAG_RAID}, {2, 8, 2, 0}, {5, 9, 4, PART_FLAG_RAID}}, 2},
		{"a 16-minor disk keeps partitions 1 to 15", 512, 16,
		 [](FakeDisk &d) {
			 record(d, 0, {{0, X, 8, 1000}});
			 // Twelve linked records would give partitions 5 to 16; the last is one too many for
			 // this disk, so eleven are read.
			 for (uint32_t i = 0; i < 12; i++)
				 record(d, 8 + 10 * i, {{0, L, 1, 4}, {0, X, 10 * (i + 1), 10}});
		 },
		 1,
		 {{1, 8, 2, 0}, {5, 9, 4, 0}, {6, 19, 4, 0}, {7, 29, 4, 0}, {8, 39, 4, 0}, {9, 49, 4, 0}, {10, 59, 4, 0},
		  {11, 69, 4, 0}, {12, 79, 4, 0}, {13, 89, 4, 0}, {14, 99, 4, 0}, {15, 109, 4, 0}},
		 1 + 11},
	};
	for (const Case &c : cases) {
		FakeDisk d = disk_of(1 << 20, c.lbs);
		c.build(d);
		Result r = parse(d, c.limit);
		EXPECT_EQ(r.ret, c.ret) << c.what;
		EXPECT_EQ(r.parts, c.parts) << c.what;
		EXPECT_LE(d.reads, c.max_reads) << c.what;
	}
}

TEST(MsdosPartition, LogLines)
{
	const struct {
		const char *name;
		const char *log;
	} cases[] = {
		{"sda", " sda1 sda2 < sda5 sda6 >\n"},
		{"p", " p1 p2 < p5 p6 >\n"},
	};
	for (const auto &c : cases) {
		FakeDisk d = disk_of(1 << 20);
		record(d, 0, {{0, 0x83, 1, 4}, {0, 0x05, 8, 100}});
		record(d, 8, {{0, 0x83, 1, 4}, {0, 0x83, 6, 4}});
		Result r = parse(d, 256, c.name);
		EXPECT_EQ(r.log, c.log);
		EXPECT_EQ(r.parts.size(), 4u);
	}
	// A 16-minor disk neither records nor logs partition 16.
	FakeDisk d = disk_of(1 << 20);
	record(d, 0, {{0, 0x05, 8, 1000}});
	for (uint32_t i = 0; i < 12; i++)
		record(d, 8 + 10 * i, {{0, 0x83, 1, 4}, {0, 0x05, 10 * (i + 1), 10}});
	Result r = parse(d, 16);
	EXPECT_EQ(r.log.find("sda16"), std::string::npos) << r.log;
	EXPECT_NE(r.log.find(" sda15 >\n"), std::string::npos) << r.log;
}
