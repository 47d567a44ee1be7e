// The loader's flow: read what the Multiboot loader handed over, place the
// kernel image, fill the boot parameter block and enter the kernel in
// 64-bit mode. What it hands over is printed on the serial port in the
// fixed format described in README.md, so tests can compare it with what
// the kernel reports.
#include "boot_block.h"
#include "cmdline.h"
#include "elf_load.h"
#include "memmap.h"
#include "multiboot.h"
#include "paging.h"

// All of this lies in the loader's own memory, just above 1 MB: below
// 1 GB and clear of the BIOS areas, of the image and of the ramdisk.
alignas(4096) static boot_block block;
alignas(4096) static u8 bdinfo_page[PAGE_SIZE];
alignas(16) static char kernel_cmdline[BOOT_CMDLINE_SIZE];
alignas(16) static u8 entry_stack[PAGE_SIZE];
static char mb_cmdline[4096];
static memory_map memmap;

static u8 read_phys8(u32 addr)
{
	u8 v;
	// Through asm, so the compiler does not treat a fixed low address as
	// an object of unknown size.
	asm volatile("movb (%1), %0" : "=q"(v) : "r"(addr));
	return v;
}

static range module_range(const multiboot_module *m)
{
	return {m->mod_start, m->mod_end > m->mod_start ? m->mod_end : m->mod_start};
}

// QEMU puts the modules right after the loader, where a large kernel file
// or ramdisk runs into the image's target range: such a module is copied
// to the top of RAM below 1 GB, clear of everything still needed. Its own
// old copy is not in the way: the target may overlap it, and the copy then
// runs in the direction that reads each byte before it is overwritten.
static void move_out_of_the_way(range *mod, const char *what, const range *avoid, int nr)
{
	range others[8];
	int n = 0;
	for (int i = 0; i < nr && n < 8; i++)
		if (avoid[i].start != mod->start || avoid[i].end != mod->end)
			others[n++] = avoid[i];
	u64 size = mod->end - mod->start;
	u64 to = memmap_find_top(&memmap, size, GB(1), others, n);
	if (!to)
		fatal("no room to move the %s module (%llu bytes) out of the kernel's way", what, size);
	lprintf("loader: moving %s module %08llx-%08llx to %08llx\n", what, mod->start, mod->end, to);
	memmove((void *)(u32)to, (const void *)(u32)mod->start, (size_t)size);
	mod->end = to + size;
	mod->start = to;
}

static void fill_block(const multiboot_info *mbi, const range &ramdisk)
{
	u32 mem_upper = mbi->flags & MB_INFO_MEMORY ? mbi->mem_upper : 0;
	u8 col = read_phys8(0x450), row = read_phys8(0x451);

	block.orig_x = col < 80 ? col : 0;
	block.orig_y = row < 25 ? row : 0;
	block.ext_mem_k = (u16)(mem_upper < 0xfc00 ? mem_upper : 0xfc00);
	block.orig_video_mode = 3;
	block.orig_video_cols = 80;
	block.orig_video_lines = 25;
	block.orig_video_isVGA = 1;
	block.orig_video_points = 16;
	block.alt_mem_k = mem_upper;

	block.e820_entries = (u8)memmap.nr;
	memcpy(block.e820_map, memmap.map, memmap.nr * sizeof(boot_e820_entry));

	// What an image's own header would carry: root read-only until the
	// command line says otherwise, the normal video mode.
	block.root_flags = 1;
	block.vid_mode = 0xffff;
	block.boot_flag = 0xaa55;
	block.header = BOOT_HDR_MAGIC;
	block.version = BOOT_PROTOCOL_VERSION;
	block.type_of_loader = BOOT_LOADER_TYPE;
	block.loadflags = 0x01;		/* loaded high */
	block.ramdisk_image = (u32)ramdisk.start;
	block.ramdisk_size = (u32)(ramdisk.end - ramdisk.start);
	block.cmd_line_ptr = (u32)kernel_cmdline;
	block.cmdline_size = BOOT_CMDLINE_SIZE - 1;
	block.setup_data = 0;
	block.bdinfo_addr = (u32)bdinfo_page;
}

static void report(const kernel_image &img, const range &ramdisk)
{
	for (u32 i = 0; i < memmap.nr; i++) {
		const boot_e820_entry &e = memmap.map[i];
		lprintf("loader: e820: %016llx-%016llx type %u\n", e.addr, e.addr + e.size, e.type);
	}
	lprintf("loader: kernel: %08llx-%08llx entry %08llx\n", img.start, img.end, img.entry);
	lprintf("loader: load offset: 0x%llx\n", img.offset);
	if (ramdisk.end > ramdisk.start)
		lprintf("loader: ramdisk: %08llx-%08llx\n", ramdisk.start, ramdisk.end);
	else
		lprintf("loader: ramdisk: none\n");
	lprintf("loader: boot parameters: %08x\n", (u32)&block);
	lprintf("loader: cmdline: %s\n", kernel_cmdline);
}

extern "C" [[noreturn]] void loader_main(u32 magic, u32 mbi_addr)
{
	serial_init();
	lprintf("loader: Vorix boot loader\n");
	if (magic != MULTIBOOT_BOOT_MAGIC)
		fatal("not started by a Multiboot loader (magic %08x)", magic);

	// Everything the Multiboot loader left in memory is copied or
	// noted before anything is moved.
	const multiboot_info *mbi = (const multiboot_info *)mbi_addr;
	if (mbi->flags & MB_INFO_CMDLINE) {
		const char *s = (const char *)mbi->cmdline;
		size_t n = strlen(s);
		if (n >= sizeof(mb_cmdline))
			n = sizeof(mb_cmdline) - 1;
		memcpy(mb_cmdline, s, n);
	}
	memmap_from_multiboot(mbi, &memmap);
	if (!(mbi->flags & MB_INFO_MODS) || !mbi->mods_count)
		fatal("no kernel module (boot with -initrd \"kernel[,ramdisk]\")");
	const multiboot_module *mods = (const multiboot_module *)mbi->mods_addr;
	range kmod = module_range(&mods[0]);
	range rmod = mbi->mods_count > 1 ? module_range(&mods[1]) : range{0, 0};
	if (mbi->mods_count > 2)
		lprintf("loader: warning: %u modules after the ramdisk ignored\n", mbi->mods_count - 2);

	loader_options opts = {};
	if (!cmdline_prepare(mb_cmdline, kernel_cmdline, sizeof(kernel_cmdline), &opts))
		lprintf("loader: warning: command line cut to %u bytes\n", BOOT_CMDLINE_SIZE - 1);

	kernel_image img;
	elf_inspect((u32)kmod.start, (u32)(kmod.end - kmod.start), opts.load_offset, &img);
	range loader = {(u32)_loader_start, align_up((u32)_loader_end, PAGE_SIZE)};
	if (img.start < MB(1) || overlaps(img.start, img.end, loader.start, loader.end))
		fatal("kernel range %08llx-%08llx overlaps the loader", img.start, img.end);
	if (!memmap_is_ram(&memmap, img.start, img.end))
		fatal("kernel range %08llx-%08llx is not usable RAM", img.start, img.end);

	// Of the kernel file only the part loading reads must survive; the
	// rest (symbols, debug information) may be overwritten.
	kmod.end = kmod.start + img.file_used;
	range avoid[5] = {loader, {img.start, img.end}, kmod, rmod};
	int nr = 4;
	if (overlaps(kmod.start, kmod.end, img.start, img.end)) {
		move_out_of_the_way(&kmod, "kernel", avoid, nr);
		avoid[nr++] = kmod;
	}
	if (rmod.end > rmod.start && overlaps(rmod.start, rmod.end, img.start, img.end))
		move_out_of_the_way(&rmod, "ramdisk", avoid, nr);

	elf_load((u32)kmod.start, &img);
	fill_block(mbi, rmod);
	report(img, rmod);

	handover_entry = img.entry;
	handover_bp = (u32)&block;
	handover_stack = (u32)entry_stack + sizeof(entry_stack);
	enter_long_mode(paging_build_identity());
}
