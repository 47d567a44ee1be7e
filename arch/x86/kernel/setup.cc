// Architecture set-up: what the loader handed over becomes the memory map,
// the early reservations, the direct mapping, the initial ramdisk and the
// crash-kernel area, in a fixed order.
#include "arch/x86/kernel/setup_steps.h"
#include "asm/bootparam.h"
#include "asm/e820.h"
#include "asm/page.h"
#include "asm/processor.h"
#include "asm/sections.h"
#include "asm/setup.h"
#include "asm/x86_init.h"
#include "vorix/bootmem.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/ioport.h"
#include "vorix/mm.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/vt_kern.h"

#define RAMDISK_IMAGE_START_MASK 0x07ff
#define RAMDISK_PROMPT_FLAG 0x8000
#define RAMDISK_LOAD_FLAG 0x4000
#define MS_RDONLY 1
#define CRASH_KERNEL_SIZE 0x4000000UL	/* fixed on this platform */
#define CRASH_KERNEL_ALIGN 0x1000000UL
#define MAX_MAP_CHUNK 0x40000UL

extern "C" {
unsigned long max_low_pfn_mapped;
unsigned long max_pfn, max_low_pfn, num_physpages;
void *high_memory;
unsigned long bdinfo_start;
EXPORT_SYMBOL(bdinfo_start);
int bootloader_type, bootloader_version;
EXPORT_SYMBOL(bootloader_type);
EXPORT_SYMBOL(bootloader_version);
u16 saved_video_mode;
EXPORT_SYMBOL(saved_video_mode);
dev_t ROOT_DEV;
EXPORT_SYMBOL(ROOT_DEV);
unsigned long initrd_start, initrd_end;
int initrd_below_start_ok;
int rd_image_start, rd_prompt, rd_doload;
EXPORT_SYMBOL(rd_doload);
EXPORT_SYMBOL(rd_image_start);
EXPORT_SYMBOL(rd_prompt);
unsigned long root_mountflags = MS_RDONLY;
EXPORT_SYMBOL(root_mountflags);
unsigned long _brk_start = (unsigned long)__brk_base;
unsigned long _brk_end = (unsigned long)__brk_base;
screen_info screen_info;
EXPORT_SYMBOL(screen_info);
u8 edid_info[0x80];
EXPORT_SYMBOL(edid_info);
resource crashk_res = {.name = "Crash kernel", .flags = IORESOURCE_BUSY | IORESOURCE_MEM};
}

static char command_line[COMMAND_LINE_SIZE];

static resource code_resource = {.name = "Kernel code", .flags = IORESOURCE_BUSY | IORESOURCE_MEM};
static resource data_resource = {.name = "Kernel data", .flags = IORESOURCE_BUSY | IORESOURCE_MEM};
static resource bss_resource = {.name = "Kernel bss", .flags = IORESOURCE_BUSY | IORESOURCE_MEM};

extern "C" void *__init extend_brk(size_t size, size_t align)
{
	BUG_ON(_brk_start == 0);
	BUG_ON(align & (align - 1));

	_brk_end = (_brk_end + (align - 1)) & ~(align - 1);
	BUG_ON((char *)(_brk_end + size) > __brk_limit);

	void *ret = (void *)_brk_end;
	_brk_end += size;
	memset(ret, 0, size);
	return ret;
}

static void __init reserve_brk(void)
{
	if (_brk_end > _brk_start)
		reserve_early(__pa(_brk_start), __pa(_brk_end), "BRK");
	// Sealed: later extend_brk calls stop the system.
	_brk_start = 0;
}

static void __init copy_loader_fields(void)
{
	const setup_header &hdr = boot_params.hdr;

	ROOT_DEV = ((dev_t)(hdr.root_dev >> 8) << 20) | (hdr.root_dev & 0xff);
	screen_info = boot_params.screen_info;
	memcpy(edid_info, boot_params.edid_info, sizeof(edid_info));
	saved_video_mode = hdr.vid_mode;
	bootloader_type = hdr.type_of_loader;
	if ((bootloader_type >> 4) == 0xe) {
		bootloader_type &= 0xf;
		bootloader_type |= (hdr.ext_loader_type + 0x10) << 4;
	}
	bootloader_version = bootloader_type & 0xf;
	bootloader_version |= hdr.ext_loader_ver << 4;

	rd_image_start = hdr.ram_size & RAMDISK_IMAGE_START_MASK;
	rd_prompt = (hdr.ram_size & RAMDISK_PROMPT_FLAG) != 0;
	rd_doload = (hdr.ram_size & RAMDISK_LOAD_FLAG) != 0;
}

// Set-up data records are read only from loaders that speak a protocol
// new enough to have them.
static bool __init has_setup_data(void) { return boot_params.hdr.version > 0x208; }

static void __init parse_setup_data(void)
{
	if (!has_setup_data())
		return;
	for (u64 pa_data = boot_params.hdr.setup_data; pa_data;) {
		setup_data *data = (setup_data *)early_memremap(pa_data, PAGE_SIZE);
		if (data->type == SETUP_E820_EXT)
			parse_e820_ext(data, pa_data);
		pa_data = data->next;
		early_iounmap(data, PAGE_SIZE);
	}
}

static void __init e820_reserve_setup_data(void)
{
	if (!has_setup_data())
		return;
	bool found = false;
	for (u64 pa_data = boot_params.hdr.setup_data; pa_data;) {
		setup_data *data = (setup_data *)early_memremap(pa_data, sizeof(*data));
		e820_update_range(pa_data, sizeof(*data) + data->len, E820_RAM, E820_RESERVED_KERN);
		found = true;
		pa_data = data->next;
		early_iounmap(data, sizeof(*data));
	}
	if (!found)
		return;
	sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map);
	memcpy(&e820_saved, &e820, sizeof(e820));
	printk(KERN_INFO "extended physical RAM map:\n");
	e820_print_map("reserve setup_data");
}

static void __init reserve_early_setup_data(void)
{
	if (!has_setup_data())
		return;
	for (u64 pa_data = boot_params.hdr.setup_data; pa_data;) {
		setup_data *data = (setup_data *)early_memremap(pa_data, sizeof(*data));
		char buf[32];
		snprintf(buf, sizeof(buf), "setup data %x", data->type);
		reserve_early(pa_data, pa_data + sizeof(*data) + data->len, buf);
		pa_data = data->next;
		early_iounmap(data, sizeof(*data));
	}
}

static void __init relocate_initrd(u64 ramdisk_image, u64 ramdisk_size, u64 end_of_lowmem)
{
	u64 ramdisk_end = ramdisk_image + ramdisk_size;
	u64 ramdisk_here = find_e820_area(0, end_of_lowmem, ramdisk_size, PAGE_SIZE);
	if (ramdisk_here == (u64)-1)
		panic("Cannot find place for new RAMDISK of size %lld\n", (long long)ramdisk_size);

	reserve_early(ramdisk_here, ramdisk_here + ramdisk_size, "NEW RAMDISK");
	initrd_start = (unsigned long)__va(ramdisk_here);
	initrd_end = initrd_start + ramdisk_size;
	printk(KERN_INFO "Allocated new RAMDISK: %08llx - %08llx\n", (unsigned long long)ramdisk_here,
	       (unsigned long long)(ramdisk_here + ramdisk_size));

	u64 q = ramdisk_here;
	u64 area_size = ramdisk_size;
	u64 start = ramdisk_image;
	if (start < end_of_lowmem) {
		u64 clen = min(end_of_lowmem - start, area_size);
		memcpy(__va(q), __va(start), clen);
		q += clen;
		start += clen;
		area_size -= clen;
	}
	while (area_size) {
		u64 slop = start & ~PAGE_MASK;
		u64 clen = min(area_size, MAX_MAP_CHUNK - slop);
		char *p = (char *)early_memremap(start & PAGE_MASK, clen + slop);
		memcpy(__va(q), p + slop, clen);
		early_iounmap(p, clen + slop);
		q += clen;
		start += clen;
		area_size -= clen;
	}
	printk(KERN_INFO "Move RAMDISK from %016llx - %016llx to %08llx - %08llx\n",
	       (unsigned long long)ramdisk_image, (unsigned long long)(ramdisk_end - 1),
	       (unsigned long long)ramdisk_here, (unsigned long long)(ramdisk_here + ramdisk_size - 1));
}

static void __init reserve_initrd(void)
{
	u64 ramdisk_image = boot_params.hdr.ramdisk_image;
	u64 ramdisk_size = boot_params.hdr.ramdisk_size;
	u64 ramdisk_end = ramdisk_image + ramdisk_size;
	u64 end_of_lowmem = max_low_pfn_mapped << PAGE_SHIFT;

	if (!boot_params.hdr.type_of_loader || !ramdisk_image || !ramdisk_size)
		return;

	initrd_start = 0;
	if (ramdisk_size >= (end_of_lowmem >> 1)) {
		free_early(ramdisk_image, ALIGN(ramdisk_end, (u64)PAGE_SIZE));
		printk(KERN_ERR "initrd too large to handle, disabling initrd\n");
		return;
	}

	printk(KERN_INFO "RAMDISK: %08llx - %08llx\n", (unsigned long long)ramdisk_image,
	       (unsigned long long)ramdisk_end);

	if (ramdisk_end <= end_of_lowmem) {
		initrd_start = (unsigned long)__va(ramdisk_image);
		initrd_end = initrd_start + ramdisk_size;
		return;
	}

	relocate_initrd(ramdisk_image, ramdisk_size, end_of_lowmem);
	free_early(ramdisk_image, ALIGN(ramdisk_end, (u64)PAGE_SIZE));
}

static void __init reserve_crashkernel(void)
{
	unsigned long long total_mem = (unsigned long long)max_pfn << PAGE_SHIFT;
	unsigned long long crash_size = 0, crash_base = 0;

	// The option is read, but this platform always reserves its fixed area.
	(void)parse_crashkernel(boot_command_line, total_mem, &crash_size, &crash_base);
	crash_size = CRASH_KERNEL_SIZE;

	u64 start = 0;
	for (;;) {
		start = find_e820_area(start, ULONG_MAX, crash_size, CRASH_KERNEL_ALIGN);
		if (start == (u64)-1) {
			printk(KERN_INFO "crashkernel reservation failed. No suitable area found.\n");
			return;
		}
		if (reserve_bootmem_generic(start, crash_size, BOOTMEM_EXCLUSIVE) >= 0)
			break;
		start += CRASH_KERNEL_ALIGN;
	}

	printk(KERN_INFO "Reserving %ldMB of memory at %ldMB for crashkernel (System RAM: %ldMB)\n",
	       (unsigned long)(crash_size >> 20), (unsigned long)(start >> 20),
	       (unsigned long)(total_mem >> 20));
	crashk_res.start = start;
	crashk_res.end = start + crash_size - 1;
	(void)insert_resource(&iomem_resource, &crashk_res);
}

// Firmware known to corrupt low memory during suspend and similar events.
static int __init dmi_low_memory_corruption(const dmi_system_id *d)
{
	printk(KERN_NOTICE "%s detected: BIOS may corrupt low RAM, working around it.\n", d->ident);
	e820_update_range(0, 0x10000, E820_RAM, E820_RESERVED);
	sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map);
	return 0;
}

static const dmi_system_id bad_bios_dmi_table[] __initconst = {
	{.callback = dmi_low_memory_corruption, .ident = "AMI BIOS",
	 .matches = {DMI_MATCH(DMI_BIOS_VENDOR, "American Megatrends Inc.")}},
	{.callback = dmi_low_memory_corruption, .ident = "Phoenix BIOS",
	 .matches = {DMI_MATCH(DMI_BIOS_VENDOR, "Phoenix Technologies")}},
	{.callback = dmi_low_memory_corruption, .ident = "Phoenix/MSC BIOS",
	 .matches = {DMI_MATCH(DMI_BIOS_VENDOR, "Phoenix/MSC")}},
	{.callback = dmi_low_memory_corruption, .ident = "AMI BIOS",
	 .matches = {DMI_MATCH(DMI_BOARD_NAME, "DG45ID")}},
	{.callback = dmi_low_memory_corruption, .ident = "AMI BIOS",
	 .matches = {DMI_MATCH(DMI_BOARD_NAME, "DG45FC")}},
	{.callback = dmi_low_memory_corruption, .ident = "Phoenix BIOS",
	 .matches = {DMI_MATCH(DMI_PRODUCT_NAME, "Inspiron 1012")}},
	{}
};

static bool __init cpu_has_gbpages(void)
{
	u32 a = 0x80000000, b, c = 0, d;
	native_cpuid(&a, &b, &c, &d);
	if (a < 0x80000001)
		return false;
	a = 0x80000001;
	c = 0;
	native_cpuid(&a, &b, &c, &d);
	return d & (1u << 26);
}

extern "C" void __init setup_arch(char **cmdline_p)
{
	printk(KERN_INFO "Command line: %s\n", boot_command_line);

	early_trap_init();
	early_cpu_init();
	early_ioremap_init();

	copy_loader_fields();

	x86_init.oem.arch_setup();
	setup_memory_map();
	parse_setup_data();
	e820_reserve_setup_data();

	if (!boot_params.hdr.root_flags)
		root_mountflags &= ~MS_RDONLY;

	init_mm.start_code = (unsigned long)_text;
	init_mm.end_code = (unsigned long)_etext;
	init_mm.end_data = (unsigned long)_edata;
	mm_exec_layout(&init_mm).brk = _brk_end;
	code_resource.start = __pa_symbol(_text);
	code_resource.end = __pa_symbol(_etext) - 1;
	data_resource.start = __pa_symbol(_etext);
	data_resource.end = __pa_symbol(_edata) - 1;
	bss_resource.start = __pa_symbol(__bss_start);
	bss_resource.end = __pa_symbol(__bss_stop) - 1;

	strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
	*cmdline_p = command_line;

	check_efer();
	e820_kernel_end = __pa_symbol(_end);
	parse_early_param();
	check_efer();

	reserve_early_setup_data();

	if (acpi_mps_check()) {
		disable_apic = 1;
		clear_boot_cpu_apic();
	}
	early_dump_pci_devices();
	finish_e820_parsing();

	dmi_scan_machine();
	dmi_check_system(bad_bios_dmi_table);
	init_hypervisor_platform();
	x86_init.resources.probe_roms();
	(void)insert_resource(&iomem_resource, &code_resource);
	(void)insert_resource(&iomem_resource, &data_resource);
	(void)insert_resource(&iomem_resource, &bss_resource);
	early_gart_iommu_check();

	max_pfn = e820_end_of_ram_pfn();
	early_reserve_e820_mpc_new();
	mtrr_bp_init();
	if (mtrr_trim_uncached_memory(max_pfn))
		max_pfn = e820_end_of_ram_pfn();
	num_physpages = max_pfn;
	if (max_pfn > (1UL << (32 - PAGE_SHIFT)))
		max_low_pfn = e820_end_of_low_ram_pfn();
	else
		max_low_pfn = max_pfn;
	high_memory = (char *)__va(max_pfn * PAGE_SIZE - 1) + 1;
	printk(KERN_DEBUG "initial memory mapped : 0 - %08lx\n", max_pfn_mapped << PAGE_SHIFT);

	reserve_brk();

	if (direct_gbpages && cpu_has_gbpages())
		printk(KERN_INFO "Using GB pages for direct mapping\n");
	else
		direct_gbpages = 0;
	max_low_pfn_mapped = init_memory_mapping(0, max_low_pfn << PAGE_SHIFT);
	max_pfn_mapped = max_low_pfn_mapped;
	if (max_pfn > max_low_pfn) {
		max_pfn_mapped = init_memory_mapping(1UL << 32, max_pfn << PAGE_SHIFT);
		max_low_pfn = max_pfn;
	}

	reserve_initrd();
	bdinfo_start = (unsigned long)__va(boot_params.bdinfo_addr);

	vsmp_init();
	io_delay_init();
	acpi_boot_table_init();
	early_acpi_boot_init();
	initmem_init(0, max_pfn);
	init_smp_flush();
	x86_init.mpparse.find_smp_config(1);

	reserve_crashkernel();
	dma32_reserve_bootmem();

	x86_init.paging.pagetable_setup_start(nullptr);
	paging_init();
	x86_init.paging.pagetable_setup_done(nullptr);

	setup_trampoline_page_table();
	map_vsyscall();
	early_quirks();
	acpi_boot_init();
	if (smp_found_config)
		x86_init.mpparse.get_smp_config(0);

	prefill_possible_map();
	init_apic_mappings();
	ioapic_init_mappings();

	e820_reserve_resources();
	e820_mark_nosave_regions(max_low_pfn);
	x86_init.resources.reserve_resources();
	e820_setup_gap();

	conswitchp = &vga_con;
	x86_init.oem.banner();
	mcheck_intel_therm_init();
}

static resource standard_io_resources[] = {
	{.start = 0x00, .end = 0x1f, .name = "dma1", .flags = IORESOURCE_BUSY | IORESOURCE_IO},
	{.start = 0x20, .end = 0x21, .name = "pic1", .flags = IORESOURCE_BUSY | IORESOURCE_IO},
	{.start = 0x40, .end = 0x43, .name = "timer0", .flags = IORESOURCE_BUSY | IORESOURCE_IO},
	{.start = 0x50, .end = 0x53, .name = "timer1", .flags = IORESOURCE_BUSY | IORESOURCE_IO},
	{.start = 0x60, .end = 0x60, .name = "keyboard", .flags = IORESOURCE_BUSY | IORESOURCE_IO},
	{.start = 0x64, .end = 0x64, .name = "keyboard", .flags = IORESOURCE_BUSY | IORESOURCE_IO},
	{.start = 0x80, .end = 0x8f, .name = "dma page reg", .flags = IORESOURCE_BUSY | IORESOURCE_IO},
	{.start = 0xa0, .end = 0xa1, .name = "pic2", .flags = IORESOURCE_BUSY | IORESOURCE_IO},
	{.start = 0xc0, .end = 0xdf, .name = "dma2", .flags = IORESOURCE_BUSY | IORESOURCE_IO},
	{.start = 0xf0, .end = 0xff, .name = "fpu", .flags = IORESOURCE_BUSY | IORESOURCE_IO},
};

extern "C" void __init reserve_standard_io_resources(void)
{
	for (auto &r : standard_io_resources)
		(void)request_resource(&ioport_resource, &r);
}
