/*
 * Gives the core's source files the SRCU domain that covers walks of the group list, the mutex
 * that writers of that list take, and fallback hlist iterators for use where none are defined.
 */
#pragma once
// What the notification core's files share.
#include "vorix/fsnotify_backend.h"
#include "vorix/srcu.h"

extern "C" srcu_struct fsnotify_grp_srcu;
extern "C" mutex fsnotify_grp_mutex;

static inline void fsnotify_inode_delete(inode *ino) { __fsnotify_inode_delete(ino); }

#ifndef hlist_for_each_entry
#define hlist_for_each_entry(tpos, pos, head, member)                                      \
	for (pos = (head)->first; pos && ((tpos = hlist_entry(pos, __typeof__(*tpos), member)), 1); \
	     pos = pos->next)
// n is read before the body runs, so the body may unlink tpos.
#define hlist_for_each_entry_safe(tpos, pos, n, head, member)                              \
	for (pos = (head)->first;                                                          \
	     pos && ((n = pos->next), 1) && ((tpos = hlist_entry(pos, __typeof__(*tpos), member)), 1); pos = n)
#endif
