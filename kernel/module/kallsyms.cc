// The kernel's symbol table built into the image: address-to-name lookups
// for traces and "%pS", name-to-address lookups, and /proc/kallsyms.
#include "vorix/export.h"
#include "vorix/ctype.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/kallsyms.h"
#include "vorix/kallsyms_tables.h"
#include "vorix/module.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"

extern "C" {
// The generated tables (the image's build step).
extern const unsigned long symbol_addresses[];
extern const unsigned long symbol_count;
extern const u8 symbol_names[];
// One entry for every 256 symbols: the offsets in symbol_names of symbols 0, 256, 512 and so on.
extern const unsigned long symbol_markers[];
extern const u8 token_table[];
extern const u16 token_index[];
extern char _text[], _etext[], _sinittext[], _einittext[], _end[];
}

static const kallsyms_tables *image_tables(void)
{
	static kallsyms_tables t;
	if (!t.addresses) {
		t.count = symbol_count;
		t.names = symbol_names;
		t.markers = symbol_markers;
		t.token_table = token_table;
		t.token_index = token_index;
		t.text_start = (unsigned long)_text;
		t.text_end = (unsigned long)_etext;
		t.inittext_start = (unsigned long)_sinittext;
		t.inittext_end = (unsigned long)_einittext;
		t.end = (unsigned long)_end;
		const unsigned long *a = symbol_addresses;
		// The address pointer doubles as the mark that the record is filled in, so it is stored
		// last, after the other fields.
		__atomic_store_n(&t.addresses, a, __ATOMIC_RELEASE);
	}
	return &t;
}

static bool is_ksym_addr(const kallsyms_tables *t, unsigned long addr)
{
	// The count is tested first so that an empty table is not read. The last test keeps out
	// addresses below the first symbol, for which kallsyms_find_pos would still answer index 0,
	// with an offset wrapped below zero.
	return t->count && addr >= t->text_start && addr <= t->end && addr >= t->addresses[0];
}

extern "C" {
// namebuf must hold KSYM_NAME_LEN bytes. For a kernel address the result is namebuf itself and
// *modname becomes null. Other addresses go to the module lookup, and callers here allow for a
// null result and for a name that lies outside namebuf.
const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
			    char **modname, char *namebuf)
{
	const kallsyms_tables *t = image_tables();
	namebuf[KSYM_NAME_LEN - 1] = 0;
	namebuf[0] = 0;
	if (!is_ksym_addr(t, addr))
		return module_address_lookup(addr, symbolsize, offset, modname, namebuf);
	unsigned long pos = kallsyms_find_pos(t, addr, symbolsize, offset);
	kallsyms_expand_symbol(t, kallsyms_get_symbol_pos_off(t, pos), namebuf);
	if (modname)
		*modname = nullptr;
	return namebuf;
}

int lookup_symbol_name(unsigned long addr, char *symname)
{
	return kallsyms_lookup(addr, nullptr, nullptr, nullptr, symname) ? 0 : -ERANGE;
}

int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname,
			char *name)
{
	char *mod = nullptr;
	if (!kallsyms_lookup(addr, size, offset, &mod, name))
		return -ERANGE;
	// A kernel symbol has no module and gives an empty module name.
	if (mod)
		strlcpy(modname, mod, MODULE_NAME_LEN);
	else
		modname[0] = 0;
	return 0;
}

int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
	const kallsyms_tables *t = image_tables();
	if (!is_ksym_addr(t, addr)) {
		char namebuf[KSYM_NAME_LEN];
		return !!module_address_lookup(addr, symbolsize, offset, nullptr, namebuf);
	}
	return !!kallsyms_find_pos(t, addr, symbolsize, offset);
}

// An address 0x10 bytes into a 0x40-byte function foo gives "foo+0x10/0x40", with " [bar]" added
// if it lies in module bar. An address without a symbol is printed as a plain number. The result
// is the length of the text.
int sprint_symbol(char *buffer, unsigned long address)
{
	char *modname;
	unsigned long offset, size;
	const char *name = kallsyms_lookup(address, &size, &offset, &modname, buffer);
	if (!name)
		return sprintf(buffer, "0x%lx", address);
	if (name != buffer)
		strcpy(buffer, name);
	int len = (int)strlen(buffer);
	if (modname)
		len += sprintf(buffer + len, "+%#lx/%#lx [%s]", offset, size, modname);
	else
		len += sprintf(buffer + len, "+%#lx/%#lx", offset, size);
	return len;
}

// fmt must take exactly one string, the finished symbol text.
void __print_symbol(const char *fmt, unsigned long address)
{
	char buffer[KSYM_SYMBOL_LEN];
	sprint_symbol(buffer, address);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
	printk(fmt, buffer);
#pragma GCC diagnostic pop
}

unsigned long kallsyms_lookup_name(const char *name)
{
	// Address 0 stands for "not found", so the kernel's table wins over the modules' when both
	// have the name.
	unsigned long addr = kallsyms_name_to_addr(image_tables(), name);
	return addr ? addr : module_kallsyms_lookup_name(name);
}

int kallsyms_on_each_symbol(int (*fn)(void *, const char *, void *, unsigned long), void *data)
{
	const kallsyms_tables *t = image_tables();
	char namebuf[KSYM_NAME_LEN];
	unsigned int off = 0;
	for (unsigned long i = 0; i < t->count; i++) {
		// Names have no index of their own: each expansion returns the offset of the next name, so
		// the walk has to start at symbol 0 and leave none out.
		off = kallsyms_expand_symbol(t, off, namebuf);
		int ret = fn(data, namebuf, nullptr, t->addresses[i]);
		// A non-zero result from fn ends the walk and is passed on, and the modules' symbols are
		// then not visited.
		if (ret)
			return ret;
	}
	return module_kallsyms_on_each_symbol(fn, data);
}
}

// /proc/kallsyms: one line per symbol, read in table order.
struct kallsym_iter {
	loff_t pos;
	unsigned long value;
	// Offset in the compressed names of the symbol at pos; it has a meaning only while pos is
	// inside the kernel's table.
	unsigned int nameoff;
	char type;
	char name[KSYM_NAME_LEN];
	char module_name[MODULE_NAME_LEN];
	int exported;
};

// Positions past the kernel's table are the live modules' symbols, looked
// up afresh each time: modules come and go between reads.
static bool get_ksymbol_mod(kallsym_iter *iter)
{
	// With 1000 kernel symbols, position 1003 is module symbol 3. A number that does not fit 32
	// bits ends the listing instead of being cut to a valid one.
	unsigned long n = (unsigned long)iter->pos - image_tables()->count;
	return n <= 0xffffffffUL && module_get_kallsym((unsigned int)n, &iter->value, &iter->type,
							 iter->name, iter->module_name, &iter->exported) == 0;
}

static bool get_ksymbol_core(kallsym_iter *iter)
{
	const kallsyms_tables *t = image_tables();
	// An empty module name is how s_show tells a kernel symbol from a module's, so a name left by
	// an earlier position must go.
	iter->module_name[0] = 0;
	if ((unsigned long)iter->pos >= t->count)
		return get_ksymbol_mod(iter);
	unsigned int off = iter->nameoff;
	iter->type = kallsyms_get_symbol_type(t, off);
	iter->value = t->addresses[iter->pos];
	iter->nameoff = kallsyms_expand_symbol(t, off, iter->name);
	return true;
}

static void reset_iter(kallsym_iter *iter, loff_t new_pos)
{
	const kallsyms_tables *t = image_tables();
	iter->name[0] = 0;
	if ((unsigned long)new_pos < t->count)
		iter->nameoff = kallsyms_get_symbol_pos_off(t, (unsigned long)new_pos);
	iter->pos = new_pos;
}

static bool update_iter(kallsym_iter *iter, loff_t pos)
{
	// update_iter leaves pos and nameoff at the next symbol. Reading on in order therefore needs
	// no reset: after position 7, iter->pos is 8 and matches the next request. A seek does not
	// match, and the name offset is found afresh.
	if (pos != iter->pos)
		reset_iter(iter, pos);
	bool ok = get_ksymbol_core(iter);
	iter->pos++;
	return ok;
}

// The iterator itself is the element handed to s_show; null ends the listing.
static void *s_start(seq_file *m, loff_t *pos)
{
	if (!update_iter((kallsym_iter *)m->private_, *pos))
		return nullptr;
	return m->private_;
}
static void *s_next(seq_file *m, void *p, loff_t *pos)
{
	(*pos)++;
	if (!update_iter((kallsym_iter *)p, *pos))
		return nullptr;
	return p;
}
static void s_stop(seq_file *, void *) {}
static int s_show(seq_file *m, void *p)
{
	auto *iter = (kallsym_iter *)p;
	if (!iter->name[0])
		return 0;
	if (iter->module_name[0]) {
		// An upper-case letter marks a symbol that the module exports, a lower-case one a symbol
		// private to it.
		char type = iter->exported ? toupper(iter->type) : tolower(iter->type);
		seq_printf(m, "%0*lx %c %s\t[%s]\n", 16, iter->value, type, iter->name, iter->module_name);
		return 0;
	}
	seq_printf(m, "%0*lx %c %s\n", 16, iter->value, iter->type, iter->name);
	return 0;
}

static const seq_operations kallsyms_op = {
	.start = s_start,
	.stop = s_stop,
	.next = s_next,
	.show = s_show,
};

static int kallsyms_open(inode *, file *file)
{
	auto *iter = (kallsym_iter *)kmalloc(sizeof(kallsym_iter), GFP_KERNEL);
	if (!iter)
		return -ENOMEM;
	reset_iter(iter, 0);
	int ret = seq_open(file, &kallsyms_op);
	// The open file now owns the iterator, and seq_release_private frees it on close. If seq_open
	// failed there is no such release, so it is freed here.
	if (ret == 0)
		((seq_file *)file->private_data)->private_ = iter;
	else
		kfree(iter);
	return ret;
}

static constinit const file_operations kallsyms_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = kallsyms_open,
	.release = seq_release_private,
};

static int __init kallsyms_init(void)
{
	proc_create("kallsyms", 0444, nullptr, &kallsyms_operations);
	return 0;
}
device_initcall(kallsyms_init);

// Symbol lookups for modules that name addresses.
EXPORT_SYMBOL(kallsyms_lookup);
EXPORT_SYMBOL(lookup_symbol_name);
EXPORT_SYMBOL(lookup_symbol_attrs);
EXPORT_SYMBOL(kallsyms_lookup_size_offset);
EXPORT_SYMBOL(sprint_symbol);
EXPORT_SYMBOL(__print_symbol);
EXPORT_SYMBOL(kallsyms_lookup_name);
EXPORT_SYMBOL(kallsyms_on_each_symbol);
