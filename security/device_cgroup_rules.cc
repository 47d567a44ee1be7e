// Device allow lists: the line format of "allow" and "deny", list edits,
// and the grant check. No locking here: writers hold devcgroup_mutex,
// readers walk under RCU.
#include "vorix/device_cgroup.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/rculist.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Parses device rule lines into items and edits lists of them for later access decisions. An item
// pairs a device type and a major and minor number, either of which may be a wildcard, with a mask
// of access bits. devcgroup_parse_item fills an item, devcgroup_parent_grants tests it against a
// parent's list, and the add and remove functions change a list that dev_whitelist_check may be
// walking at the same time. Access bits therefore change in place, and removed items are freed
// after a grace period.
static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Returns the position after the number so the caller can go on from there, or null if no digit or
// star is found. For "12:3" it stores 12 and returns a pointer to the colon.
static const char *parse_number(const char *b, u32 *out)
{
	if (*b == '*') {
		*out = DEVCG_WILDCARD;
		return b + 1;
	}
	if (*b < '0' || *b > '9')
		return nullptr;
	u32 v = 0;
	while (*b >= '0' && *b <= '9')
		v = v * 10 + (u32)(*b++ - '0');
	*out = v;
	return b;
}

extern "C" {

// "c 1:3 rm" gives DEV_CHAR, major 1, minor 3 and ACC_READ | ACC_MKNOD. A blank is required after
// the minor number.
int devcgroup_parse_item(const char *b, dev_whitelist_item *wh)
{
	*wh = {};
	switch (*b) {
	case 'a':
		// The rest of the line is not read, so a bare "a" is enough.
		wh->type = DEV_ALL;
		wh->access = ACC_MASK;
		wh->major = wh->minor = DEVCG_WILDCARD;
		return 0;
	case 'b':
		wh->type = DEV_BLOCK;
		break;
	case 'c':
		wh->type = DEV_CHAR;
		break;
	default:
		return -EINVAL;
	}
	b++;
	if (!is_blank(*b))
		return -EINVAL;
	b++;
	if (!(b = parse_number(b, &wh->major)))
		return -EINVAL;
	if (*b != ':')
		return -EINVAL;
	b++;
	if (!(b = parse_number(b, &wh->minor)))
		return -EINVAL;
	if (!is_blank(*b))
		return -EINVAL;
	b++;
	for (int count = 0; count < 3; count++, b++) {
		if (!*b || *b == '\n')
			break;
		switch (*b) {
		case 'r':
			wh->access |= ACC_READ;
			break;
		case 'w':
			wh->access |= ACC_WRITE;
			break;
		case 'm':
			wh->access |= ACC_MKNOD;
			break;
		default:
			return -EINVAL;
		}
	}
	return 0;
}

// An "all" item of the parent grants only the access it still holds, and
// only an "all" item grants one, so a child never gains what its parent
// was denied: a parent limited to character devices cannot hand out all.
bool devcgroup_parent_grants(list_head *parent, const dev_whitelist_item *wh)
{
	dev_whitelist_item *p;
	list_for_each_entry(p, parent, list) {
		// One parent item must cover the whole request: an item with read and another with write
		// do not add up to read and write.
		if ((p->access & wh->access) != wh->access)
			continue;
		if (p->type & DEV_ALL)
			return true;
		if (wh->type & DEV_ALL)
			continue;
		if ((wh->type & DEV_BLOCK) && !(p->type & DEV_BLOCK))
			continue;
		if ((wh->type & DEV_CHAR) && !(p->type & DEV_CHAR))
			continue;
		if (p->major != DEVCG_WILDCARD && p->major != wh->major)
			continue;
		if (p->minor != DEVCG_WILDCARD && p->minor != wh->minor)
			continue;
		return true;
	}
	return false;
}

void whitelist_item_free(rcu_head *rcu) { kfree(container_of(rcu, dev_whitelist_item, rcu)); }

int dev_whitelist_add(list_head *list, const dev_whitelist_item *wh)
{
	// Allocated before the walk, so a failure leaves the list unchanged.
	auto *whcopy = (dev_whitelist_item *)kmalloc(sizeof(dev_whitelist_item), GFP_KERNEL);
	if (!whcopy)
		return -ENOMEM;
	*whcopy = *wh;
	bool merged = false;
	dev_whitelist_item *walk;
	list_for_each_entry(walk, list, list) {
		if (walk->type != wh->type || walk->major != wh->major || walk->minor != wh->minor)
			continue;
		// Pairs with the READ_ONCE in dev_whitelist_check, which may run meanwhile.
		WRITE_ONCE(walk->access, (short)(walk->access | wh->access));
		merged = true;
	}
	if (merged)
		kfree(whcopy);
	else
		list_add_tail_rcu(&whcopy->list, list);
	return 0;
}

void dev_whitelist_rm(list_head *list, const dev_whitelist_item *wh)
{
	dev_whitelist_item *walk, *tmp;
	list_for_each_entry_safe(walk, tmp, list, list) {
		// A wider item loses the bits too: removing "c 1:3 w" turns "c 1:* rw" into "c 1:* r".
		if (!(walk->type & DEV_ALL)) {
			if (walk->type != wh->type)
				continue;
			if (walk->major != DEVCG_WILDCARD && walk->major != wh->major)
				continue;
			if (walk->minor != DEVCG_WILDCARD && walk->minor != wh->minor)
				continue;
		}
		WRITE_ONCE(walk->access, (short)(walk->access & ~wh->access));
		if (!walk->access) {
			list_del_rcu(&walk->list);
			call_rcu(&walk->rcu, whitelist_item_free);
		}
	}
}

// Frees without a grace period, so no reader may still reach the list.
void dev_whitelist_clear(list_head *list)
{
	dev_whitelist_item *walk, *tmp;
	list_for_each_entry_safe(walk, tmp, list, list) {
		list_del(&walk->list);
		kfree(walk);
	}
}

// On failure dest is emptied, including anything it held before the call.
int dev_whitelist_copy(list_head *dest, list_head *orig)
{
	dev_whitelist_item *wh;
	list_for_each_entry(wh, orig, list) {
		auto *copy = (dev_whitelist_item *)kmalloc(sizeof(dev_whitelist_item), GFP_KERNEL);
		if (!copy) {
			dev_whitelist_clear(dest);
			return -ENOMEM;
		}
		*copy = *wh;
		list_add_tail(&copy->list, dest);
	}
	return 0;
}

// Every item is judged by its access bits, "all" items included: a denied
// write must stay denied.
int dev_whitelist_check(list_head *list, short type, u32 major, u32 minor, short access)
{
	dev_whitelist_item *wh;
	list_for_each_entry_rcu(wh, list, list) {
		short have = READ_ONCE(wh->access);
		if (!(wh->type & DEV_ALL)) {
			if ((wh->type & DEV_BLOCK) && type != DEV_BLOCK)
				continue;
			if ((wh->type & DEV_CHAR) && type != DEV_CHAR)
				continue;
			if (wh->major != DEVCG_WILDCARD && wh->major != major)
				continue;
			if (wh->minor != DEVCG_WILDCARD && wh->minor != minor)
				continue;
		}
		if ((have & access) != access)
			continue;
		return 0;
	}
	return -EPERM;
}

// str needs room for 11 bytes: ten digits and the terminator.
void set_majmin(char *str, unsigned m)
{
	if (m == DEVCG_WILDCARD)
		strcpy(str, "*");
	else
		sprintf(str, "%u", m);
}
}
