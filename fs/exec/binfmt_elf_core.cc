// The ELF core file of a 64-bit process: file header, a note segment
// (per-thread status and register sets, the process record, the
// auxiliary vector) and one load segment per memory area, written plain
// or as one gzip member.
#include "asm/ptrace.h"
#include "vorix/binfmts.h"
#include "vorix/coredump.h"
#include "vorix/cred.h"
#include "vorix/elf.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/mm.h"
#include "vorix/mm_types.h"
#include "vorix/pid.h"
#include "vorix/printk.h"
#include "vorix/regset.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/swap.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/vmalloc.h"

#include "zlib.h"

#define ET_CORE 4
#define PT_NOTE 4
#define EM_X86_64 62
#define CORE_PAGE 4096UL
#define GZ_OUT_SIZE 40960
#define MMF_DUMP_FILTER_SHIFT 2

extern "C" vm_area_struct *get_gate_vma(task_struct *tsk);

struct elf_siginfo {
	int si_signo, si_code, si_errno;
};

struct core_timeval {
	long tv_sec, tv_usec;
};

struct elf_prstatus {
	elf_siginfo pr_info;
	short pr_cursig;
	unsigned long pr_sigpend;
	unsigned long pr_sighold;
	int pr_pid, pr_ppid, pr_pgrp, pr_sid;
	core_timeval pr_utime, pr_stime, pr_cutime, pr_cstime;
	unsigned long pr_reg[27];
	int pr_fpvalid;
};
static_assert(sizeof(elf_prstatus) == 336);
static_assert(__builtin_offsetof(elf_prstatus, pr_sigpend) == 16);
static_assert(__builtin_offsetof(elf_prstatus, pr_pid) == 32);
static_assert(__builtin_offsetof(elf_prstatus, pr_utime) == 48);
static_assert(__builtin_offsetof(elf_prstatus, pr_reg) == 112);
static_assert(__builtin_offsetof(elf_prstatus, pr_fpvalid) == 328);

struct elf_prpsinfo {
	char pr_state, pr_sname, pr_zomb, pr_nice;
	unsigned long pr_flag;
	unsigned int pr_uid, pr_gid;
	int pr_pid, pr_ppid, pr_pgrp, pr_sid;
	char pr_fname[16];
	char pr_psargs[80];
};
static_assert(sizeof(elf_prpsinfo) == 136);
static_assert(__builtin_offsetof(elf_prpsinfo, pr_flag) == 8);
static_assert(__builtin_offsetof(elf_prpsinfo, pr_fname) == 40);

// The i386 layouts: 4-byte words, 17 registers, 16-bit ids.
struct core_timeval32 {
	s32 tv_sec, tv_usec;
};

struct elf_prstatus32 {
	elf_siginfo pr_info;
	short pr_cursig;
	u32 pr_sigpend;
	u32 pr_sighold;
	int pr_pid, pr_ppid, pr_pgrp, pr_sid;
	core_timeval32 pr_utime, pr_stime, pr_cutime, pr_cstime;
	u32 pr_reg[17];
	int pr_fpvalid;
};
static_assert(sizeof(elf_prstatus32) == 144);
static_assert(__builtin_offsetof(elf_prstatus32, pr_reg) == 72);

struct elf_prpsinfo32 {
	char pr_state, pr_sname, pr_zomb, pr_nice;
	u32 pr_flag;
	u16 pr_uid, pr_gid;
	int pr_pid, pr_ppid, pr_pgrp, pr_sid;
	char pr_fname[16];
	char pr_psargs[80];
};
static_assert(sizeof(elf_prpsinfo32) == 124);

struct elf64_layout {
	using Ehdr = Elf64_Ehdr;
	using Phdr = Elf64_Phdr;
	using prstatus = elf_prstatus;
	using prpsinfo = elf_prpsinfo;
	static constexpr u8 elf_class = 2;
	static constexpr unsigned auxv_word = 8;
	static constexpr bool has_gate = true;
};

struct elf32_layout {
	using Ehdr = Elf32_Ehdr;
	using Phdr = Elf32_Phdr;
	using prstatus = elf_prstatus32;
	using prpsinfo = elf_prpsinfo32;
	static constexpr u8 elf_class = 1;
	static constexpr unsigned auxv_word = 4;
	static constexpr bool has_gate = false;
};

namespace {

struct memelfnote {
	const char *name;
	unsigned int type;
	unsigned int datasz;
	void *data;
	bool owned;
};

// One note per register set of the view that has a note type: the i386
// view has five.
template <class L> struct thread_notes {
	thread_notes *next;
	task_struct *task;
	typename L::prstatus prstatus;
	memelfnote *notes;	/* room for every set, right after the record */
	int num_notes;
};

unsigned int notesize(const memelfnote *n)
{
	return 12 + ((unsigned int)strlen(n->name) + 1 + 3) / 4 * 4 + (n->datasz + 3) / 4 * 4;
}

} // namespace

// 1 when the file's write operation took all nr bytes, else 0.
extern "C" int dump_write(file *f, const void *addr, int nr)
{
	return f->f_op->write(f, (const char *)addr, nr, &f->f_pos) == nr;
}

// Moves nr bytes forward: a hole where the file can seek, zeros from a
// page of its own otherwise (a pipe to a helper). 1 or 0.
extern "C" int dump_seek(file *f, loff_t nr)
{
	if (f->f_op->llseek && f->f_op->llseek != no_llseek)
		return f->f_op->llseek(f, nr, 1 /* SEEK_CUR */) >= 0;
	char *zeros = (char *)get_zeroed_page(GFP_KERNEL);
	if (!zeros)
		return 0;
	int ok = 1;
	while (nr > 0 && ok) {
		int n = nr > (loff_t)CORE_PAGE ? (int)CORE_PAGE : (int)nr;
		ok = dump_write(f, zeros, n);
		nr -= n;
	}
	free_page((unsigned long)zeros);
	return ok;
}

namespace {

// What the gzip form keeps beside the deflate stream.
struct gz_ctx {
	z_stream *zs;
	u8 *outbuf;
	u8 *zeros;
	u32 crc;
};

int alignfile(file *f, loff_t *foffset)
{
	static const char buf[4] = {};
	int pad = (int)((4 - (*foffset & 3)) & 3);
	*foffset += pad;
	return dump_write(f, buf, pad);
}

// Feeds the bytes to the stream, writing out each round's output until a
// round produces nothing. 1 or 0.
int dump_gz_write(file *f, const void *addr, size_t nr, gz_ctx *gz)
{
	gz->crc = crc32(gz->crc, (const Bytef *)addr, (uInt)nr);
	z_stream *zs = gz->zs;
	zs->next_in = (Bytef *)addr;
	zs->avail_in = (uInt)nr;
	for (;;) {
		zs->next_out = gz->outbuf;
		zs->avail_out = GZ_OUT_SIZE;
		int rc = deflate(zs, Z_NO_FLUSH);
		if (rc != Z_OK && rc != Z_BUF_ERROR)
			return 0;
		size_t produced = GZ_OUT_SIZE - zs->avail_out;
		if (!produced)
			return zs->avail_in == 0;
		if (!dump_write(f, gz->outbuf, (int)produced))
			return 0;
	}
}

// Ends the stream, writing each round's output until it reports its end
// or a round produces nothing. 1 or 0.
int gz_finish(file *f, gz_ctx *gz)
{
	z_stream *zs = gz->zs;
	zs->next_in = nullptr;
	zs->avail_in = 0;
	for (;;) {
		zs->next_out = gz->outbuf;
		zs->avail_out = GZ_OUT_SIZE;
		int rc = deflate(zs, Z_FINISH);
		size_t produced = GZ_OUT_SIZE - zs->avail_out;
		if (produced && !dump_write(f, gz->outbuf, (int)produced))
			return 0;
		if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR) || !produced)
			return 1;
	}
}

int gz_write_aligned(file *f, loff_t *foffset, gz_ctx *gz)
{
	int pad = (int)((4 - (*foffset & 3)) & 3);
	*foffset += pad;
	return dump_gz_write(f, gz->zeros, pad, gz);
}

int writenote(const memelfnote *men, file *f, loff_t *foffset)
{
	u32 en[3] = {(u32)strlen(men->name) + 1, men->datasz, men->type};
	if (!dump_write(f, en, sizeof(en)))
		return 0;
	*foffset += sizeof(en);
	if (!dump_write(f, men->name, (int)en[0]))
		return 0;
	*foffset += en[0];
	if (!alignfile(f, foffset))
		return 0;
	if (!dump_write(f, men->data, (int)men->datasz))
		return 0;
	*foffset += men->datasz;
	return alignfile(f, foffset);
}

// The same note into the stream; the padding follows the bytes fed so far.
int writenote_gz(const memelfnote *men, file *f, loff_t *foffset, gz_ctx *gz)
{
	u32 en[3] = {(u32)strlen(men->name) + 1, men->datasz, men->type};
	if (!dump_gz_write(f, en, sizeof(en), gz))
		return 0;
	*foffset += sizeof(en);
	if (!dump_gz_write(f, men->name, en[0], gz))
		return 0;
	*foffset += en[0];
	if (!gz_write_aligned(f, foffset, gz))
		return 0;
	if (!dump_gz_write(f, men->data, men->datasz, gz))
		return 0;
	*foffset += men->datasz;
	return gz_write_aligned(f, foffset, gz);
}

// The byte stream of the core: the plain steps or the gzip ones, with the
// count of uncompressed bytes so far.
struct core_out {
	file *f;
	gz_ctx *gz;	/* null for the plain form */
	bool failed;
	loff_t fed;

	bool write(const void *buf, size_t len)
	{
		if (failed)
			return false;
		fed += len;
		if (!(gz ? dump_gz_write(f, buf, len, gz) : dump_write(f, buf, (int)len)))
			failed = true;
		return !failed;
	}

	// Skips len bytes: a hole in the plain form, zeros in the stream.
	bool skip(size_t len)
	{
		if (failed)
			return false;
		if (!gz) {
			fed += len;
			if (!dump_seek(f, (loff_t)len))
				failed = true;
			return !failed;
		}
		while (len) {
			size_t n = len > CORE_PAGE ? CORE_PAGE : len;
			if (!write(gz->zeros, n))
				return false;
			len -= n;
		}
		return true;
	}

	bool note(const memelfnote *n)
	{
		if (failed)
			return false;
		if (!(gz ? writenote_gz(n, f, &fed, gz) : writenote(n, f, &fed)))
			failed = true;
		return !failed;
	}
};

unsigned long vma_dump_size(vm_area_struct *vma, unsigned long filter)
{
	unsigned long whole = vma->vm_end - vma->vm_start;
#define FILTER(bit) (filter & (1UL << (bit)))
	if (vma->vm_flags & VM_ALWAYSDUMP)
		return whole;
	if (vma->vm_flags & VM_HUGETLB) {
		if ((vma->vm_flags & VM_SHARED) ? FILTER(6) : FILTER(5))
			return whole;
		return 0;
	}
	if (vma->vm_flags & (VM_IO | VM_RESERVED))
		return 0;
	if (vma->vm_flags & VM_SHARED) {
		if (core_dump_shm)
			return whole;
		bool unlinked = vma->vm_file && !vma->vm_file->f_path.dentry->d_inode->i_nlink;
		if ((unlinked && FILTER(1)) || (!unlinked && FILTER(3)))
			return whole;
		return 0;
	}
	if (vma->anon_vma && FILTER(0))
		return whole;
	if (!vma->vm_file)
		return 0;
	if (FILTER(2))
		return whole;
	if (FILTER(4) && vma->vm_pgoff == 0 && (vma->vm_flags & VM_READ)) {
		u32 word = 0;
		if (!copy_from_user(&word, (const void *)vma->vm_start, 4) && !memcmp(&word, "\177ELF", 4))
			return CORE_PAGE;
	}
	return 0;
#undef FILTER
}

template <class TV> void cputime_tv(cputime_t t, TV *tv)
{
	tv->tv_sec = (long)(t / HZ);
	tv->tv_usec = (long)(t % HZ) * (1000000 / HZ);
}

template <class S> void fill_prstatus(S *s, task_struct *p, long signr)
{
	pid_namespace *ns = task_active_pid_ns(current);
	s->pr_info.si_signo = s->pr_cursig = (short)signr;
	s->pr_sigpend = task_pending_snapshot(p).sig[0];
	s->pr_sighold = task_blocked_snapshot(p).sig[0];
	rcu_read_lock();
	s->pr_ppid = task_tgid_nr_ns(task_real_parent_rcu(p), ns);
	rcu_read_unlock();
	s->pr_pid = __task_pid_nr_ns(p, PIDTYPE_PID, ns);
	s->pr_pgrp = __task_pid_nr_ns(p, PIDTYPE_PGID, ns);
	s->pr_sid = __task_pid_nr_ns(p, PIDTYPE_SID, ns);
	if (p == p->group_leader) {
		cputime_tv(p->utime + p->signal->utime, &s->pr_utime);
		cputime_tv(p->stime + p->signal->stime, &s->pr_stime);
	} else {
		cputime_tv(p->utime, &s->pr_utime);
		cputime_tv(p->stime, &s->pr_stime);
	}
	cputime_tv(p->signal->cutime, &s->pr_cutime);
	cputime_tv(p->signal->cstime, &s->pr_cstime);
}

template <class PS> void fill_psinfo(PS *ps, task_struct *p, mm_struct *mm)
{
	pid_namespace *ns = task_active_pid_ns(current);
	static const char states[] = TASK_STATE_TO_CHAR_STR;
	mm_layout l = mm_layout_snapshot(mm);
	unsigned long len = l.arg_end - l.arg_start;

	if (len >= sizeof(ps->pr_psargs))
		len = sizeof(ps->pr_psargs) - 1;
	if (copy_from_user(ps->pr_psargs, (const void *)l.arg_start, len))
		return;
	for (unsigned long i = 0; i < len; i++)
		if (!ps->pr_psargs[i])
			ps->pr_psargs[i] = ' ';
	ps->pr_psargs[len] = 0;

	rcu_read_lock();
	ps->pr_ppid = task_tgid_nr_ns(task_real_parent_rcu(p), ns);
	rcu_read_unlock();
	ps->pr_pid = task_tgid_nr_ns(p, ns);
	ps->pr_pgrp = __task_pid_nr_ns(p, PIDTYPE_PGID, ns);
	ps->pr_sid = __task_pid_nr_ns(p, PIDTYPE_SID, ns);
	// The letters of this kernel's states, as its process listings show them.
	unsigned long state = (unsigned long)p->state & 0x7ff;
	int i = state ? __builtin_ctzl(state) + 1 : 0;
	ps->pr_state = (char)i;
	ps->pr_sname = i < (int)sizeof(states) - 1 ? states[i] : '.';
	ps->pr_zomb = ps->pr_sname == 'Z';
	ps->pr_nice = (char)TASK_NICE(p);
	ps->pr_flag = p->flags;
	ps->pr_uid = __task_cred(p)->uid;
	ps->pr_gid = __task_cred(p)->gid;
	strlcpy(ps->pr_fname, p->comm, sizeof(ps->pr_fname));
}

template <class L> bool fill_thread(thread_notes<L> *t, long signr, const user_regset_view *view)
{
	const user_regset *gen = &view->regsets[0];

	fill_prstatus(&t->prstatus, t->task, signr);
	if (gen->get(t->task, gen, 0, sizeof(t->prstatus.pr_reg), t->prstatus.pr_reg, nullptr))
		return false;
	t->notes[0] = {"CORE", NT_PRSTATUS, sizeof(t->prstatus), &t->prstatus, false};
	t->num_notes = 1;
	for (unsigned int i = 1; i < view->n; i++) {
		const user_regset *rs = &view->regsets[i];
		if (!rs->core_note_type || !rs->get)
			continue;
		if (rs->active && rs->active(t->task, rs) <= 0)
			continue;
		unsigned int size = rs->n * rs->size;
		void *data = kzalloc(size, GFP_KERNEL);
		if (!data)
			continue;
		if (rs->get(t->task, rs, 0, size, data, nullptr)) {
			kfree(data);
			continue;
		}
		bool fp = rs->core_note_type == NT_PRFPREG;
		if (fp)
			t->prstatus.pr_fpvalid = 1;
		t->notes[t->num_notes++] = {fp ? "CORE" : "VORIX", rs->core_note_type, size, data, true};
	}
	return true;
}

template <class L> void free_threads(thread_notes<L> *head)
{
	while (head) {
		thread_notes<L> *next = head->next;
		for (int i = 0; i < head->num_notes; i++)
			if (head->notes[i].owned)
				kfree(head->notes[i].data);
		kfree(head);
		head = next;
	}
}

voidpf core_zalloc(voidpf, uInt items, uInt size) { return vmalloc((unsigned long)items * size); }
void core_zfree(voidpf, voidpf address) { vfree(address); }

// Every note of the dump: one record per thread, the process information
// and the auxiliary vector, with their total size.
template <class L> struct elf_note_info {
	thread_notes<L> *threads;
	typename L::prpsinfo *psinfo;
	memelfnote psinfo_note;
	memelfnote auxv_note;
	unsigned long size;
};

template <class L> void free_note_info(elf_note_info<L> *info)
{
	free_threads(info->threads);
	info->threads = nullptr;
	kfree(info->psinfo);
	info->psinfo = nullptr;
}

// Fills the file header and gathers the notes of every dumping thread,
// the dumping one first. 1, or 0 with nothing to write.
template <class L>
int fill_note_info(typename L::Ehdr *elf, int phdrs, elf_note_info<L> *info, long signr, regs_frame *)
{
	task_struct *tsk = current;
	mm_struct *mm = current_mm();
	const user_regset_view *view = task_user_regset_view(tsk);

	info->psinfo = (typename L::prpsinfo *)kzalloc(sizeof(*info->psinfo), GFP_KERNEL);
	if (!info->psinfo)
		return 0;
	unsigned int sets = 0;
	for (unsigned int i = 0; i < view->n; i++)
		sets += view->regsets[i].core_note_type != 0;
	if (!sets || view->regsets[0].core_note_type != NT_PRSTATUS) {
		printk(KERN_WARNING "%s:%d: register view without a status set\n", __FILE__, __LINE__);
		return 0;
	}

	memcpy(elf->e_ident, "\177ELF", 4);
	elf->e_ident[4] = L::elf_class;
	elf->e_ident[5] = 1;	/* little-endian */
	elf->e_ident[6] = 1;
	elf->e_type = ET_CORE;
	elf->e_machine = view->e_machine;
	elf->e_version = 1;
	elf->e_phoff = sizeof(*elf);
	elf->e_ehsize = sizeof(*elf);
	elf->e_phentsize = sizeof(typename L::Phdr);
	elf->e_phnum = (u16)phdrs;

	// The dumping thread first, then the others as they stopped.
	thread_notes<L> *last = nullptr;
	for (core_thread *ct = &mm_dump_core_state(mm)->dumper; ct; ct = ct->next) {
		thread_notes<L> *t = (thread_notes<L> *)kzalloc(sizeof(*t) + sets * sizeof(memelfnote), GFP_KERNEL);
		if (!t)
			return 0;
		t->notes = (memelfnote *)(t + 1);
		t->task = ct->task;
		if (!info->threads)
			info->threads = t;
		else
			last->next = t;
		last = t;
		if (!fill_thread(t, signr, view))
			return 0;
		for (int i = 0; i < t->num_notes; i++)
			info->size += notesize(&t->notes[i]);
	}
	fill_psinfo(info->psinfo, tsk->group_leader, mm);
	info->psinfo_note = {"CORE", NT_PRPSINFO, sizeof(*info->psinfo), info->psinfo, false};
	info->size += notesize(&info->psinfo_note);

	// Pairs up to and including AT_NULL, in the process's word size.
	const unsigned int max = (unsigned int)sizeof(mm->saved_auxv) / L::auxv_word;
	auto word = [&](unsigned int i) -> unsigned long {
		if (L::auxv_word == 8)
			return mm->saved_auxv[i];
		return ((const u32 *)mm->saved_auxv)[i];
	};
	unsigned int words = 0;
	while (words + 2 <= max && word(words))
		words += 2;
	words = words + 2 <= max ? words + 2 : words;
	info->auxv_note = {"CORE", NT_AUXV, words * L::auxv_word, mm->saved_auxv, false};
	info->size += notesize(&info->auxv_note);
	return 1;
}

// The gzip stream a dump is written through when the option asks for it.
// False when its buffers or the compressor could not be had.
static bool start_core_gz(core_out *o, gz_ctx *gz, z_stream *zs)
{
	gz->zeros = (u8 *)kzalloc(CORE_PAGE, GFP_KERNEL);
	gz->outbuf = (u8 *)vmalloc(GZ_OUT_SIZE);
	if (!gz->zeros || !gz->outbuf)
		return false;
	zs->zalloc = core_zalloc;
	zs->zfree = core_zfree;
	if (deflateInit2(zs, 7, Z_DEFLATED, -15, 6, Z_DEFAULT_STRATEGY) != Z_OK)
		return false;
	gz->zs = zs;
	gz->crc = crc32(0L, Z_NULL, 0);
	o->gz = gz;
	return true;
}

// The gzip header, the ELF header and the segment table: the notes'
// segment, then one loadable segment per area. False once the limit is
// passed or a write failed.
template <class L>
bool write_core_headers(core_out *o, const typename L::Ehdr *eh, const elf_note_info<L> *info, mm_struct *mm,
			vm_area_struct *gate, unsigned long filter, unsigned long notes_off, unsigned long data_off,
			unsigned long *size, unsigned long limit) __requires(mm->mmap_sem)
{
	using Phdr = typename L::Phdr;
	static const u8 gz_header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
	if (o->gz) {
		*size += sizeof(gz_header);
		if (*size > limit || !dump_write(o->f, gz_header, sizeof(gz_header))) {
			o->failed = true;
			return false;
		}
	}
	*size += sizeof(*eh);
	if (*size > limit || !o->write(eh, sizeof(*eh)))
		return false;
	{
		Phdr ph = {};
		ph.p_type = PT_NOTE;
		ph.p_offset = notes_off;
		ph.p_filesz = info->size;
		*size += sizeof(ph);
		if (*size > limit || !o->write(&ph, sizeof(ph)))
			return false;
	}
	unsigned long offset = data_off;
	for (vm_area_struct *vma = mm->mmap;; vma = vma->vm_next) {
		if (!vma) {
			if (!gate)
				break;
			vma = gate;
		}
		Phdr ph = {};
		ph.p_type = PT_LOAD;
		ph.p_offset = offset;
		ph.p_vaddr = vma->vm_start;
		ph.p_filesz = vma_dump_size(vma, filter);
		ph.p_memsz = vma->vm_end - vma->vm_start;
		ph.p_flags = ((vma->vm_flags & VM_READ) ? PF_R : 0) | ((vma->vm_flags & VM_WRITE) ? PF_W : 0) |
			     ((vma->vm_flags & VM_EXEC) ? PF_X : 0);
		ph.p_align = CORE_PAGE;
		offset += ph.p_filesz;
		*size += sizeof(ph);
		if (*size > limit || !o->write(&ph, sizeof(ph)))
			return false;
		if (vma == gate)
			break;
	}
	return true;
}

// The notes: the dumping thread's first, then the process's, then the
// rest of that thread's and every other thread's.
template <class L> bool write_core_notes(core_out *o, elf_note_info<L> *info)
{
	for (thread_notes<L> *t = info->threads; t; t = t->next) {
		if (!o->note(&t->notes[0]))
			return false;
		if (t == info->threads && (!o->note(&info->psinfo_note) || !o->note(&info->auxv_note)))
			return false;
		for (int i = 1; i < t->num_notes; i++)
			if (!o->note(&t->notes[i]))
				return false;
	}
	return true;
}

// The dumped part of every area, a page at a time; a page that is not
// there is a hole.
static bool write_core_memory(core_out *o, mm_struct *mm, vm_area_struct *gate, unsigned long filter,
			      unsigned long *size, unsigned long limit) __requires(mm->mmap_sem)
{
	for (vm_area_struct *vma = mm->mmap;; vma = vma->vm_next) {
		if (!vma) {
			if (!gate)
				break;
			vma = gate;
		}
		unsigned long end = vma->vm_start + vma_dump_size(vma, filter);
		for (unsigned long addr = vma->vm_start; addr < end; addr += CORE_PAGE) {
			*size += CORE_PAGE;
			page *pg = get_dump_page(addr);
			bool ok;
			if (pg) {
				ok = o->write(page_address(pg), CORE_PAGE);
				put_page(pg);
			} else {
				ok = o->skip(CORE_PAGE);
			}
			if (!ok || *size > limit)
				return false;
		}
		if (vma == gate)
			break;
	}
	return true;
}

// A cut dump is still a whole gzip member.
static void finish_core_gz(core_out *o, gz_ctx *gz, z_stream *zs)
{
	bool ok = !o->failed && gz_finish(o->f, gz);
	(void)deflateEnd(zs);
	gz->zs = nullptr;
	u32 trailer[2] = {gz->crc, (u32)o->fed};
	if (ok && !dump_write(o->f, trailer, sizeof(trailer)))
		o->failed = true;
}

template <class L> int write_core(coredump_params *cprm)
{
	using Ehdr = typename L::Ehdr;
	using Phdr = typename L::Phdr;
	task_struct *tsk = current;
	mm_struct *mm = current_mm();
	vm_area_struct *gate = L::has_gate ? get_gate_vma(tsk) : nullptr;
	elf_note_info<L> info = {};
	Ehdr *eh = nullptr;
	core_out o = {};
	gz_ctx gz = {};
	z_stream zs = {};
	unsigned long size = 0, limit = cprm->limit;
	mm_dump_frozen(mm);
	int segs = mm->map_count + (gate ? 1 : 0);
	int result = 0;

	o.f = cprm->file;
	eh = (Ehdr *)kzalloc(sizeof(*eh), GFP_KERNEL);
	if (!eh)
		goto out;
	if (core_dump_gzip && !start_core_gz(&o, &gz, &zs))
		goto out;
	if (!fill_note_info<L>(eh, segs + 1, &info, cprm->signr, cprm->regs))
		goto out;

	{
		unsigned long filter = (mm->flags >> MMF_DUMP_FILTER_SHIFT) & 0x7f;
		unsigned long notes_off = sizeof(Ehdr) + (unsigned long)(segs + 1) * sizeof(Phdr);
		unsigned long data_off = (notes_off + info.size + CORE_PAGE - 1) & ~(CORE_PAGE - 1);
		mm_segment_t old_fs = current_thread_info()->addr_limit;

		result = 1;
		tsk->flags |= PF_DUMPCORE;
		current_thread_info()->addr_limit.seg = ~0UL;

		if (write_core_headers<L>(&o, eh, &info, mm, gate, filter, notes_off, data_off, &size, limit) &&
		    write_core_notes<L>(&o, &info) && o.skip(data_off - o.fed))
			(void)write_core_memory(&o, mm, gate, filter, &size, limit);
		if (o.gz)
			finish_core_gz(&o, &gz, &zs);
		// A core that could not be written whole is not reported as one.
		if (o.failed)
			result = 0;
		current_thread_info()->addr_limit = old_fs;
	}
out:
	if (gz.zs)
		(void)deflateEnd(gz.zs);
	free_note_info(&info);
	vfree(gz.outbuf);
	kfree(gz.zeros);
	kfree(eh);
	return result;
}
} // namespace

extern "C" int elf_core_dump(coredump_params *cprm) { return write_core<elf64_layout>(cprm); }

extern "C" int compat_elf_core_dump(coredump_params *cprm) { return write_core<elf32_layout>(cprm); }
