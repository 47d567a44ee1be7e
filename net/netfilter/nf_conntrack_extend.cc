// The extension area of connection entries: types register a length and
// alignment; preallocating types get room in every new area, so adding
// them later never moves it.
#include "net/netfilter/nf_conntrack_extend.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/mutex.h"
#include "vorix/slab.h"
#include "vorix/string.h"

extern "C" {

// Keeps optional per-connection data in one memory block, with a table of offsets at its start. A
// type registers under its id, and the first type added to a connection creates the block. Later
// ones are appended at the next aligned offset, which may move the block. An offset of zero means
// the type is absent, so lengths and offsets must fit the u8 fields that hold them.
static nf_ct_ext_type_def *nf_ct_ext_types[NF_CT_EXT_NUM];
static DEFINE_MUTEX(nf_ct_ext_type_mutex);

static constexpr unsigned int ext_header = __builtin_offsetof(nf_ct_ext_area, data);

// Rounds v up to a multiple of a, which must not be 0: 13 with alignment 8 becomes 16.
static unsigned int align_up(unsigned int v, unsigned int a) { return (v + a - 1) / a * a; }

// Lets each type present on the entry clean up its own data; the block itself is not freed here.
void __nf_ct_ext_destroy(nf_conn *ct)
{
	for (unsigned int i = 0; i < NF_CT_EXT_NUM; i++) {
		if (!nf_ct_ext_exist(ct, (u8)i))
			continue;
		rcu_read_lock();
		nf_ct_ext_type_def *t = __atomic_load_n(&nf_ct_ext_types[i], __ATOMIC_ACQUIRE);
		if (t && t->destroy)
			t->destroy(ct);
		rcu_read_unlock();
	}
}
EXPORT_SYMBOL(__nf_ct_ext_destroy);

// Allocates alloc_size bytes but records only the part in use as len, so later types can grow into
// the rest. Zeroed memory marks all other types as absent.
static void *nf_ct_ext_create(nf_ct_ext_area **ext, enum nf_ct_ext_id id, gfp_t gfp)
{
	nf_ct_ext_type_def *t = nf_ct_ext_types[id];
	*ext = (nf_ct_ext_area *)kzalloc(t->alloc_size, gfp);
	if (!*ext)
		return nullptr;
	unsigned int off = align_up(ext_header, t->align);
	(*ext)->offset[id] = (u8)off;
	(*ext)->len = (u8)(off + t->len);
	return (char *)*ext + off;
}

static void __nf_ct_ext_free_rcu(rcu_head *head)
{
	kfree((char *)head - __builtin_offsetof(nf_ct_ext_area, rcu));
}

// Returns the zeroed data of the new type, or null if it is already present, does not fit or
// memory runs out. The entry must be unconfirmed, because the block may move and pointers into it
// would go stale.
void *__nf_ct_ext_add(nf_conn *ct, enum nf_ct_ext_id id, gfp_t gfp)
{
	BUG_ON(nf_ct_is_confirmed(ct));
	rcu_read_lock();
	nf_ct_ext_type_def *t = nf_ct_ext_types[id];
	BUG_ON(t == nullptr);
	void *ret = nullptr;
	if (!ct->ext) {
		ret = nf_ct_ext_create(&ct->ext, id, gfp);
		rcu_read_unlock();
		return ret;
	}
	if (nf_ct_ext_exist(ct, (u8)id)) {
		rcu_read_unlock();
		return nullptr;
	}
	nf_ct_ext_area *old = ct->ext;
	unsigned int newoff = align_up(old->len, t->align);
	unsigned int newlen = newoff + t->len;
	rcu_read_unlock();
	// Both offset and length are stored in a u8.
	if (newlen > 255)
		return nullptr;
	auto *area = (nf_ct_ext_area *)__krealloc(old, newlen, gfp);
	if (!area)
		return nullptr;
	// __krealloc() copies the contents but leaves the old block alone. Types that keep pointers
	// into their data fix them through move(), which needs both copies; the old one is freed after
	// a grace period for readers still using it.
	if (area != old) {
		for (unsigned int i = 0; i < NF_CT_EXT_NUM; i++) {
			if (!old->offset[i])
				continue;
			nf_ct_ext_type_def *ti = nf_ct_ext_types[i];
			if (ti && ti->move)
				ti->move((char *)area + old->offset[i], (char *)old + old->offset[i]);
		}
		call_rcu(&old->rcu, __nf_ct_ext_free_rcu);
		ct->ext = area;
	}
	area->offset[id] = (u8)newoff;
	area->len = (u8)newlen;
	memset((char *)area + newoff, 0, newlen - newoff);
	return (char *)area + newoff;
}
EXPORT_SYMBOL(__nf_ct_ext_add);

// A type's first area has room for itself and every preallocating type.
static void update_alloc_size(nf_ct_ext_type_def *type)
{
	// A preallocating type affects the size of every registered type, any other only its own. Each
	// addition aligns first: from 20 bytes, a type of alignment 8 and length 16 brings the size to
	// 40.
	for (unsigned int i = 0; i < NF_CT_EXT_NUM; i++) {
		nf_ct_ext_type_def *t1 = nf_ct_ext_types[i];
		if (!t1)
			continue;
		if (!(type->flags & NF_CT_EXT_F_PREALLOC) && t1 != type)
			continue;
		unsigned int min = align_up(ext_header, t1->align) + t1->len;
		for (unsigned int j = 0; j < NF_CT_EXT_NUM; j++) {
			nf_ct_ext_type_def *t2 = nf_ct_ext_types[j];
			if (t2 == t1 || !t2 || !(t2->flags & NF_CT_EXT_F_PREALLOC))
				continue;
			min = align_up(min, t2->align) + t2->len;
		}
		t1->alloc_size = (u8)min;
	}
}

int nf_ct_extend_register(nf_ct_ext_type_def *type)
{
	int ret = 0;
	mutex_lock(&nf_ct_ext_type_mutex);
	if (nf_ct_ext_types[type->id]) {
		ret = -EBUSY;
	} else {
		// Set before the type is published, so a reader that finds it never sees a size too small
		// for the type itself.
		type->alloc_size = (u8)(align_up(ext_header, type->align) + type->len);
		__atomic_store_n(&nf_ct_ext_types[type->id], type, __ATOMIC_RELEASE);
		update_alloc_size(type);
	}
	mutex_unlock(&nf_ct_ext_type_mutex);
	return ret;
}
EXPORT_SYMBOL(nf_ct_extend_register);

void nf_ct_extend_unregister(nf_ct_ext_type_def *type)
{
	mutex_lock(&nf_ct_ext_type_mutex);
	// The slot is emptied first, so the recalculation no longer counts this type.
	__atomic_store_n(&nf_ct_ext_types[type->id], nullptr, __ATOMIC_RELEASE);
	update_alloc_size(type);
	mutex_unlock(&nf_ct_ext_type_mutex);
	rcu_barrier();
}
EXPORT_SYMBOL(nf_ct_extend_unregister);

} // extern "C"
