#pragma once
// The journal's record of one buffer: the transaction owning it, its list,
// the later transaction that wants it, the transaction still to checkpoint
// it, and private copies of its contents.
#include "vorix/types.h"

struct buffer_head;
struct transaction;

enum jbd_list_kind {
	BJ_None = 0,
	BJ_SyncData,
	BJ_Metadata,
	BJ_Forget,
	BJ_IO,
	BJ_Shadow,
	BJ_LogCtl,
	BJ_Reserved,
	BJ_Locked,
	BJ_Types,
};

struct journal_head {
	buffer_head *b_bh;
	int b_jcount;			/* BH_JournalHead */
	unsigned b_jlist;		/* BH_State, as the rest */
	unsigned b_modified;
	char *b_frozen_data;
	char *b_committed_data;
	transaction *b_transaction;
	transaction *b_next_transaction;
	journal_head *b_tnext, *b_tprev;	/* j_list_lock */
	transaction *b_cp_transaction;		/* j_list_lock */
	journal_head *b_cpnext, *b_cpprev;	/* j_list_lock */
};
