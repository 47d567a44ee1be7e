#pragma once
// An in-memory block device under the journal: a buffer cache of our own
// over a byte array, synchronous I/O, and failure injection. Writes can be
// cut off after a budget (a power cut: later writes never reach the disk
// but are reported done), fail (I/O error) or refuse barriers. Any access
// beyond the end of the device fails the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/jbd.h"

namespace jenv {

struct disk {
	unsigned bs;
	std::vector<uint8_t> bytes;	/* what is on the platter */
	bdev bd{};
	inode bd_inode{};
	long write_budget = -1;		/* writes still persisted; -1: all */
	std::vector<uint32_t> writes;	/* block of every write submitted */
	std::vector<bool> persisted;	/* whether each write reached the disk */
	std::vector<uint32_t> reads;	/* block of every read submitted */
	std::set<uint32_t> read_errors, write_errors;
	bool refuse_barriers = false;
	bool hold_io = false;		/* writes wait for complete_io() */
	std::vector<buffer_head *> pending;
	unsigned barrier_writes = 0;

	disk(unsigned blocksize, uint32_t nblocks);
	uint32_t nblocks() const { return (uint32_t)(bytes.size() / bs); }
	uint8_t *block(uint32_t b) { return bytes.data() + (size_t)b * bs; }
};

// Ends the held writes (their data is taken now) and wakes their waiters.
void complete_io();

// The disk the buffer cache works on (one at a time).
void attach(disk *d);
// Drops every cached buffer; fails the test for one still referenced.
void drop_cache();
// Buffers currently referenced (leak checks).
unsigned buffers_in_use();
unsigned temp_heads_in_use();

// A journal inode of the given file-system blocks.
struct jinode {
	super_block sb{};
	inode ino{};
	std::vector<uint32_t> map;
};
void make_inode(jinode *ji, disk *d, std::vector<uint32_t> map);

// Reads "stat <8>" output of debugfs into the journal's block list.
std::vector<uint32_t> parse_debugfs_blocks(const std::string &stat_text);

// The monotonic clock the journal reads, in nanoseconds; each write
// advances it by 1000.
extern int64_t clock_ns;
// Timed sleeps taken (they return at once).
extern unsigned hrtimeouts;

}  // namespace jenv
