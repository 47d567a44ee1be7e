#pragma once
// What kexec_load takes: the segment record and the flags. Shared with
// the guest test programs, so this header is plain C.

// One segment: buf/bufsz in the caller's memory, copied to the physical
// range [mem, mem + memsz), the rest zero-filled.
struct kexec_segment {
	void *buf;
	unsigned long bufsz;
	unsigned long mem;
	unsigned long memsz;
};

#define KEXEC_SEGMENT_MAX 16
#define KEXEC_ON_CRASH 0x00000001
#define KEXEC_FLAGS KEXEC_ON_CRASH
#define KEXEC_ARCH_MASK 0xffff0000
#define KEXEC_ARCH_DEFAULT (0 << 16)
#define KEXEC_ARCH (62 << 16)
