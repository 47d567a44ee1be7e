// The module loader: links a relocatable object handed over by user space
// into the running kernel (checks, core and init layout, symbol
// resolution, relocation, publication), runs its start function, and
// unloads it again on request.
#include "asm/stacktrace.h"
#include "vorix/async.h"
#include "vorix/bug.h"
#include "vorix/cpumask.h"
#include "vorix/capability.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/immediate.h"
#include "vorix/module.h"
#include "vorix/module_elf.h"
#include "vorix/mutex.h"
#include "vorix/notifier.h"
#include "vorix/panic.h"
#include "vorix/percpu.h"
#include "vorix/printk.h"
#include "vorix/rculist.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/stop_machine.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"
#include "vorix/vmalloc.h"
#include "vorix/wait.h"

// Turns an object image from user space into a running module and takes it down again.
// sys_init_module holds module_mutex while load_module checks the image, fills core and init
// memory, links the symbols and lists the module; the start function runs with the mutex dropped,
// and then init memory is freed. sys_delete_module marks a module GOING, waits until its
// references are gone, runs the stop function and calls free_module. The state and the
// per-processor reference counters tie both paths together: try_module_get refuses a module that
// is GOING.
#define TAINT_CRAP 10
#define O_NONBLOCK_FLAG 0x800
#define PERCPU_ALIGN_MAX 4096L

extern "C" {
// Held for changes to the module list and for the linking and freeing of modules. It is dropped
// while a module's start and stop functions run and while an unload waits for references.
DEFINE_MUTEX(module_mutex);
EXPORT_SYMBOL_GPL(module_mutex);
// Non-zero makes both loading and unloading fail with -EPERM.
int modules_disabled;
extern unsigned long module_addr_min, module_addr_max;
}

static BLOCKING_NOTIFIER_HEAD(module_notify_list);
static DECLARE_WAIT_QUEUE_HEAD(module_wq);
extern "C" char last_unloaded_module[MODULE_NAME_LEN + 1];
static const char vermagic[] = VERMAGIC_STRING;

// Set in a section's placement word for sections of the init allocation.
#define INIT_OFFSET_MASK (1UL << 63)
// All bits are set, the INIT_OFFSET_MASK bit too, so is_core_symbol also rejects symbols of
// sections that were given no place.
#define PLACE_UNSET (~0UL)

extern "C" {
int register_module_notifier(notifier_block *nb)
{
	return blocking_notifier_chain_register(&module_notify_list, nb);
}
EXPORT_SYMBOL(register_module_notifier);

int unregister_module_notifier(notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&module_notify_list, nb);
}
EXPORT_SYMBOL(unregister_module_notifier);

wait_queue_head_t *module_wait_queue(void) { return &module_wq; }

// The uses in this file hold module_mutex; without it the list can change during the walk and the
// module found can go away.
module *find_module(const char *name)
{
	module *mod;
	list_for_each_entry(mod, &modules, list) {
		if (strcmp(mod->name, name) == 0)
			return mod;
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(find_module);

unsigned int module_refcount(module *mod)
{
	unsigned long total = 0;
	int cpu;
	// One processor's counter may be below zero when a reference was taken on one and dropped on
	// another. The unsigned sum still comes out right: 1 on the first and -1, stored as all ones,
	// on the second add up to 0.
	for_each_cpu(cpu, cpu_possible_mask)
		total += __atomic_load_n(per_cpu_ptr(mod->refptr, cpu), __ATOMIC_RELAXED);
	return (unsigned int)total;
}
EXPORT_SYMBOL(module_refcount);

static void local_ref_add(module *mod, long delta)
{
	preempt_disable();
	__atomic_fetch_add(per_cpu_ptr(mod->refptr, smp_processor_id()), (unsigned long)delta,
			   __ATOMIC_RELAXED);
	preempt_enable();
}

// The state is not looked at, so the caller must already hold a reference or otherwise know that
// the module stays.
void __module_get(module *mod)
{
	if (mod)
		local_ref_add(mod, 1);
}
EXPORT_SYMBOL(__module_get);

int try_module_get(module *mod)
{
	if (!mod)
		return 1;
	// The state test and the increment share one stretch with preemption off. The unloader stores
	// GOING and then waits for such stretches to end, so a caller that still saw the old state has
	// been counted before the unloader reads the count.
	preempt_disable();
	int ok = __atomic_load_n(&mod->state, __ATOMIC_ACQUIRE) != MODULE_STATE_GOING;
	if (ok)
		__atomic_fetch_add(per_cpu_ptr(mod->refptr, smp_processor_id()), 1UL, __ATOMIC_RELAXED);
	preempt_enable();
	return ok;
}
EXPORT_SYMBOL(try_module_get);

void module_put(module *mod)
{
	if (!mod)
		return;
	// The record is still read after the reference is given up. Preemption stays off up to the end
	// so that the unloader, which waits for such stretches before it frees the module, cannot free
	// it in between.
	preempt_disable();
	__atomic_fetch_sub(per_cpu_ptr(mod->refptr, smp_processor_id()), 1UL, __ATOMIC_RELEASE);
	// The unloader sleeps until the count reaches 0.
	if (__atomic_load_n(&mod->state, __ATOMIC_ACQUIRE) == MODULE_STATE_GOING)
		wake_up_process(mod->waiter);
	preempt_enable();
}
EXPORT_SYMBOL(module_put);

void __module_put_and_exit(module *mod, long code)
{
	module_put(mod);
	do_exit(code);
}
EXPORT_SYMBOL(__module_put_and_exit);

void list_modules(void *data)
{
	mutex_lock(&module_mutex);
	module *mod;
	list_for_each_entry(mod, &modules, list)
		(void)module_refcount(mod);
	mutex_unlock(&module_mutex);
}
EXPORT_SYMBOL(list_modules);
}

// Among allocated sections only; 0 when absent.
static unsigned int find_sec(const Elf64_Ehdr *hdr, const Elf64_Shdr *sechdrs, const char *secstrings,
			     const char *name)
{
	// Section 0 is the ELF null section, which leaves 0 free to mean "absent". A section whose
	// SHF_ALLOC flag has been cleared is no longer found here, so its number must be saved before
	// that.
	for (unsigned int i = 1; i < hdr->e_shnum; i++) {
		if ((sechdrs[i].sh_flags & SHF_ALLOC) && strcmp(secstrings + sechdrs[i].sh_name, name) == 0)
			return i;
	}
	return 0;
}

// The value of "tag=" in the information section, or null. The section's
// strings need not be terminated: the walk stays within its size. A no-bits
// section has no bytes in the image: its offset was never checked.
static const char *get_modinfo(const Elf64_Shdr *sechdrs, unsigned int info, const char *tag)
{
	if (!info || sechdrs[info].sh_type == SHT_NOBITS)
		return nullptr;
	const char *p = (const char *)(unsigned long)sechdrs[info].sh_addr;
	unsigned long size = sechdrs[info].sh_size;
	size_t taglen = strlen(tag);
	while (size) {
		size_t len = strnlen(p, size);
		if (len == size)
			return nullptr;	/* unterminated tail */
		// For the tag "license" and the string "license=GPL", the length 11 is above 7 and p[7] is
		// '=', so the result points at "GPL". The length test comes first and keeps p[taglen]
		// inside the string.
		if (len > taglen && strncmp(p, tag, taglen) == 0 && p[taglen] == '=')
			return p + taglen + 1;
		p += len + 1;
		size -= len + 1;
	}
	return nullptr;
}

static void *section_objs(const Elf64_Ehdr *hdr, const Elf64_Shdr *sechdrs, const char *secstrings,
			  const char *name, size_t object_size, unsigned int *num)
{
	// The address is the one in the section header at the time of the call: in the image before
	// move_module, in module memory after it. A part record at the end is not counted: 50 bytes of
	// 16-byte records give 3.
	unsigned int sec = find_sec(hdr, sechdrs, secstrings, name);
	*num = sec ? (unsigned int)(sechdrs[sec].sh_size / object_size) : 0;
	return sec ? (void *)(unsigned long)sechdrs[sec].sh_addr : nullptr;
}

static bool strstarts(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

static unsigned long get_offset(unsigned int *size, const Elf64_Shdr *s)
{
	// Alignment 0 counts as 1. With *size 10, an alignment of 16 and a section of 8 bytes, the
	// offset is 16 and *size becomes 24.
	unsigned long align = s->sh_addralign ? s->sh_addralign : 1;
	unsigned long ret = ALIGN(*size, align);
	*size = (unsigned int)(ret + s->sh_size);
	return ret;
}

// Core passes then init passes, each taking in section order those with
// all required and none of the excluded flags.
static int layout_sections(module *mod, const Elf64_Ehdr *hdr, const Elf64_Shdr *sechdrs,
			   const char *secstrings, unsigned long *place)
{
	// Each row holds the required and the excluded flags. Code comes first, then read-only data,
	// then writable data, so that sections of a kind lie together. A section stays with the first
	// row that fits, since later passes skip sections that have a place.
	static const unsigned long masks[4][2] = {
		{SHF_EXECINSTR | SHF_ALLOC, 0},
		{SHF_ALLOC, SHF_WRITE},
		{SHF_WRITE | SHF_ALLOC, 0},
		{SHF_ALLOC, 0},
	};
	for (unsigned int i = 0; i < hdr->e_shnum; i++)
		place[i] = PLACE_UNSET;
	for (int init = 0; init < 2; init++) {
		unsigned int *size = init ? &mod->init_size : &mod->core_size;
		for (int m = 0; m < 4; m++) {
			for (unsigned int i = 1; i < hdr->e_shnum; i++) {
				const Elf64_Shdr *s = &sechdrs[i];
				// The name alone decides the area: a section whose name starts with ".init" is
				// freed after the start function has run.
				bool is_init = strstarts(secstrings + s->sh_name, ".init");
				if ((s->sh_flags & masks[m][0]) != masks[m][0] || (s->sh_flags & masks[m][1]) ||
				    place[i] != PLACE_UNSET || is_init != (bool)init)
					continue;
				unsigned long off = get_offset(size, s);
				// Sections were each checked below 64 MB; their sum may not be.
				if (*size > MODULES_LEN || off > MODULES_LEN)
					return -ENOEXEC;
				place[i] = off | (init ? INIT_OFFSET_MASK : 0);
			}
			// Pass 0 has placed nothing but code, so the size reached so far is the size of the
			// text.
			if (m == 0) {
				if (init)
					mod->init_text_size = mod->init_size;
				else
					mod->core_text_size = mod->core_size;
			}
		}
	}
	return 0;
}

// layout_symtab sizes the core copy with this test and add_kallsyms fills it with the same one.
// Both must get the same answer for a symbol, or the copy would not fit the space set aside for
// it.
static bool is_core_symbol(const Elf64_Sym *src, const Elf64_Shdr *sechdrs, unsigned int shnum,
			   const unsigned long *place)
{
	if (src->st_shndx == SHN_UNDEF || src->st_shndx >= shnum || !src->st_name)
		return false;
	const Elf64_Shdr *sec = &sechdrs[src->st_shndx];
	return (sec->sh_flags & SHF_ALLOC) && !(place[src->st_shndx] & INIT_OFFSET_MASK);
}

// Which symbols and which bytes of their names the core copy keeps; the
// symbol table itself goes to init memory.
static void layout_symtab(module *mod, const Elf64_Shdr *sechdrs, unsigned int shnum, unsigned int symindex,
			  unsigned int strindex, unsigned long *place, unsigned long *strmap,
			  unsigned int *symoffs, unsigned int *stroffs, unsigned int *ndst)
{
	Elf64_Shdr symsect = sechdrs[symindex], strsect = sechdrs[strindex];
	// The flags are set on copies of the headers, which serve to compute offsets; move_module sets
	// them in the real ones.
	symsect.sh_flags |= SHF_ALLOC;
	place[symindex] = get_offset(&mod->init_size, &symsect) | INIT_OFFSET_MASK;
	strsect.sh_flags |= SHF_ALLOC;
	place[strindex] = get_offset(&mod->init_size, &strsect) | INIT_OFFSET_MASK;

	const Elf64_Sym *src = (const Elf64_Sym *)(unsigned long)sechdrs[symindex].sh_addr;
	const char *strtab = (const char *)(unsigned long)sechdrs[strindex].sh_addr;
	unsigned long strsize = sechdrs[strindex].sh_size;
	unsigned int nsrc = (unsigned int)(sechdrs[symindex].sh_size / sizeof(*src));
	unsigned int n = 1;

	// Byte 0 is the empty name, which symbol 0 uses.
	__set_bit(0, strmap);
	for (unsigned int i = 1; i < nsrc; i++) {
		if (!is_core_symbol(&src[i], sechdrs, shnum, place))
			continue;
		n++;
		for (unsigned long j = src[i].st_name; j < strsize; j++) {
			// Names may share their ends. If "foobar" at offset 1 is already kept, "bar" at offset
			// 4 finds its first bit set, and everything up to the terminator is kept too.
			if (test_bit(j, strmap))
				break;
			__set_bit(j, strmap);
			if (!strtab[j])
				break;
		}
	}
	*ndst = n;
	// The core copy goes behind the core sections: symbols first, then the names kept. With
	// 24-byte symbols, a core_size of 1000, alignment 8, 3 symbols and 20 name bytes, the symbols
	// start at 1000, the names at 1072, and core_size ends at 1092.
	unsigned long align = symsect.sh_addralign ? symsect.sh_addralign : 1;
	*symoffs = (unsigned int)ALIGN(mod->core_size, align);
	*stroffs = mod->core_size = *symoffs + n * (unsigned int)sizeof(Elf64_Sym);
	mod->core_size += (unsigned int)bitmap_weight(strmap, (int)strsize);
}

static void add_kallsyms(module *mod, const Elf64_Shdr *sechdrs, unsigned int shnum, unsigned int symindex,
			 unsigned int strindex, const unsigned long *place, const unsigned long *strmap,
			 unsigned int symoffs, unsigned int stroffs, const char *secstrings)
{
	mod->symtab = (Elf64_Sym *)(unsigned long)sechdrs[symindex].sh_addr;
	mod->num_symtab = (unsigned int)(sechdrs[symindex].sh_size / sizeof(Elf64_Sym));
	mod->strtab = (char *)(unsigned long)sechdrs[strindex].sh_addr;
	unsigned long strsize = sechdrs[strindex].sh_size;

	// Type letters in place of the info byte, as the symbol listing shows them.
	for (unsigned int i = 0; i < mod->num_symtab; i++) {
		Elf64_Sym *s = &mod->symtab[i];
		char c;
		// Weak binding is tested first, so an undefined weak function shows as 'w' and not as 'U'.
		if (ELF64_ST_BIND(s->st_info) == STB_WEAK)
			c = ELF64_ST_TYPE(s->st_info) == STT_OBJECT ? 'v' : 'w';
		else if (s->st_shndx == SHN_UNDEF)
			c = 'U';
		else if (s->st_shndx == SHN_ABS)
			c = 'a';
		else if (s->st_shndx >= SHN_LORESERVE || s->st_shndx >= shnum)
			c = '?';
		else if (sechdrs[s->st_shndx].sh_flags & SHF_EXECINSTR)
			c = 't';
		else if ((sechdrs[s->st_shndx].sh_flags & SHF_ALLOC) && sechdrs[s->st_shndx].sh_type != SHT_NOBITS)
			c = (sechdrs[s->st_shndx].sh_flags & SHF_WRITE) ? 'd' : 'r';
		else if (sechdrs[s->st_shndx].sh_type == SHT_NOBITS)
			c = 'b';
		else if (strstarts(secstrings + sechdrs[s->st_shndx].sh_name, ".debug"))
			c = 'n';
		else
			c = '?';
		// The binding and type are lost here. simplify_symbols still reads the binding, so it has
		// to run before this function.
		s->st_info = (unsigned char)c;
	}

	Elf64_Sym *dst = mod->core_symtab = (Elf64_Sym *)((char *)mod->core_base + symoffs);
	char *s = mod->core_strtab = (char *)mod->core_base + stroffs;
	unsigned int ndst = 1;
	memset(&dst[0], 0, sizeof(dst[0]));
	for (unsigned int i = 1; i < mod->num_symtab; i++) {
		const Elf64_Sym *src = &mod->symtab[i];
		if (!is_core_symbol(src, sechdrs, shnum, place))
			continue;
		dst[ndst] = *src;
		// The new name offset is the number of kept bytes before the old one. If bytes 0 and 4 to
		// 7 are kept, a name at 4 moves to 1.
		dst[ndst].st_name = (unsigned int)bitmap_weight(strmap, (int)src->st_name);
		ndst++;
	}
	mod->core_num_syms = ndst;
	for (unsigned long i = 0; i < strsize; i++) {
		if (test_bit(i, strmap))
			*s++ = mod->strtab[i];
	}
}

static int simplify_symbols(Elf64_Shdr *sechdrs, unsigned int symindex, const char *strtab,
			    unsigned int pcpuindex, module *mod)
{
	Elf64_Sym *sym = (Elf64_Sym *)(unsigned long)sechdrs[symindex].sh_addr;
	unsigned int n = (unsigned int)(sechdrs[symindex].sh_size / sizeof(Elf64_Sym));
	int ret = 0;

	// An error does not end the loop, so one attempt to load reports all unresolved symbols.
	for (unsigned int i = 1; i < n; i++) {
		switch (sym[i].st_shndx) {
		case SHN_COMMON:
			printk("%s: please compile with -fno-common\n", mod->name);
			ret = -ENOEXEC;
			break;
		case SHN_ABS:
			break;
		case SHN_UNDEF: {
			module *owner;
			const kernel_symbol *ks = find_symbol(strtab + sym[i].st_name, &owner, nullptr);
			// use_module ties this module to the symbol's owner. Without that tie the owner could
			// be unloaded while its code is in use, so a failure counts as an unknown symbol.
			if (ks && use_module(mod, owner)) {
				sym[i].st_value = ks->value;
				break;
			}
			// An undefined weak symbol is no error; it keeps the value it has in the table.
			if (ELF64_ST_BIND(sym[i].st_info) == STB_WEAK)
				break;
			printk(KERN_WARNING "%s: Unknown symbol %s\n", mod->name, strtab + sym[i].st_name);
			ret = -ENOENT;
			break;
		}
		default: {
			// Symbol values start out relative to their section. Those in the per-processor
			// section are based on the allocated per-processor area, since that section gets no
			// place in core memory.
			unsigned long secbase = pcpuindex && sym[i].st_shndx == pcpuindex
							? (unsigned long)mod->percpu
							: sechdrs[sym[i].st_shndx].sh_addr;
			sym[i].st_value += secbase;
			break;
		}
		}
	}
	return ret;
}

static int verify_export_symbols(module *mod)
{
	const struct {
		const kernel_symbol *sym;
		unsigned int num;
	} arr[] = {
		{mod->syms, mod->num_syms},
		{mod->syms2, mod->num_syms2},
		{mod->syms3, mod->num_syms3},
	};
	for (const auto &a : arr) {
		for (unsigned int i = 0; i < a.num; i++) {
			module *owner;
			// This runs before the module is listed, so its own exports are not yet among the
			// listed modules', and after relocation, which fills in the name pointers.
			if (find_symbol(a.sym[i].name, &owner, nullptr)) {
				printk(KERN_ERR "%s: exports duplicate symbol %s (owned by %s)\n", mod->name,
				       a.sym[i].name, owner ? owner->name : "kernel");
				return -ENOEXEC;
			}
		}
	}
	return 0;
}

// Modules are unlinked only on a stopped machine: readers of the list
// that cannot sleep never see a half-removed entry.
static int __unlink_module(void *data)
{
	module *mod = (module *)data;
	list_del(&mod->list);
	return 0;
}

static void module_unload_free(module *mod)
{
	module *i;
	list_for_each_entry(i, &modules, list) {
		module_use *use;
		list_for_each_entry(use, &i->users, list) {
			if (use->module_which_uses == mod) {
				// Gives back the reference this module held on the other one. The break below is
				// needed, because the walk would otherwise read the next pointer of the record
				// just freed.
				module_put(i);
				list_del(&use->list);
				kfree(use);
				remove_usage_link(mod, i);
				break;
			}
		}
	}
	blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
}

// The range only grows: freeing a module does not shrink it, so an address inside it need not
// belong to a module.
static void track_module_range(void *base, unsigned int size)
{
	unsigned long b = (unsigned long)base;
	if (b < module_addr_min)
		module_addr_min = b;
	if (b + size > module_addr_max)
		module_addr_max = b + size;
}

// Without the stop-machine threads (no memory for them) the entry is
// unlinked for lockless walkers, and those running with preemption off
// are waited for before the image can go.
static void unlink_module(module *mod)
{
	if (stop_machine(__unlink_module, mod, nullptr) == 0)
		return;
	list_del_rcu(&mod->list);
	synchronize_sched();
}

static void free_module(module *mod)
{
	// Unlinking comes first, so that walkers of the list cannot find a module whose parts are
	// already being freed. The caller holds module_mutex.
	unlink_module(mod);
	remove_notes_attrs(mod);
	remove_sect_attrs(mod);
	mod_sysfs_remove(mod);
	module_arch_cleanup(mod);
	module_unload_free(mod);
	destroy_params(mod->kp, mod->num_kp);
	// Init memory is still there when the start function failed; after a completed load init_base
	// is null.
	module_free(mod, mod->init_base);
	kfree(mod->args);
	free_percpu(mod->percpu);
	free_percpu(mod->refptr);
	// The record itself lives in core memory.
	module_free(mod, mod->core_base);
}

static void insert_module(module *mod)
{
	// The list is kept in rising order of record address, searching from the end. With records at
	// 0x1000 and 0x3000, one at 0x2000 passes the second, stops at the first and is linked behind
	// it.
	list_head *pos = modules.prev;
	while (pos != &modules) {
		module *m = list_entry(pos, module, list);
		BUG_ON(m == mod);
		if (m < mod)
			break;
		pos = pos->prev;
	}
	list_add_rcu(&mod->list, pos);
}

// A no-bits section starts zeroed and has nothing in the image to copy.
static void copy_percpu_data(void *pcpudest, const Elf64_Shdr *sec)
{
	int cpu;
	// The section lost its SHF_ALLOC flag in alloc_module_percpu, so move_module left its address
	// in the image. The image must therefore still exist here.
	for_each_cpu(cpu, cpu_possible_mask) {
		if (sec->sh_type == SHT_NOBITS)
			memset(per_cpu_ptr((char *)pcpudest, cpu), 0, sec->sh_size);
		else
			memcpy(per_cpu_ptr((char *)pcpudest, cpu), (const void *)(unsigned long)sec->sh_addr, sec->sh_size);
	}
}

// Where the sections a load looks at sit in the image.
struct load_info {
	char *image;
	Elf64_Ehdr *hdr;
	Elf64_Shdr *sechdrs;
	// Stays in the image, so it cannot be used after load_module frees that.
	const char *secstrings;
	// In the image at first; move_module points it at the copy in init memory.
	char *strtab;
	// Section numbers, with 0 for a section the object does not have.
	unsigned int shnum, modindex, versindex, infoindex, pcpuindex, symindex, strindex;
};

// The image's record of the module (still in the image), once its format,
// name, symbols and version magic are right; or an error pointer.
static module *check_module_image(load_info *li, unsigned long len)
{
	module_elf_info info;
	int err = module_elf_check(li->image, len, &info);
	if (err)
		return ERR_PTR(err);
	li->hdr = info.hdr;
	li->sechdrs = info.sechdrs;
	li->secstrings = info.secstrings;
	li->shnum = li->hdr->e_shnum;
	li->symindex = info.symindex;
	li->strindex = info.strindex;
	li->strtab = li->image + li->sechdrs[li->strindex].sh_offset;
	Elf64_Ehdr *hdr = li->hdr;
	Elf64_Shdr *sechdrs = li->sechdrs;
	const char *secstrings = li->secstrings;

	li->modindex = find_sec(hdr, sechdrs, secstrings, ".gnu.linkonce.this_module");
	unsigned int modindex = li->modindex;
	// The section is used as a module record in place, so its size must match this kernel's record
	// exactly.
	if (!modindex || sechdrs[modindex].sh_type == SHT_NOBITS || sechdrs[modindex].sh_size != sizeof(module)) {
		printk(KERN_WARNING "No module found in object\n");
		return ERR_PTR(-ENOEXEC);
	}
	auto *mod = (module *)(unsigned long)sechdrs[modindex].sh_addr;
	// The name is used as a string from here on, so it must end inside its field.
	if (!memchr(mod->name, '\0', sizeof(mod->name))) {
		printk(KERN_WARNING "No module found in object\n");
		return ERR_PTR(-ENOEXEC);
	}
	// The object gives the name and the start and stop functions; every
	// other field is the loader's own, and unloading frees what some of
	// them point to, so nothing else is taken from the image.
	{
		char name[MODULE_NAME_LEN];
		int (*init)(void) = mod->init;
		void (*exit)(void) = mod->exit;
		memcpy(name, mod->name, sizeof(name));
		memset(mod, 0, sizeof(*mod));
		memcpy(mod->name, name, sizeof(name));
		mod->init = init;
		mod->exit = exit;
	}
	if (!li->symindex) {
		printk(KERN_WARNING "%s: module has no symbols (stripped?)\n", mod->name);
		return ERR_PTR(-ENOEXEC);
	}

	li->versindex = find_sec(hdr, sechdrs, secstrings, "__versions");
	li->infoindex = find_sec(hdr, sechdrs, secstrings, ".modinfo");
	li->pcpuindex = find_sec(hdr, sechdrs, secstrings, ".data..percpu");
	// Without SHF_ALLOC these two sections get no place in module memory and are read from the
	// image. If one is absent its number is 0, and the flag is cleared in the unused null section.
	sechdrs[li->versindex].sh_flags &= ~(u64)SHF_ALLOC;
	sechdrs[li->infoindex].sh_flags &= ~(u64)SHF_ALLOC;

	const char *modmagic = get_modinfo(sechdrs, li->infoindex, "vermagic");
	if (!modmagic) {
		printk(KERN_ERR "%s: no version magic\n", mod->name);
		return ERR_PTR(-ENOEXEC);
	}
	// The strings must match in full; a module built for another configuration described by the
	// string is refused.
	if (strcmp(modmagic, vermagic) != 0) {
		printk(KERN_ERR "%s: version magic '%s' should be '%s'\n", mod->name, modmagic, vermagic);
		return ERR_PTR(-ENOEXEC);
	}
	if (get_modinfo(sechdrs, li->infoindex, "staging")) {
		add_taint(TAINT_CRAP);
		mod->taints |= 1U << TAINT_CRAP;
		printk(KERN_WARNING "%s: module is from the staging directory, the quality is unknown, you have been warned.\n",
		       mod->name);
	}
	return mod;
}

// The module's own per-processor area, when it has per-processor data.
static long alloc_module_percpu(load_info *li, module *mod, void **percpu)
{
	Elf64_Shdr *sec = &li->sechdrs[li->pcpuindex];
	long align = sec->sh_addralign ? (long)sec->sh_addralign : 1;
	if (align > PERCPU_ALIGN_MAX) {
		printk(KERN_WARNING "%s: per-cpu alignment %li > %li\n", mod->name, align, PERCPU_ALIGN_MAX);
		align = PERCPU_ALIGN_MAX;
	}
	*percpu = __alloc_reserved_percpu(sec->sh_size, (size_t)align);
	if (!*percpu) {
		printk(KERN_WARNING "Could not allocate %lu bytes percpu data\n", (unsigned long)sec->sh_size);
		return -ENOMEM;
	}
	// This must come before the layout, which would otherwise give the section a place in core
	// memory.
	sec->sh_flags &= ~(u64)SHF_ALLOC;
	// The record is still the one in the image; the pointer reaches core memory when move_module
	// copies the record's section.
	mod->percpu = *percpu;
	return 0;
}

// The core and init areas, and the allocated sections copied into them as
// laid out in place; *core and *init say what was allocated, also on failure.
static long move_module(load_info *li, module *mod, const unsigned long *place, void **core, void **init)
{
	Elf64_Shdr *sechdrs = li->sechdrs;
	void *ptr = module_alloc(mod->core_size);
	if (!ptr)
		return -ENOMEM;
	// Gaps between sections and no-bits sections are not written by the copy loop, so the zeroes
	// have to come from here.
	memset(ptr, 0, mod->core_size);
	*core = mod->core_base = ptr;
	track_module_range(ptr, mod->core_size);

	ptr = nullptr;
	if (mod->init_size) {
		ptr = module_alloc(mod->init_size);
		if (!ptr)
			return -ENOMEM;
		memset(ptr, 0, mod->init_size);
		track_module_range(ptr, mod->init_size);
	}
	*init = mod->init_base = ptr;

	// The symbol table and its strings are forced into init memory.
	sechdrs[li->symindex].sh_flags |= SHF_ALLOC;
	sechdrs[li->strindex].sh_flags |= SHF_ALLOC;
	for (unsigned int i = 1; i < li->shnum; i++) {
		if (!(sechdrs[i].sh_flags & SHF_ALLOC) || place[i] == PLACE_UNSET)
			continue;
		// A place of 0x8000000000000040 means offset 0x40 in init memory; without the top bit it
		// is an offset in core memory.
		char *dest = (place[i] & INIT_OFFSET_MASK)
				     ? (char *)mod->init_base + (place[i] & ~INIT_OFFSET_MASK)
				     : (char *)mod->core_base + place[i];
		if (sechdrs[i].sh_type != SHT_NOBITS)
			memcpy(dest, (void *)(unsigned long)sechdrs[i].sh_addr, sechdrs[i].sh_size);
		// From here on the header gives the final address, which symbol values, relocations and
		// section_objs build on. The module record is itself copied by this loop, so core_base and
		// init_base had to be set before it.
		sechdrs[i].sh_addr = (unsigned long)dest;
	}
	li->strtab = (char *)(unsigned long)sechdrs[li->strindex].sh_addr;
	return 0;
}

// The tables the module carries: parameters, exports, constructors, immediates.
static void find_module_sections(const load_info *li, module *mod)
{
	Elf64_Ehdr *hdr = li->hdr;
	Elf64_Shdr *sechdrs = li->sechdrs;
	const char *secstrings = li->secstrings;
	// The tables are looked up after move_module, so these pointers lead into module memory and
	// stay good once the image is freed. Pointers inside the tables are valid only after
	// relocation.
	mod->kp = (param_entry *)section_objs(hdr, sechdrs, secstrings, "__param", sizeof(param_entry), &mod->num_kp);
	mod->syms = (const kernel_symbol *)section_objs(hdr, sechdrs, secstrings, "__ksymtab", sizeof(kernel_symbol),
							&mod->num_syms);
	mod->syms2 = (const kernel_symbol *)section_objs(hdr, sechdrs, secstrings, "__ksymtab_gpl",
							 sizeof(kernel_symbol), &mod->num_syms2);
	mod->syms3 = (const kernel_symbol *)section_objs(hdr, sechdrs, secstrings, "__ksymtab_gpl_future",
							 sizeof(kernel_symbol), &mod->num_syms3);
	mod->crcs = mod->crcs2 = mod->crcs3 = nullptr;
	mod->ctors = (void (**)(void))section_objs(hdr, sechdrs, secstrings, ".ctors", sizeof(void *), &mod->num_ctors);
	mod->immediate = section_objs(hdr, sechdrs, secstrings, "__imv", 18, &mod->num_immediate);
}

static long apply_relocations(const load_info *li, module *mod)
{
	Elf64_Shdr *sechdrs = li->sechdrs;
	for (unsigned int i = 1; i < li->shnum; i++) {
		// sh_info names the section that a relocation section patches. Targets without SHF_ALLOC,
		// such as debug data, were not copied to module memory and are skipped.
		unsigned int target = sechdrs[i].sh_info;
		if (target >= li->shnum || !(sechdrs[target].sh_flags & SHF_ALLOC))
			continue;
		long err = 0;
		if (sechdrs[i].sh_type == SHT_REL)
			err = apply_relocate(sechdrs, li->strtab, li->symindex, i, mod);
		else if (sechdrs[i].sh_type == SHT_RELA)
			err = apply_relocate_add(sechdrs, li->strtab, li->symindex, i, mod);
		if (err < 0)
			return err;
	}
	return 0;
}

static void sort_module_extable(const load_info *li, module *mod)
{
	unsigned int n;
	auto *ex = (ex_table_record *)section_objs(li->hdr, li->sechdrs, li->secstrings, "__ex_table",
						  sizeof(ex_table_record), &n);
	mod->extable = ex;
	mod->num_exentries = n;
	// The addresses to sort by are filled in by relocation, so the sort has to follow it.
	if (n)
		sort_extable(ex, ex + n);
}

// Where each section goes in the core and init areas (place), and which
// symbols stay in core.
static long layout_module(load_info *li, module *mod, unsigned long *place, unsigned long *strmap,
			  unsigned int *symoffs, unsigned int *stroffs, unsigned int *nsyms_core)
{
	// The record is read from the image until it moves to core memory.
	mod->core_size = mod->init_size = 0;
	long err = layout_sections(mod, li->hdr, li->sechdrs, li->secstrings, place);
	if (err) {
		printk(KERN_ERR "%s: sections too large\n", mod->name);
		return err;
	}
	layout_symtab(mod, li->sechdrs, li->shnum, li->symindex, li->strindex, place, strmap, symoffs, stroffs,
		      nsyms_core);
	return 0;
}

static void setup_modinfo(const load_info *li, module *mod)
{
	// The table ends with a null pointer. A tag that is missing from the module gives its setup
	// function a null string.
	for (unsigned int i = 0; modinfo_attrs[i]; i++) {
		module_attribute *attr = modinfo_attrs[i];
		if (attr->setup)
			attr->setup(mod, get_modinfo(li->sechdrs, li->infoindex, attr->attr.name));
	}
}

static void free_modinfo(module *mod)
{
	for (unsigned int i = 0; modinfo_attrs[i]; i++) {
		if (modinfo_attrs[i]->free)
			modinfo_attrs[i]->free(mod);
	}
}

// On the module list, its parameters parsed, its sysfs files made. Below 0:
// the caller unlinks it again.
static long publish_module(const load_info *li, module *mod, char *args) __requires(module_mutex)
{
	// After a successful load the module owns the string and free_module frees it; on an error
	// load_module still does.
	mod->args = args;
	if (find_sec(li->hdr, li->sechdrs, li->secstrings, "__obsparm"))
		printk(KERN_WARNING "%s: Ignoring obsolete parameters\n", mod->name);

	insert_module(mod);

	long err = parse_args(mod->name, mod->args, mod->kp, mod->num_kp, nullptr);
	if (err < 0)
		return err;
	err = mod_sysfs_setup(mod, mod->kp, mod->num_kp);
	if (err < 0)
		return err;
	add_sect_attrs(mod, li->shnum, li->secstrings, li->sechdrs);
	add_notes_attrs(mod, li->shnum, li->secstrings, li->sechdrs);
	return 0;
}

// Links the image; module_mutex held. The module or an error pointer.
static module *load_module(void *umod, unsigned long len, const char *uargs) __requires(module_mutex)
{
	if (len < sizeof(Elf64_Ehdr))
		return ERR_PTR(-ENOEXEC);
	if (len > MODULE_IMAGE_MAX)
		return ERR_PTR(-ENOMEM);
	char *image = (char *)vmalloc(len);
	if (!image)
		return ERR_PTR(-ENOMEM);

	module *mod = nullptr;
	unsigned long *place = nullptr, *strmap = nullptr;
	char *args = nullptr;
	void *percpu = nullptr, *core = nullptr, *init = nullptr;
	long err;
	bool sysfs_inited = false;
	unsigned int symoffs, stroffs, nsyms_core;
	load_info li = {};
	li.image = image;

	if (copy_from_user(image, umod, len)) {
		err = -EFAULT;
		goto free_hdr;
	}
	mod = check_module_image(&li, len);
	if (IS_ERR(mod)) {
		err = PTR_ERR(mod);
		goto free_hdr;
	}

	// A bounded copy: an unbounded one lets the caller exhaust memory.
	args = strndup_user(uargs, PAGE_SIZE);
	if (IS_ERR(args)) {
		err = PTR_ERR(args);
		args = nullptr;
		goto free_hdr;
	}

	// One bit for each byte of the string table.
	strmap = (unsigned long *)kzalloc(BITS_TO_LONGS(li.sechdrs[li.strindex].sh_size) * sizeof(long), GFP_KERNEL);
	place = (unsigned long *)kmalloc(li.shnum * sizeof(*place), GFP_KERNEL);
	if (!strmap || !place) {
		err = -ENOMEM;
		goto free_mod;
	}

	// module_mutex is held from this test until the module is listed, so two loads of one name
	// cannot both pass.
	if (find_module(mod->name)) {
		err = -EEXIST;
		goto free_mod;
	}
	mod->state = MODULE_STATE_COMING;
	err = module_frob_arch_sections(li.hdr, li.sechdrs, (char *)li.secstrings, mod);
	if (err < 0)
		goto free_mod;

	if (li.pcpuindex) {
		err = alloc_module_percpu(&li, mod, &percpu);
		if (err)
			goto free_mod;
	}

	err = layout_module(&li, mod, place, strmap, &symoffs, &stroffs, &nsyms_core);
	if (err)
		goto free_percpu;

	err = move_module(&li, mod, place, &core, &init);
	if (err) {
		if (core)
			goto free_core;
		goto free_percpu;
	}
	// The record has moved to core memory with its section. Changes to the old one in the image
	// would be lost.
	mod = (module *)(unsigned long)li.sechdrs[li.modindex].sh_addr;

	// The count starts at 1. This is the loader's own reference, which keeps an unload from
	// finishing until sys_init_module drops it.
	mod->refptr = (unsigned long *)__alloc_percpu(sizeof(unsigned long), sizeof(unsigned long));
	if (!mod->refptr) {
		err = -ENOMEM;
		goto free_init;
	}
	*per_cpu_ptr(mod->refptr, smp_processor_id()) = 1;
	// An empty list head points at itself, so it has to be set up at the record's final address.
	INIT_LIST_HEAD(&mod->users);
	mod->waiter = current;

	err = mod_sysfs_init(mod);
	if (err)
		goto free_unload;
	sysfs_inited = true;

	setup_modinfo(&li, mod);

	// Relocations use the symbol values, so these must be final before apply_relocations runs.
	err = simplify_symbols(li.sechdrs, li.symindex, li.strtab, li.pcpuindex, mod);
	if (err < 0)
		goto cleanup;

	find_module_sections(&li, mod);
	err = apply_relocations(&li, mod);
	if (err < 0)
		goto cleanup;

	err = verify_export_symbols(mod);
	if (err < 0)
		goto cleanup;

	sort_module_extable(&li, mod);

	if (li.pcpuindex)
		copy_percpu_data(mod->percpu, &li.sechdrs[li.pcpuindex]);

	add_kallsyms(mod, li.sechdrs, li.shnum, li.symindex, li.strindex, place, strmap, symoffs, stroffs,
		     li.secstrings);
	kfree(strmap);
	strmap = nullptr;

	err = module_finalize(li.hdr, li.sechdrs, mod);
	if (err < 0)
		goto cleanup;

	err = publish_module(&li, mod, args);
	if (err < 0)
		goto unlink;

	// The relocated sections are in module memory, so the image and the layout table can go. args
	// stays with the module.
	kfree(place);
	vfree(image);
	return mod;

// The labels undo the steps in reverse and fall through, so each goto enters at the last step that
// was completed. The areas are also held in local variables, because the record is gone once core
// memory is freed; the reference counters are read from it and freed before that.
unlink:
	unlink_module(mod);
	synchronize_sched();
	module_arch_cleanup(mod);
cleanup:
	if (sysfs_inited) {
		free_modinfo(mod);
		mod_sysfs_fini(mod);
	}
free_unload:
	module_unload_free(mod);
	free_percpu(mod->refptr);
free_init:
	module_free(nullptr, init);
free_core:
	// Frees the record too, once it has moved there.
	module_free(nullptr, core);
free_percpu:
	free_percpu(percpu);
free_mod:
	kfree(args);
	kfree(strmap);
	kfree(place);
free_hdr:
	vfree(image);
	return ERR_PTR(err);
}

static void do_mod_ctors(module *mod)
{
	for (unsigned int i = 0; i < mod->num_ctors; i++)
		mod->ctors[i]();
}

extern "C" long sys_init_module(void *umod, unsigned long len, const char *uargs)
{
	if (!capable(CAP_SYS_MODULE) || modules_disabled)
		return -EPERM;
	if (mutex_lock_interruptible(&module_mutex) != 0)
		return -EINTR;
	module *mod = load_module(umod, len, uargs);
	if (IS_ERR(mod)) {
		mutex_unlock(&module_mutex);
		return PTR_ERR(mod);
	}
	mutex_unlock(&module_mutex);

	// The mutex is not held from here on: the start function may take long or cause another module
	// to be loaded, which needs the mutex.
	blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_COMING, mod);
	do_mod_ctors(mod);

	int ret = 0;
	if (mod->init)
		ret = do_one_initcall(mod->init);
	if (ret < 0) {
		// New references are refused from here, and synchronize_sched waits for try_module_get
		// calls that saw the earlier state. The loader's own reference goes after that.
		__atomic_store_n(&mod->state, MODULE_STATE_GOING, __ATOMIC_RELEASE);
		synchronize_sched();
		module_put(mod);
		blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
		mutex_lock(&module_mutex);
		free_module(mod);
		mutex_unlock(&module_mutex);
		// Tells tasks waiting on this queue that the load has ended; the successful path does the
		// same once the state is LIVE.
		wake_up(&module_wq);
		return ret;
	}
	// A positive result draws a warning but counts as success.
	if (ret > 0) {
		printk(KERN_WARNING "%s: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n"
				    "%s: loading module anyway...\n",
		       "sys_init_module", mod->name, ret, "sys_init_module");
		dump_stack();
	}

	__atomic_store_n(&mod->state, MODULE_STATE_LIVE, __ATOMIC_RELEASE);
	wake_up(&module_wq);
	blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_LIVE, mod);
	// Asynchronous calls begun by the start function may still run init code, so they must finish
	// before it is freed.
	async_synchronize_full();

	mutex_lock(&module_mutex);
	// An unload can begin as soon as the state is LIVE, but this reference and then the mutex hold
	// it back until the init memory has been dealt with.
	module_put(mod);
	trim_init_extable(mod);
	// The full tables lie in init memory, so the smaller core copies take their place before it is
	// freed.
	mod->symtab = mod->core_symtab;
	mod->num_symtab = mod->core_num_syms;
	mod->strtab = mod->core_strtab;
	// Sites in the init code are gone with it.
	imv_unref((imv_site *)mod->immediate, (imv_site *)mod->immediate + mod->num_immediate, mod->init_base,
		  mod->init_size);
	module_free(mod, mod->init_base);
	// Cleared so that free_module is not given the same area a second time.
	mod->init_base = nullptr;
	mod->init_size = 0;
	mod->init_text_size = 0;
	mutex_unlock(&module_mutex);
	return 0;
}

struct stopref {
	module *mod;
};

// On the stopped machine no reference can be taken: the count is final.
static int __try_stop_module(void *data)
{
	module *mod = ((stopref *)data)->mod;
	// A refusal leaves the state unchanged, so the module stays usable after a failed non-blocking
	// unload.
	if (module_refcount(mod) != 0)
		return -EWOULDBLOCK;
	__atomic_store_n(&mod->state, MODULE_STATE_GOING, __ATOMIC_RELEASE);
	return 0;
}

static void wait_for_zero_refcount(module *mod) __requires(module_mutex)
{
	// Other loads and unloads can go on during the wait. A second unload of this module fails with
	// -EBUSY, because its state is GOING.
	mutex_unlock(&module_mutex);
	for (;;) {
		// The state is set before the count is read. If the last module_put comes between the test
		// and schedule, its wake-up makes the task runnable again, and the loop sees the count at
		// 0.
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (module_refcount(mod) == 0)
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	mutex_lock(&module_mutex);
}

extern "C" long sys_delete_module(const char *name_user, unsigned int flags)
{
	char name[MODULE_NAME_LEN];

	if (!capable(CAP_SYS_MODULE) || modules_disabled)
		return -EPERM;
	long n = strncpy_from_user(name, name_user, MODULE_NAME_LEN - 1);
	if (n < 0)
		return -EFAULT;
	name[MODULE_NAME_LEN - 1] = '\0';

	// Gets the stop-machine threads before anything is changed, so a failure here needs no
	// undoing. Every later exit goes through out_stop, which gives them back.
	int ret = stop_machine_create();
	if (ret)
		return ret;
	if (mutex_lock_interruptible(&module_mutex) != 0) {
		ret = -EINTR;
		goto out_stop;
	}
	{
		module *mod = find_module(name);
		if (!mod) {
			ret = -ENOENT;
			goto out;
		}
		// Other modules use this one and must be unloaded first.
		if (!list_empty(&mod->users)) {
			ret = -EWOULDBLOCK;
			goto out;
		}
		if (mod->state != MODULE_STATE_LIVE) {
			ret = -EBUSY;
			goto out;
		}
		// A module with a start function but no stop function cannot undo its start, so it stays
		// loaded.
		if (mod->init && !mod->exit) {
			ret = -EBUSY;
			goto out;
		}
		// Set before the state becomes GOING, because module_put wakes this task as soon as it
		// sees that state.
		mod->waiter = current;
		if (flags & O_NONBLOCK_FLAG) {
			stopref sref = {mod};
			ret = stop_machine(__try_stop_module, &sref, nullptr);
			if (ret)
				goto out;
		} else {
			// The blocking way: new references are refused first, and synchronize_sched lets
			// running try_module_get calls finish, so after it the count can be waited on as it
			// falls.
			__atomic_store_n(&mod->state, MODULE_STATE_GOING, __ATOMIC_RELEASE);
			synchronize_sched();
		}
		if (module_refcount(mod) != 0)
			wait_for_zero_refcount(mod);

		// The stop function runs without the mutex, like the start function. The GOING state keeps
		// other unloads off the module meanwhile.
		mutex_unlock(&module_mutex);
		if (mod->exit)
			mod->exit();
		blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
		async_synchronize_full();
		mutex_lock(&module_mutex);
		// Copied now, because free_module frees the record that holds the name.
		strlcpy(last_unloaded_module, mod->name, sizeof(last_unloaded_module));
		free_module(mod);
	}
out:
	mutex_unlock(&module_mutex);
out_stop:
	stop_machine_destroy();
	return ret;
}

