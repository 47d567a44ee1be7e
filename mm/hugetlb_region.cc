// Reservation region lists: sorted, non-overlapping [from, to) ranges of
// huge-page indexes. A shared file's list says which indexes are
// reserved; a private mapping's says which reservations were consumed.
#include "vorix/errno.h"
#include "vorix/hugetlb.h"
#include "vorix/slab.h"

// The first region that ends at or after f, or the head.
static list_head *region_find(list_head *head, long f)
{
	list_head *pos;
	list_for_each(pos, head) if (f <= list_entry(pos, file_region, link)->to) break;
	return pos;
}

extern "C" long region_chg(list_head *head, long f, long t)
{
	list_head *pos = region_find(head, f);
	file_region *rg = list_entry(pos, file_region, link);

	// Nothing reaches [f, t): record an empty region at the place the
	// commit (region_add) will widen, so that the commit never allocates.
	if (pos == head || t < rg->from) {
		file_region *nrg = (file_region *)kmalloc(sizeof(*nrg), GFP_KERNEL);
		if (!nrg)
			return -ENOMEM;
		nrg->from = f;
		nrg->to = f;
		list_add_tail(&nrg->link, pos);
		return t - f;
	}

	if (f > rg->from)
		f = rg->from;
	long chg = t - f;
	for (; pos != head; pos = pos->next) {
		file_region *trg = list_entry(pos, file_region, link);
		if (trg->from > t)
			return chg;
		// This region extends beyond t: the end grows to it.
		if (trg->to > t) {
			chg += trg->to - t;
			t = trg->to;
		}
		chg -= trg->to - trg->from;
	}
	return chg;
}

extern "C" long region_add(list_head *head, long f, long t)
{
	list_head *pos = region_find(head, f);
	if (pos == head)
		return 0;	/* region_chg always leaves a region to widen */
	file_region *nrg = list_entry(pos, file_region, link);
	if (f > nrg->from)
		f = nrg->from;
	if (nrg->to > t)
		t = nrg->to;

	// Swallow every following region that starts at or before t.
	for (list_head *p = pos->next, *n; p != head; p = n) {
		n = p->next;
		file_region *trg = list_entry(p, file_region, link);
		if (trg->from > t)
			break;
		if (trg->to > t)
			t = trg->to;
		list_del(&trg->link);
		kfree(trg);
	}
	nrg->from = f;
	nrg->to = t;
	return 0;
}

extern "C" long region_truncate(list_head *head, long end)
{
	list_head *pos = region_find(head, end);
	long chg = 0;
	if (pos == head)
		return 0;

	// The region holding end is cut there; every later one goes.
	file_region *rg = list_entry(pos, file_region, link);
	if (end > rg->from) {
		chg = rg->to - end;
		rg->to = end;
		pos = pos->next;
	}
	for (list_head *n; pos != head; pos = n) {
		n = pos->next;
		file_region *trg = list_entry(pos, file_region, link);
		chg += trg->to - trg->from;
		list_del(&trg->link);
		kfree(trg);
	}
	return chg;
}

extern "C" long region_count(list_head *head, long f, long t)
{
	file_region *rg;
	long chg = 0;

	list_for_each_entry(rg, head, link) {
		if (rg->to <= f)
			continue;
		if (rg->from >= t)
			break;
		long seg_from = f > rg->from ? f : rg->from;
		long seg_to = t < rg->to ? t : rg->to;
		chg += seg_to - seg_from;
	}
	return chg;
}
