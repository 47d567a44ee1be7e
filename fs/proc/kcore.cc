// /proc/kcore: the kernel's memory as an ELF core file, generated on every
// read from the list of ranges (text, vmalloc, modules, RAM and its page
// descriptors, the vsyscall page).
#include "fs/proc/internal.h"
#include "asm/pgtable.h"
#include "vorix/bootmem.h"
#include "vorix/capability.h"
#include "vorix/elf.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/ioport.h"
#include "vorix/kcore.h"
#include "vorix/mm.h"
#include "vorix/memory_model.h"
#include "vorix/mutex.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/vmalloc.h"

extern "C" {
extern char _text[], __brk_limit[];
}

#define KCORE_MASK 0x7fffffffffffUL
#define KCORE_HIGH 0xffff800000000000UL
#define DIRECT_MAP_BASE 0xffff880000000000UL
#define VMEMMAP_BASE 0xffffea0000000000UL
#define VMALLOC_BASE 0xffffc90000000000UL
#define VMALLOC_SIZE 0x1fffffffffffUL
#define MODULES_BASE 0xffffffffa0000000UL
#define MODULES_SIZE 0x5f000000UL
#define PAGE_DESC_SIZE 64UL

#ifndef PT_NOTE
#define PT_NOTE 4
#endif
#define NT_PRSTATUS 1
#define NT_PRPSINFO 3
#define NT_TASKSTRUCT 4
#define PRSTATUS_SIZE 336
#define PRPSINFO_SIZE 136
#define TASKSTRUCT_SIZE 2064
#define NOTE_HDR_SIZE (12 + 8)	/* three words and "CORE" padded to 8 */

static LIST_HEAD(kclist_head);
static DEFINE_RWLOCK(kclist_lock);
static int kcore_need_update = 1;
static proc_dir_entry *proc_root_kcore;
static kcore_list kcore_text, kcore_vmalloc, kcore_modules;

extern "C" void kclist_add(kcore_list *new_entry, void *addr, size_t size, int type)
{
	new_entry->addr = (unsigned long)addr;
	new_entry->size = size;
	new_entry->type = type;
	write_lock(&kclist_lock);
	list_add_tail(&new_entry->list, &kclist_head);
	write_unlock(&kclist_lock);
}

static size_t notes_size(void) { return 3 * NOTE_HDR_SIZE + PRSTATUS_SIZE + PRPSINFO_SIZE + TASKSTRUCT_SIZE; }

// Under kclist_lock: range count + 1, header length, image size.
static size_t get_kcore_size(int *nphdr, size_t *elf_buflen)
{
	size_t try_size, size = 0;
	kcore_list *m;
	*nphdr = 1;
	list_for_each_entry(m, &kclist_head, list) {
		try_size = ((size_t)m->addr & KCORE_MASK) + m->size;
		if (try_size > size)
			size = try_size;
		*nphdr = *nphdr + 1;
	}
	*elf_buflen = sizeof(Elf64_Ehdr) + (size_t)(*nphdr + 2) * sizeof(Elf64_Phdr) + notes_size();
	*elf_buflen = PAGE_ALIGN(*elf_buflen);
	return size + *elf_buflen;
}

// The descriptor is descsz bytes, of which the first len come from desc;
// the rest stays as the zeroed buffer has it.
static char *storenote(char *bufp, unsigned type, const void *desc, size_t len, unsigned descsz)
{
	u32 words[3] = {5, descsz, type};
	memcpy(bufp, words, sizeof(words));
	bufp += sizeof(words);
	memcpy(bufp, "CORE\0\0\0\0", 8);
	bufp += 8;
	memcpy(bufp, desc, len);
	return bufp + ((descsz + 3) & ~3U);
}

// The ELF header, program headers and notes, into a zeroed buffer.
static void elf_kcore_store_hdr(char *bufp, int nphdr, size_t dataoff)
{
	auto *elf = (Elf64_Ehdr *)bufp;
	size_t offset = 0;
	memcpy(elf->e_ident, "\177ELF", 4);
	elf->e_ident[4] = 2;	/* 64-bit */
	elf->e_ident[5] = 1;	/* little-endian */
	elf->e_ident[6] = 1;
	elf->e_type = 4;	/* core */
	elf->e_machine = 62;
	elf->e_version = 1;
	elf->e_phoff = sizeof(Elf64_Ehdr);
	elf->e_ehsize = sizeof(Elf64_Ehdr);
	elf->e_phentsize = sizeof(Elf64_Phdr);
	elf->e_phnum = (Elf64_Half)nphdr;
	offset += sizeof(Elf64_Ehdr);

	auto *nhdr = (Elf64_Phdr *)(bufp + offset);
	offset += sizeof(Elf64_Phdr);
	nhdr->p_type = PT_NOTE;
	nhdr->p_offset = sizeof(Elf64_Ehdr) + (size_t)nphdr * sizeof(Elf64_Phdr);

	kcore_list *m;
	list_for_each_entry(m, &kclist_head, list) {
		auto *phdr = (Elf64_Phdr *)(bufp + offset);
		offset += sizeof(Elf64_Phdr);
		phdr->p_type = PT_LOAD;
		phdr->p_flags = PF_R | PF_W | PF_X;
		phdr->p_offset = (m->addr & KCORE_MASK) + dataoff;
		phdr->p_vaddr = m->addr;
		phdr->p_filesz = phdr->p_memsz = m->size;
		phdr->p_align = PAGE_SIZE;
	}

	char *notes = bufp + nhdr->p_offset;
	char prstatus[PRSTATUS_SIZE] = {};
	char *p = storenote(notes, NT_PRSTATUS, prstatus, PRSTATUS_SIZE, PRSTATUS_SIZE);
	char prpsinfo[PRPSINFO_SIZE] = {};
	prpsinfo[1] = 'R';
	strcpy(prpsinfo + 40, "vmvorix");
	strncpy(prpsinfo + 56, saved_command_line, 80);
	p = storenote(p, NT_PRPSINFO, prpsinfo, PRPSINFO_SIZE, PRPSINFO_SIZE);
	// Copied straight in: no second allocation under the reader lock that
	// could fail and leave the note short of the size the header reserved.
	static_assert(sizeof(task_struct) <= TASKSTRUCT_SIZE);
	p = storenote(p, NT_TASKSTRUCT, current, sizeof(task_struct), TASKSTRUCT_SIZE);
	nhdr->p_filesz = (size_t)(p - notes);
}

static int kclist_add_private(unsigned long pfn, unsigned long nr_pages, void *arg)
{
	auto *head = (list_head *)arg;
	auto *ent = (kcore_list *)kmalloc(sizeof(kcore_list), GFP_KERNEL);
	if (!ent)
		return -ENOMEM;
	ent->addr = DIRECT_MAP_BASE + (pfn << PAGE_SHIFT);
	ent->size = nr_pages << PAGE_SHIFT;
	if (ent->addr < DIRECT_MAP_BASE || ent->addr >= VMALLOC_BASE)
		goto free_out;
	if (ent->addr + ent->size < ent->addr || ent->addr + ent->size > VMALLOC_BASE)
		ent->size = VMALLOC_BASE - ent->addr;
	ent->type = KCORE_RAM;
	list_add_tail(&ent->list, head);
	{
		// The page descriptors of the range, cut where one already shown begins.
		unsigned long start = (VMEMMAP_BASE + pfn * PAGE_DESC_SIZE) & PAGE_MASK;
		unsigned long end = PAGE_ALIGN(VMEMMAP_BASE + (pfn + nr_pages) * PAGE_DESC_SIZE - 1);
		kcore_list *tmp;
		list_for_each_entry(tmp, head, list) {
			if (tmp->type != KCORE_VMEMMAP)
				continue;
			if (start < tmp->addr + tmp->size && end > tmp->addr)
				end = tmp->addr;
		}
		if (start < end) {
			auto *vmm = (kcore_list *)kmalloc(sizeof(kcore_list), GFP_KERNEL);
			if (!vmm) {
				list_del(&ent->list);
				goto free_out;
			}
			vmm->addr = start;
			vmm->size = end - start;
			vmm->type = KCORE_VMEMMAP;
			list_add_tail(&vmm->list, head);
		}
	}
	return 0;
free_out:
	kfree(ent);
	return 1;
}

static void free_kclist_ents(list_head *head)
{
	kcore_list *tmp, *pos;
	list_for_each_entry_safe(pos, tmp, head, list) {
		list_del(&pos->list);
		kfree(pos);
	}
}

static int kcore_update_ram(void)
{
	LIST_HEAD(head);
	LIST_HEAD(garbage);
	int ret = walk_system_ram_range(0, max_pfn, &head, kclist_add_private);
	if (ret < 0 && ret != -1) {
		free_kclist_ents(&head);
		return -ENOMEM;
	}
	write_lock(&kclist_lock);
	if (kcore_need_update) {
		kcore_list *pos, *tmp;
		list_for_each_entry_safe(pos, tmp, &kclist_head, list) {
			if (pos->type == KCORE_RAM || pos->type == KCORE_VMEMMAP)
				list_move(&pos->list, &garbage);
		}
		list_splice_tail(&head, &kclist_head);
	} else {
		list_splice(&head, &garbage);
	}
	kcore_need_update = 0;
	int nphdr;
	size_t size;
	proc_root_kcore->size = (loff_t)get_kcore_size(&nphdr, &size);
	write_unlock(&kclist_lock);
	free_kclist_ents(&garbage);
	return 0;
}

static int open_kcore(inode *inode, file *filp)
{
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	if (kcore_need_update)
		(void)kcore_update_ram();
	if (i_size_read(inode) != proc_root_kcore->size) {
		mutex_lock(&inode->i_mutex);
		i_size_write(inode, proc_root_kcore->size);
		mutex_unlock(&inode->i_mutex);
	}
	return 0;
}

static int clear_user_buf(char *buffer, size_t n)
{
	static const char zeros[256] = {};
	while (n) {
		size_t c = n < sizeof(zeros) ? n : sizeof(zeros);
		if (copy_to_user(buffer, zeros, c))
			return -EFAULT;
		buffer += c;
		n -= c;
	}
	return 0;
}

static ssize_t read_kcore(file *file, char *buffer, size_t buflen, loff_t *fpos)
{
	ssize_t acc = 0;
	size_t size, elf_buflen;
	int nphdr;
	read_lock(&kclist_lock);
	size = get_kcore_size(&nphdr, &elf_buflen);
	if (buflen == 0 || (size_t)*fpos >= size) {
		read_unlock(&kclist_lock);
		return 0;
	}
	if (buflen > size - (size_t)*fpos)
		buflen = size - (size_t)*fpos;

	if ((size_t)*fpos < elf_buflen) {
		size_t tsz = elf_buflen - (size_t)*fpos;
		if (buflen < tsz)
			tsz = buflen;
		char *elf_buf = (char *)kzalloc(elf_buflen, GFP_ATOMIC);
		if (!elf_buf) {
			read_unlock(&kclist_lock);
			return -ENOMEM;
		}
		elf_kcore_store_hdr(elf_buf, nphdr, elf_buflen);
		read_unlock(&kclist_lock);
		if (copy_to_user(buffer, elf_buf + *fpos, tsz)) {
			kfree(elf_buf);
			return -EFAULT;
		}
		kfree(elf_buf);
		buflen -= tsz;
		*fpos += (loff_t)tsz;
		buffer += tsz;
		acc += (ssize_t)tsz;
		if (buflen == 0)
			return acc;
	} else {
		read_unlock(&kclist_lock);
	}

	unsigned long start = ((unsigned long)*fpos - elf_buflen) | KCORE_HIGH;
	size_t tsz = PAGE_SIZE - (start & ~PAGE_MASK);
	if (tsz > buflen)
		tsz = buflen;
	while (buflen) {
		kcore_list *m;
		read_lock(&kclist_lock);
		list_for_each_entry(m, &kclist_head, list) {
			if (start >= m->addr && start < m->addr + m->size)
				break;
		}
		read_unlock(&kclist_lock);
		if (&m->list == &kclist_head) {
			if (clear_user_buf(buffer, tsz))
				return -EFAULT;
		} else if (is_vmalloc_or_module_addr((void *)start)) {
			char *elf_buf = (char *)kzalloc(tsz, GFP_KERNEL);
			if (!elf_buf)
				return -ENOMEM;
			vread(elf_buf, (char *)start, tsz);
			if (copy_to_user(buffer, elf_buf, tsz)) {
				kfree(elf_buf);
				return -EFAULT;
			}
			kfree(elf_buf);
		} else if (kern_addr_valid(start)) {
			// Through a kernel bounce: the page may vanish under the copy.
			char tmp[256];
			size_t done = 0;
			while (done < tsz) {
				size_t c = tsz - done < sizeof(tmp) ? tsz - done : sizeof(tmp);
				if (probe_kernel_read(tmp, (void *)(start + done), c))
					memset(tmp, 0, c);
				if (copy_to_user(buffer + done, tmp, c))
					return -EFAULT;
				done += c;
			}
		} else if (clear_user_buf(buffer, tsz)) {
			return -EFAULT;
		}
		buflen -= tsz;
		*fpos += (loff_t)tsz;
		buffer += tsz;
		acc += (ssize_t)tsz;
		start += tsz;
		tsz = buflen > PAGE_SIZE ? PAGE_SIZE : buflen;
	}
	return acc;
}

static constinit const file_operations proc_kcore_operations = {
	.read = read_kcore,
	.open = open_kcore,
};

static int __init proc_kcore_init(void)
{
	proc_root_kcore = proc_create("kcore", S_IRUSR, nullptr, &proc_kcore_operations);
	if (!proc_root_kcore) {
		printk(KERN_ERR "couldn't create /proc/kcore\n");
		return 0;
	}
	kclist_add(&kcore_text, _text, (size_t)(__brk_limit - _text), KCORE_TEXT);
	kclist_add(&kcore_vmalloc, (void *)VMALLOC_BASE, VMALLOC_SIZE, KCORE_VMALLOC);
	kclist_add(&kcore_modules, (void *)MODULES_BASE, MODULES_SIZE, KCORE_VMALLOC);
	(void)kcore_update_ram();
	return 0;
}
device_initcall(proc_kcore_init);
