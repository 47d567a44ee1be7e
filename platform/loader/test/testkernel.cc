// A stand-in kernel that checks what the loader hands over and reports it
// on the serial port, then ends the machine through the test-exit port
// (status 1 when every check passed, 3 otherwise).
#include "boot_block.h"
#include "loader.h"

// Checks the machine state, the loaded image and the boot block from inside the started kernel.
// test_main receives the entry registers, reads the control registers itself and passes each
// result to check, which counts failures for the final verdict. The serial port is set up first
// because every finding is printed there. Memory is read mostly through peek, and the
// address-space check walks the live page tables with it. The image and ramdisk ranges are
// collected before the placement checks, which need them as ranges to stay clear of.
#define LINK_PHYS 0x1000000ull

extern "C" {
extern char _text[], _end[], __per_cpu_load[];

// Globals, so the compiler cannot assume their contents.
u8 big_bss[MB(1)];
// Element i holds i * 2654435761 + 12345 modulo 2^32, so element 0 is 12345 and element 1 is
// 2654448106. The macros spell out all 4096 values as constants, which puts 16 KB of nonzero data
// in the image; test_main recomputes the same formula, so the two must change together.
u32 data_pattern[4096] = {
#define P4(i) (i) * 2654435761u + 12345u, (i + 1) * 2654435761u + 12345u, \
	(i + 2) * 2654435761u + 12345u, (i + 3) * 2654435761u + 12345u
#define P16(i) P4(i), P4(i + 4), P4(i + 8), P4(i + 12)
#define P64(i) P16(i), P16(i + 16), P16(i + 32), P16(i + 48)
#define P256(i) P64(i), P64(i + 64), P64(i + 128), P64(i + 192)
#define P1024(i) P256(i), P256(i + 256), P256(i + 512), P256(i + 768)
	P1024(0u), P1024(1024u), P1024(2048u), P1024(3072u)
};
__attribute__((section(".data..percpu"))) char percpu_tag[16] = "percpu segment";
}

static int failures;

// A failure is counted and the run goes on, so one boot reports all the checks that fail.
static void check(bool ok, const char *what)
{
	if (!ok) {
		lprintf("testkernel: FAILED: %s\n", what);
		failures++;
	}
}

// The load is written in assembly so the compiler must really perform it and cannot substitute a
// value it believes the memory holds. T sets the width of the access.
template <typename T> static T peek(u64 addr)
{
	T v;
	asm volatile("mov (%1), %0" : "=r"(v) : "r"(addr) : "memory");
	return v;
}

// Walks the active page tables; true with *pa set when va is mapped
// writable.
static bool translate(u64 va, u64 *pa)
{
	u64 cr3;
	asm volatile("mov %%cr3, %0" : "=r"(cr3));
	const u64 addr_mask = 0x000ffffffffff000ull;
	u64 table = cr3 & addr_mask;
	// Level 3 is the top table. Each level takes nine address bits, at shifts 39, 30, 21 and 12:
	// for va 0x40200000 the indexes are 0, 1, 1 and 0.
	for (int level = 3; level >= 0; level--) {
		unsigned shift = 12 + 9 * level;
		u64 e = peek<u64>(table + ((va >> shift) & 511) * 8);
		// Bits 0 and 1 are present and writable. Both are required at each level, as a read-only
		// upper entry makes everything below it read-only.
		if ((e & 3) != 3)
			return false;
		// Bit 7 marks a large page only at levels 2 (1 GB) and 1 (2 MB), which end the walk early.
		// The span then decides how many low bits come from va.
		if (level == 0 || (level <= 2 && (e & 0x80))) {
			u64 span = 1ull << shift;
			*pa = (e & addr_mask & ~(span - 1)) + (va & (span - 1));
			return true;
		}
		table = e & addr_mask;
	}
	return false;
}

static bool identity_mapped_4g(void)
{
	// Both ends of each 2 MB step are translated, so a step split into smaller pages is sampled at
	// its first and last page.
	for (u64 va = 0; va < GB(4); va += MB(2)) {
		u64 pa;
		if (!translate(va, &pa) || pa != va)
			return false;
		if (!translate(va + MB(2) - 8, &pa) || pa != va + MB(2) - 8)
			return false;
	}
	return true;
}

static u64 rdmsr(u32 msr)
{
	u32 lo, hi;
	asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
	return ((u64)hi << 32) | lo;
}

// Where the loader must not put its own data.
static bool clear_of_reserved(u64 start, u64 len, const range *busy, int nr)
{
	u64 end = start + len;
	// The BIOS keeps the segment of its extended data area at 0x40e; shifting by 4 gives the
	// address. A zero or a value above 0x9f000 is replaced by 0x9f000, so 0x9fc0 (address 0x9fc00)
	// still reserves from 0x9f000 up.
	u64 ebda = (u64)peek<u16>(0x40e) << 4;
	if (!ebda || ebda > 0x9f000)
		ebda = 0x9f000;
	const range fixed[] = {{0, 0x1000}, {0x6000, 0x8000}, {ebda, MB(1)}};
	for (const range &r : fixed)
		if (overlaps(start, end, r.start, r.end))
			return false;
	for (int i = 0; i < nr; i++)
		if (overlaps(start, end, busy[i].start, busy[i].end))
			return false;
	return end <= GB(1);
}

// The pattern tests/machine/run_case.py writes: 16-byte records
// { 'VXRD', index, file size, index ^ 0xa5a5a5a5 }, cut at the file size.
// One record per page and the last one are enough to show that the
// ramdisk arrived whole and in place, and keep the check cheap on slow
// virtual machines.
static bool ramdisk_record_ok(u64 addr, u32 size, u32 off)
{
	u32 k = off / 16;
	const u32 rec[4] = {0x44525856u, k, size, k ^ 0xa5a5a5a5u};
	return !memcmp((const void *)(addr + off), rec, size - off < 16 ? size - off : 16);
}

static bool ramdisk_pattern_ok(u64 addr, u32 size)
{
	for (u32 off = 0; off < size; off += PAGE_SIZE)
		if (!ramdisk_record_ok(addr, size, off))
			return false;
	// The page steps can miss the tail. For size 10000 they test offsets 0, 4096 and 8192, and
	// this tests 9984. An empty ramdisk passes, and the test for zero also keeps size - 1 from
	// wrapping.
	return !size || ramdisk_record_ok(addr, size, (size - 1) / 16 * 16);
}

extern "C" [[noreturn]] void test_main(u64 bp, u64 here, u64 entry_rsp, u64 flags)
{
	serial_init();
	const boot_block *b = (const boot_block *)bp;
	u64 cr0, cr4;
	u16 cs;
	asm volatile("mov %%cr0, %0; mov %%cr4, %1; mov %%cs, %2" : "=r"(cr0), "=r"(cr4), "=r"(cs));
	u64 efer = rdmsr(0xc0000080);
	u64 image_start = (u64)_text, image_end = (u64)_end;

	lprintf("testkernel: rsi=%016lx rip=%016lx cs=%x flags=%lx rsp=%016lx\n", bp, here, cs,
		flags, entry_rsp);
	check(here == (u64)_text, "entered at the first byte of the image");
	check(!(flags & (1 << 9)), "interrupts off");
	check(!(flags & (1 << 10)), "direction flag clear");
	check((efer & 0x500) == 0x500, "EFER.LME and EFER.LMA set");
	check((cr0 & 0x80000001) == 0x80000001, "paging and protection on");
	check(cr4 & 0x20, "PAE on");
	// The 256 bytes below the entry stack pointer are what the first pushes would overwrite, so
	// they must lie outside the image.
	check(entry_rsp && !(entry_rsp & 15) && entry_rsp <= GB(1) &&
	      !overlaps(entry_rsp - 256, entry_rsp, image_start, image_end),
	      "a usable stack");
	// The walk only reads the tables; the load that follows uses the mapping itself, 16 bytes
	// below 4 GB.
	check(identity_mapped_4g(), "first 4 GB identity-mapped");
	(void)peek<u8>(0xfffffff0);

	u64 offset = image_start - LINK_PHYS;
	lprintf("testkernel: load offset: 0x%lx\n", offset);
	check(!(offset & (PAGE_SIZE - 1)), "load offset page-aligned");

	bool bss_clear = true;
	for (u64 i = 0; i < sizeof(big_bss); i += 64)
		bss_clear &= peek<u64>((u64)big_bss + i) == 0;
	check(bss_clear, "BSS cleared");
	bool data_ok = true;
	for (u32 i = 0; i < 4096; i++)
		data_ok &= peek<u32>((u64)&data_pattern[i]) == i * 2654435761u + 12345u;
	check(data_ok, "data segment copied");
	check(!memcmp(__per_cpu_load, "percpu segment", 15), "segment linked at 0 placed by its physical address");

	// The count is checked only after this loop, so the loop has its own bound to stay inside the
	// array.
	for (unsigned i = 0; i < b->e820_entries && i < BOOT_E820_MAX; i++) {
		const boot_e820_entry &e = b->e820_map[i];
		lprintf("testkernel: e820: %016lx-%016lx type %u\n", e.addr, e.addr + e.size, e.type);
	}
	check(b->e820_entries >= 2 && b->e820_entries <= BOOT_E820_MAX, "E820 entry count");
	const char *cmdline = (const char *)(u64)b->cmd_line_ptr;
	check(cmdline && strlen(cmdline) < BOOT_CMDLINE_SIZE, "command line present");
	lprintf("testkernel: cmdline: %s\n", cmdline ? cmdline : "");
	lprintf("testkernel: screen: row %u col %u cols %u lines %u vga %u\n", b->orig_y, b->orig_x,
		b->orig_video_cols, b->orig_video_lines, b->orig_video_isVGA);
	check(b->orig_video_cols == 80 && b->orig_video_lines == 25 && b->orig_video_isVGA == 1,
	      "80x25 VGA text screen");
	lprintf("testkernel: loader type 0x%x version 0x%x ext_mem_k %u alt_mem_k %u\n",
		b->type_of_loader, b->version, b->ext_mem_k, b->alt_mem_k);
	check(b->type_of_loader != 0, "loader type set");
	check(b->version == 0x206 && b->setup_data == 0, "protocol 0x206, no set-up data");
	// The older field stops at 0xfc00 KB, which is 63 MB: an alt_mem_k of 130048 must give an
	// ext_mem_k of 64512.
	check(b->ext_mem_k == (b->alt_mem_k < 0xfc00 ? b->alt_mem_k : 0xfc00), "ext_mem_k");

	range busy[2] = {{image_start, image_end}, {0, 0}};
	if (b->ramdisk_size) {
		u64 rd = b->ramdisk_image;
		lprintf("testkernel: ramdisk: %08lx-%08lx\n", rd, rd + b->ramdisk_size);
		busy[1] = {rd, rd + b->ramdisk_size};
		check(!overlaps(rd, rd + b->ramdisk_size, image_start, image_end), "ramdisk clear of the image");
		check(ramdisk_pattern_ok(rd, b->ramdisk_size), "ramdisk contents");
	} else {
		lprintf("testkernel: ramdisk: none\n");
	}
	check(clear_of_reserved(bp, BOOT_BLOCK_SIZE, busy, 2), "boot block placed clear");
	check(clear_of_reserved(b->cmd_line_ptr, BOOT_CMDLINE_SIZE, busy, 2), "command line placed clear");
	// A zero address fails at once, and the loop below reads the page only if its placement
	// passed.
	bool bdinfo_zero = b->bdinfo_addr && clear_of_reserved(b->bdinfo_addr, PAGE_SIZE, busy, 2);
	for (u64 i = 0; bdinfo_zero && i < PAGE_SIZE; i += 8)
		bdinfo_zero = peek<u64>(b->bdinfo_addr + i) == 0;
	check(bdinfo_zero, "board-information page placed clear and zeroed");

	lprintf("testkernel: %s\n", failures ? "FAIL" : "PASS");
	// The exit status is twice the written value plus one, so 0 ends with 1 and 1 ends with 3.
	outb(0xf4, failures ? 1 : 0);
	for (;;)
		asm volatile("cli; hlt");
}
