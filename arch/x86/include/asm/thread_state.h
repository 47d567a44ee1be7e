#pragma once
// The machine state a task keeps between time slices, inside its task
// record.
#include "vorix/types.h"

struct thread_xstate;

#define GDT_ENTRY_TLS_ENTRIES 3

struct thread_state {
	u64 tls_desc[GDT_ENTRY_TLS_ENTRIES];
	unsigned long kstack_top;
	unsigned long switch_sp;
	unsigned long user_sp;
	u16 es_sel, ds_sel, fs_sel, gs_sel;
	unsigned long fs_base;
	unsigned long gs_base;
	unsigned long dr0, dr1, dr2, dr3, dr6, dr7;
	unsigned long fault_addr;
	unsigned long trap_nr;
	unsigned long trap_error;
	thread_xstate *fpu_area;
	unsigned long *io_bitmap;
	unsigned long iopl;
	u32 io_bitmap_bytes;
	unsigned long debugctl;
	void *ds_context;
	u8 fpu_use_count;	/* consecutive slices that used the FPU */
};
