#pragma once
// The crash kernel: a second kernel loaded to take over after a panic or
// an oops.
#include "vorix/compiler.h"

struct regs_frame;
struct task_struct;

__BEGIN_C
// Starts the loaded crash kernel, if any; returns only when none is.
void crash_kexec(regs_frame *regs);
// True when an oops in this task should start the crash kernel.
int kexec_should_crash(task_struct *p);
__END_C

#include "vorix/types.h"
#define VMCOREINFO_BYTES 4096
// The note built from the crash-dump information: header, name, data.
#define VMCOREINFO_NOTE_BYTES (12 + 12 + VMCOREINFO_BYTES + 12 + 4)

// ELF note headers of the crash notes.
struct elf_note_header {
	u32 n_namesz, n_descsz, n_type;
};
static_assert(sizeof(elf_note_header) == 12);
#define NT_PRSTATUS 1
#define ELF_NGREG 27
// One processor's note: its header, "CORE" padded to 8, the 336-byte
// status record, and the end note.
#define CRASH_NOTE_BYTES (12 + 8 + 336 + 12)

__BEGIN_C
// What /sys/kernel and the processor directories show of kexec.
bool kexec_image_loaded(void);
bool kexec_crash_image_loaded(void);
unsigned long paddr_vmcoreinfo_note(void);
phys_addr_t crash_notes_paddr(int cpu);
// The crash notes and the crash-dump information.
void crash_save_cpu(regs_frame *regs, int cpu);
void crash_save_vmcoreinfo(void);
void vmcoreinfo_append_str(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
u32 *append_elf_note(u32 *buf, const char *name, unsigned int type, const void *data, size_t data_len);
// "crashkernel=" of the command line: the size and base to reserve for
// the crash kernel on a machine of system_ram bytes; 0 or -EINVAL.
[[nodiscard]] int parse_crashkernel(char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
		      unsigned long long *crash_base);
__END_C
