#pragma once
// Register sets: the tracer's whole-set requests and the notes of a core
// file read a task's registers through these tables.
#include "vorix/compiler.h"
#include "vorix/types.h"

struct task_struct;
struct user_regset;

typedef int user_regset_active_fn(task_struct *target, const user_regset *regset);
// Moves [pos, pos + count) of the set to kbuf, or to ubuf when kbuf is null.
typedef int user_regset_get_fn(task_struct *target, const user_regset *regset, unsigned int pos,
			       unsigned int count, void *kbuf, void *ubuf);
typedef int user_regset_set_fn(task_struct *target, const user_regset *regset, unsigned int pos,
			       unsigned int count, const void *kbuf, const void *ubuf);

struct user_regset {
	user_regset_get_fn *get;
	user_regset_set_fn *set;
	user_regset_active_fn *active;
	unsigned int n;		/* words */
	unsigned int size;	/* bytes per word */
	unsigned int align;
	unsigned int bias;
	unsigned int core_note_type;
};

struct user_regset_view {
	const char *name;
	const user_regset *regsets;
	unsigned int n;
	u16 e_machine;
};

#define NT_PRSTATUS 1
#define NT_PRFPREG 2
#define NT_PRPSINFO 3
#define NT_AUXV 6
#define NT_386_TLS 0x200
#define NT_386_IOPERM 0x201
#define NT_PRXFPREG 0x46e62b7f

__BEGIN_C
const user_regset_view *task_user_regset_view(task_struct *task);
__END_C
