// The table manager: finds the root pointer, walks the root table (XSDT or
// RSDT), keeps one descriptor per firmware table and hands the tables out
// by signature and instance, checking their checksums.
#include "vorix/acpi.h"
#include "drivers/acpi/internal.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// The DSDT and FACS that the FADT names take the first two slots; the root
// table's own entries follow.
#define TABLE_INDEX_DSDT 0
#define TABLE_INDEX_FACS 1
#define TABLE_INDEX_FIRST_ROOT 2

// Where the root pointer may lie: the first KiB of the extended BIOS data
// area (its segment is the word at 0x40E), then the BIOS area below 1 MiB.
#define EBDA_PTR_LOCATION 0x40E
#define EBDA_WINDOW_SIZE 1024
#define HI_RSDP_WINDOW_BASE 0xE0000
#define HI_RSDP_WINDOW_SIZE 0x20000
#define RSDP_SCAN_STEP 16

struct root_table_list {
	acpi_table_desc *tables;
	u32 count;
	u32 size;
	bool allocated; // the list no longer lives in start-up memory
};

// Room for tables loaded later.
#define ROOT_TABLE_SIZE_INCREMENT 4

static root_table_list root_tables;

extern "C" {
acpi_table_fadt acpi_gbl_FADT;
u8 acpi_gbl_permanent_mmap;
}

// 0 when the bytes add up to 0 (mod 256).
static u8 acpi_tb_checksum(const u8 *buffer, u32 length)
{
	u8 sum = 0;
	for (u32 i = 0; i < length; i++)
		sum = (u8)(sum + buffer[i]);
	return sum;
}

static bool name_equal(const char *a, const char *b) { return memcmp(a, b, ACPI_NAME_SIZE) == 0; }

// A firmware table with a bad checksum is still used, as firmware often
// gets it wrong after editing a table; the warning is the diagnosis.
static void verify_checksum(const acpi_table_header *table, u32 length)
{
	u8 sum = acpi_tb_checksum((const u8 *)table, length);
	if (sum)
		printk(KERN_WARNING "ACPI Warning: Incorrect checksum in table [%4.4s] - %02X, should be %02X\n",
		       table->signature, table->checksum, (u8)(table->checksum - sum));
}

static bool rsdp_valid(const acpi_table_rsdp *rsdp)
{
	if (memcmp(rsdp->signature, ACPI_SIG_RSDP, 8) != 0)
		return false;
	if (acpi_tb_checksum((const u8 *)rsdp, ACPI_RSDP_CHECKSUM_LENGTH))
		return false;
	if (rsdp->revision >= 2 && acpi_tb_checksum((const u8 *)rsdp, ACPI_RSDP_XCHECKSUM_LENGTH))
		return false;
	return true;
}

// The first valid pointer on a 16-byte boundary of the window, or null.
static const u8 *scan_for_rsdp(const u8 *start, u32 length)
{
	for (u32 off = 0; off + sizeof(acpi_table_rsdp) <= length; off += RSDP_SCAN_STEP) {
		if (rsdp_valid((const acpi_table_rsdp *)(start + off)))
			return start + off;
	}
	return nullptr;
}

extern "C" acpi_status acpi_find_root_pointer(u64 *rsdp_address)
{
	// The EBDA segment, when the BIOS data area names a plausible one.
	u16 *ebda_ptr = (u16 *)acpi_os_map_memory(EBDA_PTR_LOCATION, sizeof(u16));
	if (!ebda_ptr)
		return AE_NO_MEMORY;
	u32 ebda = (u32)*ebda_ptr << 4;
	acpi_os_unmap_memory(ebda_ptr, sizeof(u16));

	if (ebda > 0x400) {
		u8 *window = (u8 *)acpi_os_map_memory(ebda, EBDA_WINDOW_SIZE);
		if (!window)
			return AE_NO_MEMORY;
		const u8 *found = scan_for_rsdp(window, EBDA_WINDOW_SIZE);
		acpi_os_unmap_memory(window, EBDA_WINDOW_SIZE);
		if (found) {
			*rsdp_address = ebda + (u64)(found - window);
			return AE_OK;
		}
	}

	u8 *window = (u8 *)acpi_os_map_memory(HI_RSDP_WINDOW_BASE, HI_RSDP_WINDOW_SIZE);
	if (!window)
		return AE_NO_MEMORY;
	const u8 *found = scan_for_rsdp(window, HI_RSDP_WINDOW_SIZE);
	acpi_os_unmap_memory(window, HI_RSDP_WINDOW_SIZE);
	if (found) {
		*rsdp_address = HI_RSDP_WINDOW_BASE + (u64)(found - window);
		return AE_OK;
	}

	printk(KERN_ERR "ACPI Error: A valid RSDP was not found\n");
	return AE_NOT_FOUND;
}

static void print_table_header(u64 address, const acpi_table_header *h)
{
	if (name_equal(h->signature, ACPI_SIG_FACS)) {
		// The FACS has only a signature and a length.
		printk(KERN_INFO "ACPI: %4.4s %016llx %05X\n", h->signature,
		       (unsigned long long)address, h->length);
		return;
	}
	printk(KERN_INFO "ACPI: %4.4s %016llx %05X (v%02d %6.6s %8.8s %08X %4.4s %08X)\n",
	       h->signature, (unsigned long long)address, h->length, h->revision, h->oem_id,
	       h->oem_table_id, h->oem_revision, h->asl_compiler_id, h->asl_compiler_revision);
}

// Maps the header of the table at the address, records its signature and
// length in the slot and prints it. A table shorter than its own header
// (other than the FACS, whose header is shorter) is left out.
static acpi_status install_table(u64 address, u32 index, const char *expected_signature)
{
	if (!address || index >= root_tables.size)
		return AE_BAD_PARAMETER;
	acpi_table_header *h = (acpi_table_header *)acpi_os_map_memory(address, sizeof(*h));
	if (!h)
		return AE_NO_MEMORY;

	acpi_status status = AE_OK;
	bool facs = name_equal(h->signature, ACPI_SIG_FACS);
	if (expected_signature && !name_equal(h->signature, expected_signature)) {
		printk(KERN_ERR "ACPI Error: Invalid signature 0x%X for ACPI table, expected [%4.4s]\n",
		       *(u32 *)h->signature, expected_signature);
		status = AE_BAD_SIGNATURE;
	} else if (h->length < (facs ? 8u : sizeof(acpi_table_header))) {
		printk(KERN_ERR "ACPI Error: Invalid length 0x%X in table [%4.4s]\n", h->length,
		       h->signature);
		status = AE_BAD_HEADER;
	} else {
		acpi_table_desc *d = &root_tables.tables[index];
		d->address = address;
		d->pointer = nullptr;
		d->length = h->length;
		memcpy(d->signature, h->signature, ACPI_NAME_SIZE);
		d->flags = ACPI_TABLE_DESC_INSTALLED;
		print_table_header(address, h);
	}
	acpi_os_unmap_memory(h, sizeof(*h));
	return status;
}

// The FADT is kept as a copy (zero beyond the firmware's length, so that
// fields of a later revision read as absent); it names the DSDT and FACS.
static void parse_fadt(u32 index)
{
	acpi_table_desc *d = &root_tables.tables[index];
	acpi_table_header *t = (acpi_table_header *)acpi_os_map_memory(d->address, d->length);
	if (!t)
		return;
	verify_checksum(t, d->length);
	u32 len = d->length < sizeof(acpi_gbl_FADT) ? d->length : (u32)sizeof(acpi_gbl_FADT);
	memset(&acpi_gbl_FADT, 0, sizeof(acpi_gbl_FADT));
	memcpy(&acpi_gbl_FADT, t, len);
	acpi_os_unmap_memory(t, d->length);

	const u32 x_dsdt_end = __builtin_offsetof(acpi_table_fadt, Xdsdt) + 8;
	const u32 x_facs_end = __builtin_offsetof(acpi_table_fadt, Xfacs) + 8;
	u64 dsdt = len >= x_dsdt_end && acpi_gbl_FADT.Xdsdt ? acpi_gbl_FADT.Xdsdt : acpi_gbl_FADT.dsdt;
	u64 facs = len >= x_facs_end && acpi_gbl_FADT.Xfacs ? acpi_gbl_FADT.Xfacs : acpi_gbl_FADT.facs;
	if (dsdt)
		(void)install_table(dsdt, TABLE_INDEX_DSDT, ACPI_SIG_DSDT);
	if (facs)
		(void)install_table(facs, TABLE_INDEX_FACS, ACPI_SIG_FACS);
}

static acpi_status __init parse_root_table(u64 rsdp_address)
{
	acpi_table_rsdp *rsdp = (acpi_table_rsdp *)acpi_os_map_memory(rsdp_address, sizeof(*rsdp));
	if (!rsdp)
		return AE_NO_MEMORY;
	printk(KERN_INFO "ACPI: RSDP %016llx %05X (v%02d %6.6s)\n", (unsigned long long)rsdp_address,
	       rsdp->revision >= 2 ? rsdp->length : ACPI_RSDP_CHECKSUM_LENGTH, rsdp->revision,
	       rsdp->oem_id);

	u64 address;
	u32 entry_size;
	if (rsdp->revision > 1 && rsdp->xsdt_physical_address && !acpi_rsdt_forced) {
		address = rsdp->xsdt_physical_address;
		entry_size = 8;
	} else {
		address = rsdp->rsdt_physical_address;
		entry_size = 4;
	}
	acpi_os_unmap_memory(rsdp, sizeof(*rsdp));
	if (!address)
		return AE_NO_ACPI_TABLES;

	acpi_table_header *h = (acpi_table_header *)acpi_os_map_memory(address, sizeof(*h));
	if (!h)
		return AE_NO_MEMORY;
	print_table_header(address, h);
	u32 length = h->length;
	bool sig_ok = name_equal(h->signature, entry_size == 8 ? ACPI_SIG_XSDT : ACPI_SIG_RSDT);
	acpi_os_unmap_memory(h, sizeof(*h));
	if (!sig_ok || length < sizeof(acpi_table_header)) {
		printk(KERN_ERR "ACPI Error: Invalid root table at %016llx\n", (unsigned long long)address);
		return AE_BAD_HEADER;
	}

	u8 *table = (u8 *)acpi_os_map_memory(address, length);
	if (!table)
		return AE_NO_MEMORY;
	verify_checksum((acpi_table_header *)table, length);

	u32 entries = (length - (u32)sizeof(acpi_table_header)) / entry_size;
	u32 room = root_tables.size - TABLE_INDEX_FIRST_ROOT;
	if (entries > room) {
		printk(KERN_WARNING "ACPI Warning: Truncating %u table entries!\n", entries - room);
		entries = room;
	}
	// Addresses first: the root table's mapping is released before the
	// entries are mapped one by one.
	static u64 addrs[ACPI_MAX_TABLES] __initdata;
	u32 n = 0;
	for (u32 i = 0; i < entries && n < ARRAY_SIZE(addrs); i++) {
		const u8 *e = table + sizeof(acpi_table_header) + i * entry_size;
		u64 a = 0;
		memcpy(&a, e, entry_size);
		if (a)
			addrs[n++] = a;
	}
	acpi_os_unmap_memory(table, length);

	root_tables.count = TABLE_INDEX_FIRST_ROOT;
	for (u32 i = 0; i < n; i++) {
		u32 index = root_tables.count;
		if (ACPI_FAILURE(install_table(addrs[i], index, nullptr)))
			continue;
		root_tables.count++;
		if (name_equal(root_tables.tables[index].signature, ACPI_SIG_FADT))
			parse_fadt(index);
	}
	return AE_OK;
}

extern "C" acpi_status __init acpi_initialize_tables(acpi_table_desc *initial_table_array,
						      u32 initial_table_count, u8 allow_resize)
{
	if (!initial_table_array || initial_table_count <= TABLE_INDEX_FIRST_ROOT)
		return AE_BAD_PARAMETER;
	// A list made again gives back the copies of the tables AML added.
	for (u32 i = 0; i < root_tables.count; i++)
		if (root_tables.tables[i].flags & ACPI_TABLE_DESC_DYNAMIC)
			kfree(root_tables.tables[i].pointer);
	memset(initial_table_array, 0, initial_table_count * sizeof(acpi_table_desc));
	if (root_tables.allocated)
		kfree(root_tables.tables);
	root_tables.allocated = false;
	root_tables.tables = initial_table_array;
	root_tables.size = initial_table_count;
	root_tables.count = 0;
	memset(&acpi_gbl_FADT, 0, sizeof(acpi_gbl_FADT));

	u64 rsdp = acpi_os_get_root_pointer();
	if (!rsdp)
		return AE_NOT_FOUND;
	return parse_root_table(rsdp);
}

// The start-up array is given back with the start-up memory: the list
// moves into memory of its own, with room to grow.
extern "C" acpi_status acpi_reallocate_root_table(void)
{
	if (root_tables.allocated)
		return AE_SUPPORT;
	if (!root_tables.tables)
		return AE_NOT_EXIST;
	u32 size = root_tables.count + ROOT_TABLE_SIZE_INCREMENT;
	auto *tables = (acpi_table_desc *)kcalloc(size, sizeof(acpi_table_desc), GFP_KERNEL);
	if (!tables)
		return AE_NO_MEMORY;
	memcpy(tables, root_tables.tables, root_tables.count * sizeof(acpi_table_desc));
	root_tables.tables = tables;
	root_tables.size = size;
	root_tables.allocated = true;
	return AE_OK;
}

// Maps the whole table of a slot and checks it; the mapping is the
// caller's until the tables are mapped permanently.
static acpi_status map_table(acpi_table_desc *d, acpi_table_header **out)
{
	if (!(d->flags & ACPI_TABLE_DESC_INSTALLED))
		return AE_NOT_EXIST;
	acpi_table_header *t = d->pointer;
	if (!t) {
		t = (acpi_table_header *)acpi_os_map_memory(d->address, d->length);
		if (!t)
			return AE_NO_MEMORY;
		if (!name_equal(d->signature, ACPI_SIG_FACS))
			verify_checksum(t, d->length);
		if (acpi_gbl_permanent_mmap)
			d->pointer = t;
	}
	*out = t;
	return AE_OK;
}

static acpi_table_desc *find_table(const char *signature, u32 instance)
{
	u32 seen = 0;
	for (u32 i = 0; i < root_tables.count; i++) {
		acpi_table_desc *d = &root_tables.tables[i];
		if (!(d->flags & ACPI_TABLE_DESC_INSTALLED) || !name_equal(d->signature, signature))
			continue;
		if (++seen < instance)
			continue;
		return d;
	}
	return nullptr;
}

extern "C" acpi_status acpi_get_table_with_size(const char *signature, u32 instance,
						acpi_table_header **out_table, unsigned long *tbl_size)
{
	if (!signature || !out_table)
		return AE_BAD_PARAMETER;
	acpi_table_desc *d = find_table(signature, instance);
	if (!d)
		return AE_NOT_FOUND;
	acpi_status status = map_table(d, out_table);
	if (ACPI_SUCCESS(status) && tbl_size)
		*tbl_size = d->length;
	return status;
}

extern "C" acpi_status acpi_get_table(const char *signature, u32 instance, acpi_table_header **out_table)
{
	unsigned long size;
	return acpi_get_table_with_size(signature, instance, out_table, &size);
}

extern "C" acpi_status acpi_get_table_header(const char *signature, u32 instance,
					     acpi_table_header *out_header)
{
	if (!signature || !out_header)
		return AE_BAD_PARAMETER;
	acpi_table_desc *d = find_table(signature, instance);
	if (!d)
		return AE_NOT_FOUND;
	if (d->pointer) {
		memcpy(out_header, d->pointer, sizeof(*out_header));
		return AE_OK;
	}
	acpi_table_header *h = (acpi_table_header *)acpi_os_map_memory(d->address, sizeof(*h));
	if (!h)
		return AE_NO_MEMORY;
	memcpy(out_header, h, sizeof(*out_header));
	acpi_os_unmap_memory(h, sizeof(*h));
	return AE_OK;
}

extern "C" acpi_status acpi_get_table_by_index(u32 table_index, acpi_table_header **out_table)
{
	if (!out_table)
		return AE_BAD_PARAMETER;
	if (table_index >= root_tables.count)
		return AE_BAD_PARAMETER;
	return map_table(&root_tables.tables[table_index], out_table);
}

// ---- tables AML loads ---------------------------------------------------

static acpi_tbl_handler table_handler;
static void *table_handler_context;

extern "C" acpi_status acpi_install_table_handler(acpi_tbl_handler handler, void *context)
{
	if (!handler)
		return AE_BAD_PARAMETER;
	if (table_handler)
		return AE_ALREADY_EXISTS;
	table_handler = handler;
	table_handler_context = context;
	return AE_OK;
}

extern "C" acpi_status acpi_remove_table_handler(acpi_tbl_handler handler)
{
	if (!handler || handler != table_handler)
		return AE_BAD_PARAMETER;
	table_handler = nullptr;
	table_handler_context = nullptr;
	return AE_OK;
}

void acpi_tb_notify(u32 event, u32 index)
{
	acpi_table_header *t;
	if (table_handler && ACPI_SUCCESS(acpi_get_table_by_index(index, &t)))
		(void)table_handler(event, t, table_handler_context);
}

// Room for one more slot: the list leaves start-up memory the first time
// it has to grow.
static acpi_status grow_root_table(void)
{
	u32 size = root_tables.size + ROOT_TABLE_SIZE_INCREMENT;
	auto *tables = (acpi_table_desc *)kcalloc(size, sizeof(acpi_table_desc), GFP_KERNEL);
	if (!tables)
		return AE_NO_MEMORY;
	memcpy(tables, root_tables.tables, root_tables.count * sizeof(acpi_table_desc));
	if (root_tables.allocated)
		kfree(root_tables.tables);
	root_tables.tables = tables;
	root_tables.size = size;
	root_tables.allocated = true;
	return AE_OK;
}

acpi_status acpi_tb_add_table(acpi_table_header *copy, u64 address, u32 *index)
{
	if (!copy || copy->length < sizeof(acpi_table_header))
		return AE_BAD_PARAMETER;
	// Only definition blocks may be added, never a second DSDT or a table
	// the kernel reads as data.
	if (!name_equal(copy->signature, "SSDT") && !name_equal(copy->signature, "PSDT") &&
	    memcmp(copy->signature, "OEM", 3) != 0) {
		printk(KERN_ERR "ACPI Error: Table has invalid signature [%4.4s], must be SSDT or OEMx\n",
		       copy->signature);
		return AE_BAD_SIGNATURE;
	}
	verify_checksum(copy, copy->length);
	// A table the list holds already is the same table and takes its slot
	// again; whether it may be loaded is the loader's question.
	for (u32 i = 0; i < root_tables.count; i++) {
		acpi_table_desc *d = &root_tables.tables[i];
		acpi_table_header *t;
		if (d->length != copy->length || !name_equal(d->signature, copy->signature) ||
		    ACPI_FAILURE(map_table(d, &t)))
			continue;
		bool same = memcmp(t, copy, copy->length) == 0;
		if (!d->pointer)
			acpi_os_unmap_memory(t, d->length);
		if (!same)
			continue;
		kfree(copy);
		*index = i;
		return AE_OK;
	}
	if (root_tables.count >= root_tables.size) {
		acpi_status st = grow_root_table();
		if (ACPI_FAILURE(st))
			return st;
	}
	u32 i = root_tables.count++;
	acpi_table_desc *d = &root_tables.tables[i];
	d->address = address;
	d->pointer = copy;
	d->length = copy->length;
	memcpy(d->signature, copy->signature, ACPI_NAME_SIZE);
	d->flags = ACPI_TABLE_DESC_INSTALLED | ACPI_TABLE_DESC_DYNAMIC;
	d->owner_id = 0;
	*index = i;
	return AE_OK;
}

// Header fields are compared as the names AML gives them: up to their
// first NUL, at most the field's width.
static bool id_equal(const char *field, u32 width, const char *want)
{
	u32 n = (u32)strnlen(want, width + 1);
	if (n > width)
		return false;
	return memcmp(field, want, n) == 0 && (n == width || field[n] == 0);
}

acpi_status acpi_tb_find_table(const char *signature, const char *oem_id, const char *oem_table_id, u32 *index)
{
	if (strnlen(signature, ACPI_NAME_SIZE + 1) > ACPI_NAME_SIZE)
		return AE_AML_STRING_LIMIT;
	for (u32 i = 0; i < root_tables.count; i++) {
		acpi_table_desc *d = &root_tables.tables[i];
		if (!(d->flags & ACPI_TABLE_DESC_INSTALLED) || !id_equal(d->signature, ACPI_NAME_SIZE, signature))
			continue;
		acpi_table_header h;
		if (d->pointer) {
			memcpy(&h, d->pointer, sizeof(h));
		} else {
			auto *m = (acpi_table_header *)acpi_os_map_memory(d->address, sizeof(h));
			if (!m)
				return AE_NO_MEMORY;
			memcpy(&h, m, sizeof(h));
			acpi_os_unmap_memory(m, sizeof(h));
		}
		if (id_equal(h.oem_id, ACPI_OEM_ID_SIZE, oem_id) &&
		    id_equal(h.oem_table_id, ACPI_OEM_TABLE_ID_SIZE, oem_table_id)) {
			*index = i;
			return AE_OK;
		}
	}
	return AE_NOT_FOUND;
}

acpi_status acpi_tb_find_index(const char *signature, u32 instance, u32 *index)
{
	acpi_table_desc *d = find_table(signature, instance);
	if (!d)
		return AE_NOT_FOUND;
	*index = (u32)(d - root_tables.tables);
	return AE_OK;
}

bool acpi_tb_is_loaded(u32 index)
{
	return index < root_tables.count && (root_tables.tables[index].flags & ACPI_TABLE_DESC_LOADED);
}

// Owner ids follow the slot, so a table reloaded into its slot owns its
// objects under the same id.
u16 acpi_tb_set_loaded(u32 index, bool loaded)
{
	if (index >= root_tables.count)
		return 0;
	acpi_table_desc *d = &root_tables.tables[index];
	if (loaded) {
		d->flags |= ACPI_TABLE_DESC_LOADED;
		d->owner_id = (u16)(index + 1);
	} else {
		d->flags &= (u8)~ACPI_TABLE_DESC_LOADED;
	}
	return d->owner_id;
}

u16 acpi_tb_owner_id(u32 index) { return index < root_tables.count ? root_tables.tables[index].owner_id : 0; }

void acpi_tb_print_table_header(u32 index)
{
	acpi_table_header *t;
	if (index < root_tables.count && ACPI_SUCCESS(acpi_get_table_by_index(index, &t)))
		print_table_header(root_tables.tables[index].address, t);
}
