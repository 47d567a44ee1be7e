#pragma once
// The arithmetic of System V IPC that needs no kernel state: sequence
// numbers, the mode test of the permission check, the queue-count tuning
// the message selector and all-or-none semaphore vectors. Host-tested
// (tests/host/ipc_rules_test.cc).
#include "vorix/ipc_abi.h"

// The next sequence number; past seq_max it restarts at 0.
static inline unsigned short ipc_next_seq(unsigned short seq, unsigned short seq_max)
{
	unsigned int n = (unsigned int)seq + 1;
	return n > seq_max ? 0 : (unsigned short)n;
}

// Whether the mode grants every access the request asks for. Any of the
// owner, group or other bits of the request asks for that access; the
// caller's class picks the mode bits that apply.
static inline bool ipc_mode_allows(unsigned int mode, unsigned short flag, bool owner, bool group)
{
	unsigned int requested = ((unsigned)(flag >> 6) | (unsigned)(flag >> 3) | flag) & 7;
	unsigned int granted = mode;
	if (owner)
		granted >>= 6;
	else if (group)
		granted >>= 3;
	return !(requested & ~granted & 7);
}

// msgmni for n namespaces: a thirty-second of low memory in queues of
// 16384 bytes, shared equally, between 16 and 32768 / n.
static inline int ipc_msgmni_for(unsigned long total_pages, unsigned long high_pages,
				 unsigned long page_size, unsigned long n)
{
	unsigned long allowed = (total_pages - high_pages) / 32;
	allowed *= page_size;
	allowed /= 16384;
	allowed /= n;
	if (allowed < 16)
		return 16;
	if (allowed > 32768 / n)
		return (int)(32768 / n);
	return (int)allowed;
}

#define SEARCH_ANY 1
#define SEARCH_EQUAL 2
#define SEARCH_NOTEQUAL 3
#define SEARCH_LESSEQUAL 4

// The search mode of a receive's type selector; a negative selector is
// negated in place. The most negative one has no positive twin, yet every
// type lies at or below its magnitude.
static inline int ipc_msg_mode(long *msgtyp, int msgflg)
{
	if (*msgtyp == 0)
		return SEARCH_ANY;
	if (*msgtyp < 0) {
		*msgtyp = *msgtyp == -__LONG_MAX__ - 1 ? __LONG_MAX__ : -*msgtyp;
		return SEARCH_LESSEQUAL;
	}
	return (msgflg & 0x2000) ? SEARCH_NOTEQUAL : SEARCH_EQUAL;
}

static inline bool ipc_msg_matches(long mtype, long type, int mode)
{
	switch (mode) {
	case SEARCH_ANY:
		return true;
	case SEARCH_LESSEQUAL:
		return mtype <= type;
	case SEARCH_EQUAL:
		return mtype == type;
	case SEARCH_NOTEQUAL:
		return mtype != type;
	}
	return false;
}

// Applies a semaphore vector all or none: 0 done, 1 must sleep, or
// -EAGAIN (the blocking operation had IPC_NOWAIT) / -ERANGE (a value past
// 32767 or an adjustment out of range); on anything but 0 every value is
// as it was. Sem is any record with semval and sempid.
template <typename Sem>
static inline int ipc_try_semops(Sem *base, const sembuf *sops, int nsops, short *semadj, int pid,
				 int eagain, int erange)
{
	const sembuf *sop;
	int result;

	for (sop = sops; sop < sops + nsops; sop++) {
		Sem *curr = base + sop->sem_num;
		int sem_op = sop->sem_op;
		result = curr->semval;
		if (!sem_op && result)
			goto would_block;
		result += sem_op;
		if (result < 0)
			goto would_block;
		if (result > 32767)
			goto out_of_range;
		// Like the values, a later operation on the same semaphore sees
		// the adjustment of an earlier one, so the sum stays in range.
		if (sop->sem_flg & SEM_UNDO) {
			int undo = semadj[sop->sem_num] - sem_op;
			if (undo < -32768 || undo > 32767)
				goto out_of_range;
			semadj[sop->sem_num] = (short)undo;
		}
		curr->semval = result;
	}
	for (sop--; sop >= sops; sop--)
		base[sop->sem_num].sempid = pid;
	return 0;

out_of_range:
	result = -erange;
	goto undo;
would_block:
	result = (sop->sem_flg & IPC_NOWAIT) ? -eagain : 1;
undo:
	for (sop--; sop >= sops; sop--) {
		base[sop->sem_num].semval -= sop->sem_op;
		if (sop->sem_flg & SEM_UNDO)
			semadj[sop->sem_num] = (short)(semadj[sop->sem_num] + sop->sem_op);
	}
	return result;
}
