#pragma once
// The ELF program loader, one body over the two layouts: a layout L names
// its file and program headers, the word of its initial stack and
// auxiliary vector, its address-space limits, and how a process of its
// kind is started (personality, vDSO, first registers). Headers are
// widened to their 64-bit form as they are read, so the checks of
// binfmt_elf_check.cc serve both. Included only by the two loaders, each
// of which instantiates it for its layout and registers its own format.
#include "fs/exec/binfmt_elf.h"

#include "asm/cpuinfo.h"
#include "asm/page.h"
#include "asm/ptrace.h"
#include "vorix/binfmts.h"
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/mm.h"
#include "vorix/mman.h"
#include "vorix/random.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/security.h"

namespace {
constexpr unsigned int PER_READ_IMPLIES_EXEC = 0x0400000;
constexpr unsigned int PER_ADDR_NO_RANDOMIZE = 0x0040000;
constexpr unsigned int PER_MMAP_PAGE_ZERO = 0x0100000;

inline unsigned long page_start(unsigned long v) { return v & PAGE_MASK; }
inline unsigned long page_offset_of(unsigned long v) { return v & ~PAGE_MASK; }
inline unsigned long page_align_up(unsigned long v) { return (v + PAGE_SIZE - 1) & PAGE_MASK; }
// The limit is read at each use: a 32-bit task's depends on its personality,
// which the load changes half-way.
template <class L> bool bad_addr(unsigned long v) { return v >= L::task_size(); }

template <class L> int set_brk(unsigned long start, unsigned long end)
{
	start = page_align_up(start);
	end = page_align_up(end);
	if (end > start) {
		down_write(&current_mm()->mmap_sem);
		unsigned long addr = do_brk(start, end - start);
		up_write(&current_mm()->mmap_sem);
		if (bad_addr<L>(addr))
			return (int)addr;
	}
	mm_layout_ref l = mm_exec_layout(current_mm());
	l.start_brk = l.brk = end;
	return 0;
}

// Zeroes the rest of the page after a segment's file part.
inline int padzero(unsigned long elf_bss)
{
	unsigned long nbyte = page_offset_of(elf_bss);
	if (nbyte) {
		nbyte = PAGE_SIZE - nbyte;
		if (clear_user((void *)elf_bss, nbyte))
			return -EFAULT;
	}
	return 0;
}

template <class L>
unsigned long elf_map(file *filep, unsigned long addr, const Elf64_Phdr *eppnt, int prot, int type,
		      unsigned long total_size)
{
	unsigned long size = eppnt->p_filesz + page_offset_of(eppnt->p_vaddr);
	unsigned long off = eppnt->p_offset - page_offset_of(eppnt->p_vaddr);
	addr = page_start(addr);
	size = page_align_up(size);
	if (!size)
		return addr;
	if (off & ~PAGE_MASK)
		return (unsigned long)-EINVAL;

	down_write(&current_mm()->mmap_sem);
	unsigned long map_addr;
	if (total_size) {
		total_size = page_align_up(total_size);
		map_addr = do_mmap_pgoff(filep, addr, total_size, prot, type, off >> PAGE_SHIFT);
		if (!bad_addr<L>(map_addr))
			(void)do_munmap(current_mm(), map_addr + size, total_size - size);
	} else {
		map_addr = do_mmap_pgoff(filep, addr, size, prot, type, off >> PAGE_SHIFT);
	}
	up_write(&current_mm()->mmap_sem);
	return map_addr;
}

inline int segment_prot(const Elf64_Phdr *p)
{
	int prot = 0;
	if (p->p_flags & PF_R)
		prot |= PROT_READ;
	if (p->p_flags & PF_W)
		prot |= PROT_WRITE;
	if (p->p_flags & PF_X)
		prot |= PROT_EXEC;
	return prot;
}

inline unsigned long total_mapping_size(const Elf64_Phdr *ph, unsigned int n)
{
	int first = -1, last = -1;
	for (unsigned int i = 0; i < n; i++) {
		if (ph[i].p_type == PT_LOAD) {
			last = i;
			if (first < 0)
				first = i;
		}
	}
	if (first < 0)
		return 0;
	return ph[last].p_vaddr + ph[last].p_memsz - page_start(ph[first].p_vaddr);
}

// Reads the program-header table of a file of layout L, widened. A
// 64-bit table is read in place; a narrower one goes through a buffer of
// its own size.
template <class L> Elf64_Phdr *read_phdrs(file *f, const Elf64_Ehdr *eh, int *err)
{
	using Phdr = typename L::Phdr;
	constexpr bool wide = sizeof(Phdr) == sizeof(Elf64_Phdr);
	unsigned long size = eh->e_phnum * sizeof(Phdr);
	Phdr *raw = wide ? nullptr : (Phdr *)kmalloc(size, GFP_KERNEL);
	Elf64_Phdr *ph = (Elf64_Phdr *)kmalloc(eh->e_phnum * sizeof(Elf64_Phdr), GFP_KERNEL);
	if (wide)
		raw = (Phdr *)ph;
	if (!raw || !ph) {
		if (!wide)
			kfree(raw);
		kfree(ph);
		*err = -ENOMEM;
		return nullptr;
	}
	int r = kernel_read(f, eh->e_phoff, (char *)raw, size);
	if (r != (int)size) {
		*err = r < 0 ? r : -EIO;
		if (!wide)
			kfree(raw);
		kfree(ph);
		return nullptr;
	}
	if constexpr (!wide) {
		for (unsigned int i = 0; i < eh->e_phnum; i++) {
			ph[i] = Elf64_Phdr{.p_type = raw[i].p_type, .p_flags = raw[i].p_flags,
					   .p_offset = raw[i].p_offset, .p_vaddr = raw[i].p_vaddr,
					   .p_paddr = raw[i].p_paddr, .p_filesz = raw[i].p_filesz,
					   .p_memsz = raw[i].p_memsz, .p_align = raw[i].p_align};
		}
		kfree(raw);
	}
	return ph;
}

template <class L>
unsigned long load_elf_interp(const Elf64_Ehdr *ieh, file *interpreter, unsigned long *interp_map_addr,
			      unsigned long no_base)
{
	unsigned long load_addr = 0, elf_bss = 0, last_bss = 0, error = (unsigned long)-EINVAL;
	bool load_addr_set = false;
	int err;

	if (ieh->e_type != ET_EXEC && ieh->e_type != ET_DYN)
		return error;
	if (L::check_interp_header(ieh) || !interpreter->f_op || !interpreter->f_op->mmap)
		return error;
	Elf64_Phdr *ph = read_phdrs<L>(interpreter, ieh, &err);
	if (!ph)
		return (unsigned long)err;
	if (elf_check_phdrs(ph, ieh->e_phnum, L::task_size())) {
		kfree(ph);
		return (unsigned long)-EINVAL;
	}
	unsigned long total_size = total_mapping_size(ph, ieh->e_phnum);
	if (!total_size) {
		kfree(ph);
		return (unsigned long)-EINVAL;
	}
	for (unsigned int i = 0; i < ieh->e_phnum; i++) {
		const Elf64_Phdr *p = &ph[i];
		if (p->p_type != PT_LOAD)
			continue;
		int type = MAP_PRIVATE | MAP_DENYWRITE;
		unsigned long vaddr = p->p_vaddr;
		if (ieh->e_type == ET_EXEC || load_addr_set)
			type |= MAP_FIXED;
		else if (no_base && ieh->e_type == ET_DYN)
			load_addr = -vaddr;
		unsigned long map_addr = elf_map<L>(interpreter, load_addr + vaddr, p, segment_prot(p), type,
						    total_size);
		total_size = 0;
		if (!*interp_map_addr)
			*interp_map_addr = map_addr;
		error = map_addr;
		if (bad_addr<L>(map_addr))
			goto out;
		if (!load_addr_set && ieh->e_type == ET_DYN) {
			load_addr = map_addr - page_start(vaddr);
			load_addr_set = true;
		}
		unsigned long k = load_addr + p->p_vaddr;
		if (bad_addr<L>(k) || p->p_filesz > p->p_memsz || p->p_memsz > L::task_size() ||
		    L::task_size() - p->p_memsz < k) {
			error = (unsigned long)-ENOMEM;
			goto out;
		}
		k = load_addr + p->p_vaddr + p->p_filesz;
		if (k > elf_bss)
			elf_bss = k;
		k = load_addr + p->p_memsz + p->p_vaddr;
		if (k > last_bss)
			last_bss = k;
	}
	if (padzero(elf_bss)) {
		error = (unsigned long)-EFAULT;
		goto out;
	}
	elf_bss = page_align_up(elf_bss);
	if (last_bss > elf_bss) {
		down_write(&current_mm()->mmap_sem);
		error = do_brk(elf_bss, last_bss - elf_bss);
		up_write(&current_mm()->mmap_sem);
		if (bad_addr<L>(error))
			goto out;
	}
	error = load_addr;
out:
	kfree(ph);
	return error;
}

// The initial stack: argc, the argument and environment pointers and the
// auxiliary vector, in words of the layout's size; the vector is saved in
// mm->saved_auxv in the same words, as the program sees it.
template <class L>
int create_elf_tables(binprm *bprm, const Elf64_Ehdr *exec, unsigned long load_addr,
		      unsigned long interp_load_addr)
{
	using word = typename L::word;
	unsigned long p = bprm->p;
	int argc = bprm->argc, envc = bprm->envc;
	mm_struct *mm = current_mm();

	if (randomize_va_space && !(current->personality & PER_ADDR_NO_RANDOMIZE))
		p -= random32() % 8192;
	p &= ~0xfUL;

	size_t len = sizeof(L::platform);
	unsigned long u_platform = p - len;
	if (copy_to_user((void *)u_platform, L::platform, len))
		return -EFAULT;
	unsigned char k_rand_bytes[16];
	get_random_bytes(k_rand_bytes, sizeof(k_rand_bytes));
	unsigned long u_rand_bytes = u_platform - sizeof(k_rand_bytes);
	if (copy_to_user((void *)u_rand_bytes, k_rand_bytes, sizeof(k_rand_bytes)))
		return -EFAULT;

	word *elf_info = (word *)mm->saved_auxv;
	int ei_index = 0;
	auto new_aux = [&](unsigned long id, unsigned long val) {
		elf_info[ei_index++] = (word)id;
		elf_info[ei_index++] = (word)val;
	};
	const cred *c = current_cred();
	L::vdso_aux(mm, new_aux);
	new_aux(AT_HWCAP, boot_cpu_data.capability[0]);
	new_aux(AT_PAGESZ, PAGE_SIZE);
	new_aux(AT_CLKTCK, 100);
	new_aux(AT_PHDR, load_addr + exec->e_phoff);
	new_aux(AT_PHENT, sizeof(typename L::Phdr));
	new_aux(AT_PHNUM, exec->e_phnum);
	new_aux(AT_BASE, interp_load_addr);
	new_aux(AT_FLAGS, 0);
	new_aux(AT_ENTRY, exec->e_entry);
	new_aux(AT_UID, c->uid);
	new_aux(AT_EUID, c->euid);
	new_aux(AT_GID, c->gid);
	new_aux(AT_EGID, c->egid);
	new_aux(AT_SECURE, security_bprm_secureexec(bprm));
	new_aux(AT_RANDOM, u_rand_bytes);
	new_aux(AT_EXECFN, bprm->exec);
	new_aux(AT_PLATFORM, u_platform);
	if (bprm->interp_flags & BINPRM_FLAGS_EXECFD)
		new_aux(AT_EXECFD, bprm->interp_data);
	new_aux(AT_NULL, 0);
	memset(&elf_info[ei_index], 0, sizeof(mm->saved_auxv) - ei_index * sizeof(elf_info[0]));

	unsigned long items = (argc + 1) + (envc + 1) + 1;
	unsigned long sp = (u_rand_bytes - ei_index * sizeof(word) - items * sizeof(word)) & ~0xfUL;
	bprm->p = sp;
	// Another task's /proc access to the new program may look the stack
	// up at the same time.
	down_read(&mm->mmap_sem);
	vm_area_struct *vma = find_extend_vma(mm, sp);
	up_read(&mm->mmap_sem);
	if (!vma)
		return -EFAULT;

	word *usp = (word *)sp;
	if (put_user((word)argc, usp++))
		return -EFAULT;
	mm_layout_ref l = mm_exec_layout(mm);
	p = l.arg_end = l.arg_start;
	while (argc-- > 0) {
		if (put_user((word)p, usp++))
			return -EFAULT;
		long l = strnlen_user((const char *)p, MAX_ARG_STRLEN);
		if (!l || l > (long)MAX_ARG_STRLEN)
			return -EINVAL;
		p += l;
	}
	if (put_user((word)0, usp++))
		return -EFAULT;
	l.arg_end = l.env_start = p;
	while (envc-- > 0) {
		if (put_user((word)p, usp++))
			return -EFAULT;
		long l = strnlen_user((const char *)p, MAX_ARG_STRLEN);
		if (!l || l > (long)MAX_ARG_STRLEN)
			return -EINVAL;
		p += l;
	}
	if (put_user((word)0, usp++))
		return -EFAULT;
	l.env_end = p;
	if (copy_to_user(usp, elf_info, ei_index * sizeof(word)))
		return -EFAULT;
	return 0;
}

// Where the program's segments landed, before and after the load bias.
struct elf_image {
	unsigned long load_addr = 0, load_bias = 0, elf_bss = 0, elf_brk = 0;
	unsigned long start_code = ~0UL, end_code = 0, start_data = 0, end_data = 0;
};

// Reads the interpreter's name from its segment, opens it and reads its
// header into interp_ex. What was taken stays in *name and *interp for
// the caller to release, on success and on failure.
template <class L>
int open_elf_interp(binprm *bprm, const Elf64_Phdr *ip, char **name, file **interp, Elf64_Ehdr *interp_ex)
{
	char *elf_interpreter = (char *)kmalloc(ip->p_filesz, GFP_KERNEL);
	if (!elf_interpreter)
		return -ENOMEM;
	*name = elf_interpreter;
	int retval = kernel_read(bprm->file, ip->p_offset, elf_interpreter, ip->p_filesz);
	if (retval != (int)ip->p_filesz)
		return retval >= 0 ? -EIO : retval;
	if (elf_interpreter[ip->p_filesz - 1] != '\0')
		return -ENOEXEC;
	file *interpreter = open_exec(elf_interpreter);
	if (IS_ERR(interpreter))
		return (int)PTR_ERR(interpreter);
	*interp = interpreter;
	if (file_permission(interpreter, MAY_READ) < 0)
		bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
	retval = kernel_read(interpreter, 0, bprm->buf, BINPRM_BUF_SIZE);
	if (retval != BINPRM_BUF_SIZE)
		return retval >= 0 ? -EIO : retval;
	L::widen_ehdr(interp_ex, (const typename L::Ehdr *)bprm->buf);
	if (memcmp(interp_ex->e_ident, ELFMAG, SELFMAG) != 0 || !L::machine_ok(interp_ex->e_machine))
		return -ELIBBAD;
	return 0;
}

// Maps every loadable segment of the program, then its bss and break,
// and moves img to the addresses the load bias gives. A failure has
// already signalled the process, which cannot go back to its old image.
template <class L> int map_elf_segments(binprm *bprm, Elf64_Ehdr *elf_ex, const Elf64_Phdr *elf_phdata, elf_image *img)
{
	bool load_addr_set = false;
	int retval;

	for (unsigned int i = 0; i < elf_ex->e_phnum; i++) {
		const Elf64_Phdr *p = &elf_phdata[i];
		if (p->p_type != PT_LOAD)
			continue;
		if (img->elf_brk > img->elf_bss) {
			retval = set_brk<L>(img->elf_bss + img->load_bias, img->elf_brk + img->load_bias);
			if (retval) {
				send_sig(SIGKILL, current, 0);
				return retval;
			}
			unsigned long nbyte = page_offset_of(img->elf_bss);
			if (nbyte) {
				nbyte = PAGE_SIZE - nbyte;
				if (nbyte > img->elf_brk - img->elf_bss)
					nbyte = img->elf_brk - img->elf_bss;
				(void)clear_user((void *)(img->elf_bss + img->load_bias), nbyte);
			}
		}
		int elf_prot = segment_prot(p);
		int elf_flags = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE;
		unsigned long vaddr = p->p_vaddr;
		if (elf_ex->e_type == ET_EXEC || load_addr_set)
			elf_flags |= MAP_FIXED;
		else if (elf_ex->e_type == ET_DYN) {
			if (randomize_va_space && !(current->personality & PER_ADDR_NO_RANDOMIZE))
				img->load_bias = 0;
			else
				img->load_bias = page_start(L::et_dyn_base() - vaddr);
		}
		unsigned long error = elf_map<L>(bprm->file, img->load_bias + vaddr, p, elf_prot, elf_flags, 0);
		if (bad_addr<L>(error)) {
			send_sig(SIGKILL, current, 0);
			return IS_ERR((void *)error) ? (int)PTR_ERR((void *)error) : -EINVAL;
		}
		if (!load_addr_set) {
			load_addr_set = true;
			img->load_addr = p->p_vaddr - p->p_offset;
			if (elf_ex->e_type == ET_DYN) {
				img->load_bias += error - page_start(img->load_bias + vaddr);
				img->load_addr += img->load_bias;
			}
		}
		unsigned long k = p->p_vaddr;
		if (k < img->start_code)
			img->start_code = k;
		if (img->start_data < k)
			img->start_data = k;
		k = p->p_vaddr + p->p_filesz;
		if (k > img->elf_bss)
			img->elf_bss = k;
		if ((p->p_flags & PF_X) && img->end_code < k)
			img->end_code = k;
		if (img->end_data < k)
			img->end_data = k;
		k = p->p_vaddr + p->p_memsz;
		if (k > img->elf_brk)
			img->elf_brk = k;
	}

	elf_ex->e_entry += img->load_bias;
	img->elf_bss += img->load_bias;
	img->elf_brk += img->load_bias;
	img->start_code += img->load_bias;
	img->end_code += img->load_bias;
	img->start_data += img->load_bias;
	img->end_data += img->load_bias;

	retval = set_brk<L>(img->elf_bss, img->elf_brk);
	if (retval) {
		send_sig(SIGKILL, current, 0);
		return retval;
	}
	if (img->elf_bss != img->elf_brk && padzero(img->elf_bss)) {
		send_sig(SIGSEGV, current, 0);
		return -EFAULT;
	}
	return 0;
}

// The memory map's bounds, the optional page at zero and the first
// registers of the new program.
template <class L> void start_elf_program(binprm *bprm, regs_frame *regs, const elf_image *img, unsigned long elf_entry)
{
	current_mm()->end_code = img->end_code;
	current_mm()->start_code = img->start_code;
	current_mm()->start_data = img->start_data;
	current_mm()->end_data = img->end_data;
	mm_layout_ref l = mm_exec_layout(current_mm());
	l.start_stack = bprm->p;
	if (randomize_va_space > 1 && !(current->personality & PER_ADDR_NO_RANDOMIZE))
		l.brk = l.start_brk = arch_randomize_brk(current_mm());

	if (current->personality & PER_MMAP_PAGE_ZERO) {
		down_write(&current_mm()->mmap_sem);
		(void)do_mmap_pgoff(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);
		up_write(&current_mm()->mmap_sem);
	}

	// The new program starts with every general register clear; the call's
	// number stays, so its exit still reads as execve to a tracer.
	{
		unsigned long ip = regs->ip, cs = regs->cs, flags = regs->flags, sp = regs->sp, ss = regs->ss;
		unsigned long orig_ax = regs->orig_ax;
		memset(regs, 0, sizeof(*regs));
		regs->orig_ax = orig_ax;
		regs->ip = ip;
		regs->cs = cs;
		regs->flags = flags;
		regs->sp = sp;
		regs->ss = ss;
	}
	L::start_thread(regs, elf_entry, bprm->p);
}

template <class L> int load_elf_binary(binprm *bprm, regs_frame *regs)
{
	Elf64_Ehdr elf_ex, interp_ex;
	file *interpreter = nullptr;
	char *elf_interpreter = nullptr;
	elf_image img;
	unsigned long elf_entry, interp_load_addr = 0;
	bool uses_interp = false;
	int retval, executable_stack;

	retval = L::check_header((const typename L::Ehdr *)bprm->buf);
	if (retval)
		return retval;
	L::widen_ehdr(&elf_ex, (const typename L::Ehdr *)bprm->buf);
	if (!bprm->file->f_op || !bprm->file->f_op->mmap)
		return -ENOEXEC;
	Elf64_Phdr *elf_phdata = read_phdrs<L>(bprm->file, &elf_ex, &retval);
	if (!elf_phdata)
		return retval;
	// A malformed segment table is refused while the caller still runs.
	retval = elf_check_phdrs(elf_phdata, elf_ex.e_phnum, L::task_size());
	if (retval)
		goto out_free_ph;

	if (const Elf64_Phdr *ip = elf_find_interp(elf_phdata, elf_ex.e_phnum)) {
		retval = open_elf_interp<L>(bprm, ip, &elf_interpreter, &interpreter, &interp_ex);
		if (retval)
			goto out_free_dentry;
	}
	executable_stack = elf_stack_mode(elf_phdata, elf_ex.e_phnum);

	retval = flush_old_exec(bprm);
	if (retval)
		goto out_free_dentry;

	// From here on a failure is fatal to the process.
	current->flags &= ~PF_FORKNOEXEC;
	mm_unshared(current_mm());
	current_mm()->def_flags = 0;
	L::set_personality();
	if (executable_stack != EXSTACK_DISABLE_X)
		current->personality |= PER_READ_IMPLIES_EXEC;
	// The mmap layout randomises its base, and keeps the range of stack
	// tops free, only for a task with the flag.
	if (randomize_va_space && !(current->personality & PER_ADDR_NO_RANDOMIZE))
		current->flags |= PF_RANDOMIZE;

	setup_new_exec(bprm);
	current_mm()->free_area_cache = current_mm()->mmap_base;
	current_mm()->cached_hole_size = 0;
	{
		unsigned long stack_top = L::stack_top();
		if (randomize_va_space && !(current->personality & PER_ADDR_NO_RANDOMIZE))
			stack_top -= (random32() & L::stack_rnd_mask) << PAGE_SHIFT;
		retval = setup_arg_pages(bprm, stack_top, executable_stack);
	}
	if (retval < 0) {
		send_sig(SIGKILL, current, 0);
		goto out_free_dentry;
	}
	mm_exec_layout(current_mm()).start_stack = bprm->p;

	retval = map_elf_segments<L>(bprm, &elf_ex, elf_phdata, &img);
	if (retval)
		goto out_free_dentry;

	uses_interp = elf_interpreter != nullptr;
	if (elf_interpreter) {
		unsigned long interp_map_addr = 0;
		elf_entry = load_elf_interp<L>(&interp_ex, interpreter, &interp_map_addr, img.load_bias);
		if (!IS_ERR((void *)elf_entry)) {
			interp_load_addr = elf_entry;
			elf_entry += interp_ex.e_entry;
		}
		if (bad_addr<L>(elf_entry)) {
			force_sig(SIGSEGV, current);
			retval = IS_ERR((void *)elf_entry) ? (int)elf_entry : -EINVAL;
			goto out_free_dentry;
		}
		allow_write_access(interpreter);
		fput(interpreter);
		interpreter = nullptr;
		kfree(elf_interpreter);
		elf_interpreter = nullptr;
	} else {
		elf_entry = elf_ex.e_entry;
		if (bad_addr<L>(elf_entry)) {
			force_sig(SIGSEGV, current);
			retval = -EINVAL;
			goto out_free_dentry;
		}
	}
	kfree(elf_phdata);
	elf_phdata = nullptr;

	set_binfmt(L::format());
	retval = L::setup_additional_pages(bprm, uses_interp);
	if (retval < 0) {
		send_sig(SIGKILL, current, 0);
		goto out;
	}
	install_exec_creds(bprm);
	current->flags &= ~PF_FORKNOEXEC;
	retval = create_elf_tables<L>(bprm, &elf_ex, img.load_addr, interp_load_addr);
	if (retval < 0) {
		send_sig(SIGKILL, current, 0);
		goto out;
	}
	start_elf_program<L>(bprm, regs, &img, elf_entry);
	retval = 0;
out:
	return retval;

out_free_dentry:
	if (interpreter) {
		allow_write_access(interpreter);
		fput(interpreter);
	}
	kfree(elf_interpreter);
out_free_ph:
	kfree(elf_phdata);
	return retval;
}

// The old shared-library call: one loadable segment mapped where it says.
template <class L> int load_elf_library(file *f)
{
	typename L::Ehdr eh;

	if (kernel_read(f, 0, (char *)&eh, sizeof(eh)) != (int)sizeof(eh))
		return -ENOEXEC;
	if (L::check_header(&eh) || eh.e_type != ET_EXEC || eh.e_phnum > 2 || !f->f_op || !f->f_op->mmap)
		return -ENOEXEC;
	Elf64_Ehdr weh;
	L::widen_ehdr(&weh, &eh);
	int err;
	Elf64_Phdr *ph = read_phdrs<L>(f, &weh, &err);
	if (!ph)
		return -ENOEXEC;
	const Elf64_Phdr *load = nullptr;
	int retval = -ENOEXEC;
	for (unsigned int i = 0; i < eh.e_phnum; i++) {
		if (ph[i].p_type == PT_LOAD) {
			if (load)
				goto out;
			load = &ph[i];
		}
	}
	if (!load || elf_check_phdrs(load, 1, L::task_size()))
		goto out;
	{
		down_write(&current_mm()->mmap_sem);
		unsigned long error = do_mmap_pgoff(f, page_start(load->p_vaddr),
						    load->p_filesz + page_offset_of(load->p_vaddr),
						    PROT_READ | PROT_WRITE | PROT_EXEC,
						    MAP_FIXED | MAP_PRIVATE | MAP_DENYWRITE,
						    (load->p_offset - page_offset_of(load->p_vaddr)) >> PAGE_SHIFT);
		up_write(&current_mm()->mmap_sem);
		if (error != page_start(load->p_vaddr)) {
			retval = (int)error;
			goto out;
		}
		retval = -EFAULT;
		if (padzero(load->p_vaddr + load->p_filesz))
			goto out;
		unsigned long len = page_align_up(load->p_filesz + load->p_vaddr);
		unsigned long bss = load->p_memsz + load->p_vaddr;
		if (bss > len) {
			down_write(&current_mm()->mmap_sem);
			(void)do_brk(len, bss - len);
			up_write(&current_mm()->mmap_sem);
		}
		retval = 0;
	}
out:
	kfree(ph);
	return retval;
}
} // namespace
