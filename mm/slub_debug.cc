// Object allocator debugging: red zones, poisoning, caller tracking, the
// consistency checks the slow paths run on debug slabs, their reports,
// validation and the caller listings.
#include "mm/slub_internal.h"
#include "asm/processor.h"
#include "asm/stacktrace.h"
#include "vorix/bitmap.h"
#include "vorix/cpumask.h"
#include "vorix/ctype.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/kallsyms.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/stdarg.h"
#include "vorix/string.h"

// Detects misuse of slab objects by filling bytes in and around them with known patterns and
// comparing those bytes later. A boot option picks debug flags, which kmem_cache_flags merges into
// a cache's own. setup_object_debug paints objects as free, and the allocation and free hooks then
// check an object in its old state before repainting it in the new one. A failed object check is
// reported through slab_bug and makes the hook return 0. Validation runs the same checks over the
// node's slab lists under list_lock, and the caller listings tally the tracking records by call
// address.
#define POISON_FREE 0x6b
#define POISON_END 0xa5
#define POISON_INUSE 0x5a
// The red zone byte encodes the object's state: check_object expects 0xbb behind a free object and
// 0xcc behind a live one, so an object in the wrong state fails even when nothing wrote past its
// end.
#define SLUB_RED_INACTIVE 0xbb
#define SLUB_RED_ACTIVE 0xcc

extern "C" {
unsigned long slub_debug;
// Points into the option string just past the comma; the text is not copied. Null means the flags
// apply to every cache.
char *slub_debug_slabs;
int disable_higher_order_debug;
}

static inline u8 *slab_base(page *pg) { return (u8 *)page_address(pg); }
static inline unsigned long slab_bytes(page *pg) { return PAGE_SIZE << compound_order(pg); }

// nr counts whole objects, so the walk stops before any leftover bytes at the slab's tail.
#define for_each_object(p, s, base, nr) \
	for (u8 *p = (base); p < (base) + (size_t)(nr) * (s)->size; p += (s)->size)

// Boot option.

static int __init setup_slub_debug(char *str)
{
	// The defaults hold when no value follows or when the value starts with a comma or an 'o'; any
	// other value starts again from zero. For example, "=FZ,dentry" gives SLAB_DEBUG_FREE and
	// SLAB_RED_ZONE, limited to names beginning with "dentry".
	slub_debug = DEBUG_DEFAULT_FLAGS;
	if (*str++ != '=' || !*str)
		return 1;
	if (*str == ',')
		goto check_slabs;
	if (tolower(*str) == 'o') {
		// Everything else in the value is ignored.
		disable_higher_order_debug = 1;
		return 1;
	}
	slub_debug = 0;
	// A leading '-' leaves slub_debug at zero, which switches the global flags off.
	if (*str == '-')
		return 1;
	for (; *str && *str != ','; str++) {
		switch (tolower(*str)) {
		case 'f':
			slub_debug |= SLAB_DEBUG_FREE;
			break;
		case 'z':
			slub_debug |= SLAB_RED_ZONE;
			break;
		case 'p':
			slub_debug |= SLAB_POISON;
			break;
		case 'u':
			slub_debug |= SLAB_STORE_USER;
			break;
		case 't':
			slub_debug |= SLAB_TRACE;
			break;
		default:
			printk("<3>slub_debug option '%c' unknown. skipped\n", *str);
		}
	}
check_slabs:
	if (*str == ',')
		slub_debug_slabs = str + 1;
	return 1;
}
__setup("slub_debug", setup_slub_debug);

// The filter is a prefix match over the length of slub_debug_slabs: "dent" selects "dentry" too. A
// cache without a name gets the global flags only when no filter is set. Flags passed in are never
// removed.
unsigned long kmem_cache_flags(size_t objsize, unsigned long flags, const char *name, void (*ctor)(void *))
{
	if (slub_debug &&
	    (!slub_debug_slabs || (name && !strncmp(slub_debug_slabs, name, strlen(slub_debug_slabs)))))
		flags |= slub_debug;
	return flags;
}

// Reports.

static void print_section(const char *text, const u8 *addr, unsigned length)
{
	char ascii[17];
	bool newline = true;
	unsigned i;
	ascii[16] = 0;
	for (i = 0; i < length; i++) {
		if (newline) {
			printk("<3>%8s 0x%p: ", text, addr + i);
			newline = false;
		}
		printk("<c> %02x", addr[i]);
		unsigned offset = i % 16;
		ascii[offset] = isgraph(addr[i]) ? (char)addr[i] : '.';
		if (offset == 15) {
			printk("<c> %s\n", ascii);
			newline = true;
		}
	}
	// Pads the last, partial row so that its text column lines up. With length 20, i becomes 4 and
	// twelve blank columns are printed; a length that is a multiple of 16 has already closed its
	// row.
	if (!newline) {
		for (i %= 16; i < 16; i++) {
			printk("<c>   ");
			ascii[i] = ' ';
		}
		printk("<c> %s\n", ascii);
	}
}

struct track *get_track(kmem_cache *s, void *object, enum track_item alloc)
{
	// The records sit behind the free pointer when that is stored outside the object, otherwise
	// directly at inuse. With offset 64 and 8-byte pointers they begin at byte 72; with offset 0
	// and inuse 64 they begin at byte 64. The enum value then indexes adjacent records.
	u8 *p = (u8 *)object + (s->offset ? s->offset + sizeof(void *) : s->inuse);
	return (struct track *)p + alloc;
}

static void set_track(kmem_cache *s, void *object, enum track_item alloc, unsigned long addr)
{
	struct track *t = get_track(s, object, alloc);
	// A zero address clears the whole record, and print_track takes a zero addr to mean there is
	// nothing to print.
	if (!addr) {
		memset(t, 0, sizeof(*t));
		return;
	}
	t->addr = addr;
	t->cpu = (u32)smp_processor_id();
	t->pid = current->pid;
	t->when = jiffies;
}

static void init_tracking(kmem_cache *s, void *object)
{
	if (!(s->flags & SLAB_STORE_USER))
		return;
	set_track(s, object, TRACK_FREE, 0);
	set_track(s, object, TRACK_ALLOC, 0);
}

static void print_track(const char *s, struct track *t)
{
	if (!t->addr)
		return;
	printk("<3>INFO: %s in %pS age=%lu cpu=%u pid=%d\n", s, (void *)t->addr, jiffies - t->when, t->cpu,
	       t->pid);
}

static void print_tracking(kmem_cache *s, void *object)
{
	if (!(s->flags & SLAB_STORE_USER))
		return;
	print_track("Allocated", get_track(s, object, TRACK_ALLOC));
	print_track("Freed", get_track(s, object, TRACK_FREE));
}

static void print_page_info(page *pg)
{
	printk("<3>INFO: Slab 0x%p objects=%u used=%u fp=0x%p flags=0x%04lx\n", pg, pg->objects, pg->inuse,
	       pg->freelist, pg->flags);
}

// Prints only the banner and the message, cut to 99 characters; callers add the object or page
// details. Text made elsewhere is passed through "%s" so that a percent sign in it is not read as
// a format.
static void slab_bug(kmem_cache *s, const char *fmt, ...)
{
	char buf[100];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	printk("<3>=============================================================================\n");
	printk("<3>BUG %s: %s\n", s->name, buf);
	printk("<3>-----------------------------------------------------------------------------\n\n");
}

static void slab_fix(kmem_cache *s, const char *fmt, ...)
{
	char buf[100];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	printk("<3>FIX %s: %s\n", s->name, buf);
}

// Where the metadata ends: free pointer after the object, tracking records.
static unsigned metadata_end(kmem_cache *s)
{
	// Must agree with get_track about where the records lie, since everything from here to s->size
	// is treated as padding that holds POISON_INUSE.
	unsigned off = (unsigned)s->inuse;
	if (s->offset)
		off += sizeof(void *);
	if (s->flags & SLAB_STORE_USER)
		off += 2 * sizeof(struct track);
	return off;
}

// Dumps the object as it stands, so it has to run before any repair; check_bytes_and_report
// therefore restores the bytes only afterwards.
static void print_trailer(kmem_cache *s, page *pg, u8 *p)
{
	u8 *addr = slab_base(pg);
	print_tracking(s, p);
	print_page_info(pg);
	printk("<3>INFO: Object 0x%p @offset=%tu fp=0x%p\n\n", p, p - addr, get_freepointer(s, p));
	// The preceding bytes are shown only when they lie inside the slab, so the first object, at
	// the slab's base, gets no such section.
	if (p > addr + 16)
		print_section("Bytes b4", p - 16, 16);
	print_section("Object", p, (unsigned)min(s->objsize, 4096));
	if (s->flags & SLAB_RED_ZONE)
		print_section("Redzone", p + s->objsize, (unsigned)(s->inuse - s->objsize));
	unsigned off = metadata_end(s);
	if (off != (unsigned)s->size)
		print_section("Padding", p + off, (unsigned)s->size - off);
	dump_stack();
}

static void object_err(kmem_cache *s, page *pg, u8 *object, const char *reason)
{
	slab_bug(s, "%s", reason);
	print_trailer(s, pg, object);
}

static void slab_err(kmem_cache *s, page *pg, const char *fmt, ...)
{
	char buf[100];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	slab_bug(s, "%s", buf);
	print_page_info(pg);
	dump_stack();
}

static void trace(kmem_cache *s, page *pg, void *object, int alloc)
{
	if (!(s->flags & SLAB_TRACE))
		return;
	printk("<6>TRACE %s %s 0x%p inuse=%d fp=0x%p\n", s->name, alloc ? "alloc" : "free", object, pg->inuse,
	       pg->freelist);
	// Contents are shown only on free, and free_debug_processing traces before it repaints, so the
	// dump still holds what the user left there.
	if (!alloc)
		print_section("Object", (u8 *)object, (unsigned)s->objsize);
	dump_stack();
}

// Object states.

static void init_object(kmem_cache *s, void *object, int active)
{
	// With __OBJECT_POISON and an objsize of 8, seven bytes become 0x6b and the last 0xa5. The red
	// zone fills the gap from objsize to inuse, so 60 and 64 give four bytes. A free pointer
	// stored inside the object is overwritten by the poison and has to be set after this call.
	u8 *p = (u8 *)object;
	if (s->flags & __OBJECT_POISON) {
		memset(p, POISON_FREE, (size_t)s->objsize - 1);
		p[s->objsize - 1] = POISON_END;
	}
	if (s->flags & SLAB_RED_ZONE)
		memset(p + s->objsize, active ? SLUB_RED_ACTIVE : SLUB_RED_INACTIVE, (size_t)(s->inuse - s->objsize));
}

// Returns the first byte that differs, or null when all match; zero bytes count as a match.
static u8 *check_bytes(u8 *start, unsigned value, unsigned bytes)
{
	for (; bytes; start++, bytes--)
		if (*start != (u8)value)
			return start;
	return nullptr;
}

// The range includes from and excludes to, hence the to - 1 in the message.
static void restore_bytes(kmem_cache *s, unsigned data, u8 *from, u8 *to)
{
	slab_fix(s, "Restoring 0x%p-0x%p=0x%x\n", from, to - 1, data);
	memset(from, (int)data, (size_t)(to - from));
}

// Returns 1 when the range is intact and 0 when it was damaged, even though the damage has been
// repaired by then. Callers decide whether that fails the object.
static int check_bytes_and_report(kmem_cache *s, page *pg, u8 *object, const char *what, u8 *start,
				  unsigned value, unsigned bytes)
{
	u8 *fault = check_bytes(start, value, bytes);
	if (!fault)
		return 1;
	u8 *end = start + bytes;
	// Trims matching bytes off the end so that the report covers first to last damage. If bytes 2
	// and 5 of 8 are wrong, fault is start + 2, end is start + 6, and four bytes are restored. The
	// byte at fault differs, so the loop stops above it.
	while (end > fault && end[-1] == (u8)value)
		end--;
	slab_bug(s, "%s overwritten", what);
	printk("<3>INFO: 0x%p-0x%p. First byte 0x%x instead of 0x%x\n", fault, end - 1, fault[0], value);
	print_trailer(s, pg, object);
	restore_bytes(s, value, fault, end);
	return 0;
}

static int check_pad_bytes(kmem_cache *s, page *pg, u8 *p)
{
	unsigned off = metadata_end(s);
	if (off == (unsigned)s->size)
		return 1;
	return check_bytes_and_report(s, pg, p, "Object padding", p + off, POISON_INUSE, (unsigned)s->size - off);
}

// The slab's tail after the last whole object.
static int slab_pad_check(kmem_cache *s, page *pg)
{
	if (!(s->flags & SLAB_POISON))
		return 1;
	u8 *start = slab_base(pg);
	unsigned long length = slab_bytes(pg);
	u8 *end = start + length;
	// These are the bytes too few for another object: a 4096-byte slab of 192-byte objects holds
	// 21 of them and leaves 64.
	unsigned remainder = (unsigned)(length % s->size);
	if (!remainder)
		return 1;
	u8 *fault = check_bytes(end - remainder, POISON_INUSE, remainder);
	if (!fault)
		return 1;
	u8 *wrong_end = end;
	while (wrong_end > fault && wrong_end[-1] == POISON_INUSE)
		wrong_end--;
	slab_err(s, pg, "Padding overwritten. 0x%p-0x%p", fault, wrong_end - 1);
	print_section("Padding", end - remainder, remainder);
	restore_bytes(s, POISON_INUSE, fault, wrong_end);
	return 0;
}

static int check_valid_pointer(kmem_cache *s, page *pg, const void *object)
{
	// Null passes because it is the legal end of a free list. Anything else must lie within the
	// slab's objects and on an exact multiple of s->size from the base, which rejects pointers
	// into the middle of an object.
	if (!object)
		return 1;
	u8 *base = slab_base(pg);
	const u8 *p = (const u8 *)object;
	if (p < base || p >= base + (size_t)pg->objects * s->size || (p - base) % s->size)
		return 0;
	return 1;
}

// Checks the object against the state the caller claims for it; active is 1 for an allocated
// object and 0 for a free one. Returns 0 on red zone, poison or free pointer damage. Damage to
// alignment or trailing padding is reported and repaired but does not fail the object.
static int check_object(kmem_cache *s, page *pg, u8 *p, int active)
{
	u8 *endobject = p + s->objsize;
	unsigned tail = (unsigned)(s->inuse - s->objsize);
	if (s->flags & SLAB_RED_ZONE) {
		if (!check_bytes_and_report(s, pg, p, "Redzone", endobject,
					    active ? SLUB_RED_ACTIVE : SLUB_RED_INACTIVE, tail))
			return 0;
	} else if ((s->flags & SLAB_POISON) && tail) {
		check_bytes_and_report(s, pg, p, "Alignment padding", endobject, POISON_INUSE, tail);
	}
	if (s->flags & SLAB_POISON) {
		// Only a free object must still carry its poison; a live one has been written by its user.
		if (!active && (s->flags & __OBJECT_POISON) &&
		    (!check_bytes_and_report(s, pg, p, "Poison", p, POISON_FREE, (unsigned)s->objsize - 1) ||
		     !check_bytes_and_report(s, pg, p, "Poison", p + s->objsize - 1, POISON_END, 1)))
			return 0;
		check_pad_bytes(s, pg, p);
	}
	// A live object's user bytes may hold anything, its first word included.
	if (!s->offset && active)
		return 1;
	if (!check_valid_pointer(s, pg, get_freepointer(s, p))) {
		object_err(s, pg, p, "Freepointer corrupt");
		// Ends the chain at this object so that later walks do not follow the bad pointer. The
		// objects behind it drop off the list, and the next full on_freelist walk adjusts inuse to
		// match.
		set_freepointer(s, p, nullptr);
		return 0;
	}
	return 1;
}

// Runs before the other checks because they trust objects and inuse. A damaged slab tail is
// reported and repaired by slab_pad_check without failing the slab.
static int check_slab(kmem_cache *s, page *pg)
{
	if (!PageSlab(pg)) {
		slab_err(s, pg, "Not a valid slab page");
		return 0;
	}
	unsigned maxobj = (unsigned)(slab_bytes(pg) / s->size);
	if (pg->objects > maxobj) {
		slab_err(s, pg, "objects %u > max %u", pg->objects, maxobj);
		return 0;
	}
	if (pg->inuse > pg->objects) {
		slab_err(s, pg, "inuse %u > max %u", pg->inuse, pg->objects);
		return 0;
	}
	slab_pad_check(s, pg);
	return 1;
}

// Walks the slab's free list looking for search (or for nothing, to check
// the counts), cutting it where it leaves the slab.
static int on_freelist(kmem_cache *s, page *pg, void *search)
{
	// Returns at once when search is found, so the counts are verified only when the walk runs
	// through. A null search never matches a list entry and thus always reaches the end. The limit
	// on nr stops the loop if the list has become circular.
	int nr = 0;
	void *fp = pg->freelist;
	void *object = nullptr;
	while (fp && nr <= pg->objects) {
		if (fp == search)
			return 1;
		if (!check_valid_pointer(s, pg, fp)) {
			// With a good predecessor the chain is cut there and the count check below absorbs the
			// loss: if 3 of 10 objects were reached, inuse becomes 7. With a bad head nothing can
			// be kept, so every object is marked used.
			if (object) {
				object_err(s, pg, (u8 *)object, "Freechain corrupt");
				set_freepointer(s, object, nullptr);
				break;
			}
			slab_err(s, pg, "Freepointer corrupt");
			pg->freelist = nullptr;
			pg->inuse = pg->objects;
			slab_fix(s, "Freelist cleared");
			return 0;
		}
		object = fp;
		fp = get_freepointer(s, object);
		nr++;
	}
	unsigned long max_objects = slab_bytes(pg) / s->size;
	if (max_objects > MAX_OBJS_PER_PAGE)
		max_objects = MAX_OBJS_PER_PAGE;
	// The object count is corrected first, because the expected inuse is computed from it.
	if (pg->objects != max_objects) {
		slab_err(s, pg, "Wrong number of objects. Found %d but should be %d", pg->objects, (int)max_objects);
		pg->objects = (u16)max_objects;
		slab_fix(s, "Number of objects adjusted.");
	}
	if (pg->inuse != pg->objects - nr) {
		slab_err(s, pg, "Wrong object count. Counter is %d but counted were %d", pg->inuse, pg->objects - nr);
		pg->inuse = (u16)(pg->objects - nr);
		slab_fix(s, "Object count adjusted.");
	}
	return search == nullptr;
}

// Hooks of the allocation paths.

void setup_object_debug(kmem_cache *s, page *pg, void *object)
{
	if (!(s->flags & (SLAB_STORE_USER | SLAB_RED_ZONE | __OBJECT_POISON)))
		return;
	// Painting comes before tracking, and both records start zeroed so that reports show no stale
	// callers.
	init_object(s, object, 0);
	init_tracking(s, object);
}

// Returns 1 when the object may be handed out. It must still be on pg->freelist when this runs,
// since absence from the list is reported as already allocated. The object is checked as free,
// then stamped and repainted as live, which is the state free_debug_processing later expects.
int alloc_debug_processing(kmem_cache *s, page *pg, void *object, unsigned long addr)
{
	if (!check_slab(s, pg))
		goto bad;
	if (!on_freelist(s, pg, object)) {
		object_err(s, pg, (u8 *)object, "Object already allocated");
		goto bad;
	}
	if (!check_valid_pointer(s, pg, object)) {
		object_err(s, pg, (u8 *)object, "Freelist Pointer check fails");
		goto bad;
	}
	if (!check_object(s, pg, (u8 *)object, 0))
		goto bad;
	if (s->flags & SLAB_STORE_USER)
		set_track(s, object, TRACK_ALLOC, addr);
	trace(s, pg, object, 1);
	init_object(s, object, 1);
	return 1;
bad:
	// The page fields are changed only if this is a slab page. Setting inuse to objects with an
	// empty free list makes the slab look full, so no further object comes from it.
	if (PageSlab(pg)) {
		// Nothing more is handed out of a slab that cannot be trusted.
		slab_fix(s, "Marking all objects used");
		pg->inuse = pg->objects;
		pg->freelist = nullptr;
	}
	return 0;
}

// The caller takes a full slab off the full list once this succeeds.
int free_debug_processing(kmem_cache *s, page *pg, void *object, unsigned long addr)
{
	if (!check_slab(s, pg))
		goto fail;
	if (!check_valid_pointer(s, pg, object)) {
		slab_err(s, pg, "Invalid object pointer 0x%p", object);
		goto fail;
	}
	// Catches a double free: the object must not be on the list yet. Because a valid free is never
	// found there, the walk also verifies the slab's counts.
	if (on_freelist(s, pg, object)) {
		object_err(s, pg, (u8 *)object, "Object already free");
		goto fail;
	}
	if (!check_object(s, pg, (u8 *)object, 1))
		return 0;
	if (s != pg->slab) {
		if (!PageSlab(pg)) {
			slab_err(s, pg, "Attempt to free object(0x%p) outside of slab", object);
		} else if (!pg->slab) {
			printk("<3>SLUB <none>: no slab for object 0x%p.\n", object);
			dump_stack();
		} else {
			object_err(s, pg, (u8 *)object, "page slab pointer corrupt.");
		}
		goto fail;
	}
	if (s->flags & SLAB_STORE_USER)
		set_track(s, object, TRACK_FREE, addr);
	trace(s, pg, object, 0);
	// Overwrites the user's data with poison, so that a later write through a stale pointer shows
	// up at the next check of the free object.
	init_object(s, object, 0);
	return 1;
fail:
	slab_fix(s, "Object at 0x%p not freed", object);
	return 0;
}

// Every object is checked as free, so the slab must have no live objects left; a live one would be
// reported through its red zone or poison.
void discard_slab_debug(kmem_cache *s, page *pg)
{
	slab_pad_check(s, pg);
	for_each_object(p, s, slab_base(pg), pg->objects)
		check_object(s, pg, p, 0);
}

// Marks the slab's free objects in map.
static void get_map(kmem_cache *s, page *pg, unsigned long *map)
{
	u8 *base = slab_base(pg);
	for (void *p = pg->freelist; p; p = get_freepointer(s, p))
		__set_bit(((u8 *)p - base) / s->size, map);
}

void list_slab_objects(kmem_cache *s, page *pg, const char *text)
{
	u8 *addr = slab_base(pg);
	slab_err(s, pg, "%s", text);
	while (!slab_trylock(pg))
		cpu_relax();
	for_each_object(p, s, addr, pg->objects) {
		bool is_free = false;
		// Searches the free list anew for each object, which is quadratic but needs no bitmap.
		for (void *f = pg->freelist; f && !is_free; f = get_freepointer(s, f))
			is_free = f == p;
		if (!is_free) {
			printk("<3>INFO: Object 0x%p @offset=%tu\n", p, p - addr);
			print_tracking(s, p);
		}
	}
	slab_unlock(pg);
}

// Validation.

static int validate_slab(kmem_cache *s, page *pg, unsigned long *map)
{
	u8 *addr = slab_base(pg);
	// The free list must be vetted before the loop below follows its pointers and turns them into
	// bit numbers.
	if (!check_slab(s, pg) || !on_freelist(s, pg, nullptr))
		return 0;
	bitmap_zero(map, pg->objects);
	for (void *p = pg->freelist; p; p = get_freepointer(s, p)) {
		__set_bit(((u8 *)p - addr) / s->size, map);
		if (!check_object(s, pg, (u8 *)p, 0))
			return 0;
	}
	// Whatever is not on the free list must be live, and is checked with the live red zone value.
	for_each_object(p, s, addr, pg->objects)
		if (!test_bit((p - addr) / s->size, map) && !check_object(s, pg, p, 1))
			return 0;
	return 1;
}

static void validate_slab_slab(kmem_cache *s, page *pg, unsigned long *map)
{
	// The caller holds list_lock with interrupts off, so a busy slab is skipped instead of waited
	// for. It still counts towards the caller's total.
	if (!slab_trylock(pg)) {
		printk("<6>SLUB %s: Skipped busy slab 0x%p\n", s->name, pg);
		return;
	}
	validate_slab(s, pg, map);
	// PageError serves here as the mark of a slab with debugging enabled, and it has to agree with
	// the cache's flags.
	if (s->flags & DEBUG_DEFAULT_FLAGS) {
		if (!PageError(pg))
			printk("<3>SLUB %s: SlubDebug not set on slab 0x%p\n", s->name, pg);
	} else if (PageError(pg)) {
		printk("<3>SLUB %s: SlubDebug set on slab 0x%p\n", s->name, pg);
	}
	slab_unlock(pg);
}

long validate_slab_cache(kmem_cache *s)
{
	unsigned long *map = (unsigned long *)kmalloc(BITS_TO_LONGS(oo_objects(s->max)) * sizeof(long),
						      GFP_KERNEL);
	if (!map)
		return -ENOMEM;
	// Slabs held by CPUs go back to the node first; otherwise the list walks would miss them and
	// the count would not match nr_slabs. This is done before list_lock is taken.
	flush_all(s);
	kmem_cache_node *n = &s->node;
	unsigned long flags;
	long count = 0;
	page *pg;
	spin_lock_irqsave(&n->list_lock, flags);
	list_for_each_entry(pg, &n->partial, lru) {
		validate_slab_slab(s, pg, map);
		count++;
	}
	if (count != (long)n->nr_partial)
		printk("<3>SLUB %s: %ld partial slabs counted but counter=%ld\n", s->name, count,
		       (long)n->nr_partial);
	// The full list is walked only for caches that record callers. count carries on from the
	// partial slabs, so it can then be compared with all slabs of the node.
	if (s->flags & SLAB_STORE_USER) {
		list_for_each_entry(pg, &n->full, lru) {
			validate_slab_slab(s, pg, map);
			count++;
		}
		if (count != atomic64_read(&n->nr_slabs))
			printk("<3>SLUB: %s %ld slabs counted but counter=%ld\n", s->name, count,
			       (long)atomic64_read(&n->nr_slabs));
	}
	spin_unlock_irqrestore(&n->list_lock, flags);
	kfree(map);
	return count;
}

long slub_validate_store(kmem_cache *s, const char *buf, size_t length)
{
	if (buf[0] != '1')
		return -EINVAL;
	long ret = validate_slab_cache(s);
	// Reports the whole write as consumed once validation ran; corruption that was found shows
	// only in the log, not in the result.
	return ret < 0 ? ret : (long)length;
}

// Caller listings.

struct location {
	unsigned long count;
	unsigned long addr;
	long long sum_time;
	long min_time, max_time;
	long min_pid, max_pid;
	DECLARE_BITMAP(cpus, NR_CPUS);
	unsigned long nodes;
};

// A table of max slots, the first count of them in use, sorted by address without duplicates. A
// max of zero means nothing is allocated.
struct loc_track {
	unsigned long max, count;
	location *loc;
};

static unsigned loc_order(unsigned long max) { return get_order(sizeof(location) * max); }

static void free_loc_track(loc_track *t)
{
	if (t->max)
		free_pages((unsigned long)t->loc, loc_order(t->max));
}

static int alloc_loc_track(loc_track *t, unsigned long max, gfp_t flags)
{
	location *l = (location *)__get_free_pages(flags, loc_order(max));
	if (!l)
		return 0;
	// The old table is released before max changes, because free_loc_track derives the page order
	// from max. If allocation fails, the old table stays as it was.
	if (t->count) {
		memcpy(l, t->loc, sizeof(location) * t->count);
		free_loc_track(t);
	}
	t->max = max;
	t->loc = l;
	return 1;
}

static int add_location(loc_track *t, kmem_cache *s, const struct track *track)
{
	unsigned long caddr = track->addr;
	long age = (long)(jiffies - track->when);
	// Binary search with both bounds exclusive; it ends when they are adjacent, leaving end as the
	// insertion point. With three entries and a larger address, pos goes 1, 2, 3, and 3 equals
	// end, so the new entry is appended.
	long start = -1, end = (long)t->count;
	for (;;) {
		long pos = start + (end - start + 1) / 2;
		if (pos == end)
			break;
		location *l = &t->loc[pos];
		if (caddr == l->addr) {
			l->count++;
			// For an address already listed, a record with a zero timestamp raises the count but
			// leaves ages, pids and CPUs alone.
			if (track->when) {
				l->sum_time += age;
				if (age < l->min_time)
					l->min_time = age;
				if (age > l->max_time)
					l->max_time = age;
				if (track->pid < l->min_pid)
					l->min_pid = track->pid;
				if (track->pid > l->max_pid)
					l->max_pid = track->pid;
				__set_bit(track->cpu, l->cpus);
			}
			l->nodes |= 1;
			return 1;
		}
		if (caddr < l->addr)
			end = pos;
		else
			start = pos;
	}
	// Doubles the table. GFP_ATOMIC is required because list_locations gets here holding list_lock
	// with interrupts disabled.
	if (t->count >= t->max && !alloc_loc_track(t, 2 * t->max, GFP_ATOMIC))
		return 0;
	// Taken only after the table may have grown, since growing moves it and would leave an earlier
	// pointer dangling.
	location *l = t->loc + end;
	if ((unsigned long)end < t->count)
		memmove(l + 1, l, (t->count - (unsigned long)end) * sizeof(location));
	t->count++;
	memset(l, 0, sizeof(*l));
	l->count = 1;
	l->addr = caddr;
	l->sum_time = age;
	l->min_time = l->max_time = age;
	l->min_pid = l->max_pid = track->pid;
	__set_bit(track->cpu, l->cpus);
	l->nodes = 1;
	return 1;
}

static void process_slab(loc_track *t, kmem_cache *s, page *pg, enum track_item alloc, unsigned long *map)
{
	u8 *addr = slab_base(pg);
	bitmap_zero(map, pg->objects);
	get_map(s, pg, map);
	// Only live objects are tallied, for the free records too: those name the last caller that
	// freed the slot before its current use.
	for_each_object(p, s, addr, pg->objects)
		if (!test_bit((p - addr) / s->size, map))
			add_location(t, s, get_track(s, p, alloc));
}

long list_locations(kmem_cache *s, char *buf, enum track_item alloc)
{
	if (!(s->flags & SLAB_STORE_USER))
		return -ENOSYS;
	int len = 0;
	loc_track t = {0, 0, nullptr};
	unsigned long *map = (unsigned long *)kmalloc(BITS_TO_LONGS(oo_objects(s->max)) * sizeof(long),
						      GFP_KERNEL);
	if (!map || !alloc_loc_track(&t, PAGE_SIZE / sizeof(location), GFP_TEMPORARY)) {
		// Reached with or without a map, and kfree accepts null.
		kfree(map);
		return sprintf(buf, "Out of memory\n");
	}
	flush_all(s);
	kmem_cache_node *n = &s->node;
	if (atomic64_read(&n->nr_slabs)) {
		unsigned long flags;
		page *pg;
		spin_lock_irqsave(&n->list_lock, flags);
		list_for_each_entry(pg, &n->partial, lru)
			process_slab(&t, s, pg, alloc, map);
		list_for_each_entry(pg, &n->full, lru)
			process_slab(&t, s, pg, alloc, map);
		spin_unlock_irqrestore(&n->list_lock, flags);
	}
	for (unsigned long i = 0; i < t.count; i++) {
		location *l = &t.loc[i];
		// Stops while a row still has at least 339 bytes to use; with 4096-byte pages no row
		// starts once len exceeds 3757.
		if (len > (int)PAGE_SIZE - 100 - 239)
			break;
		len += sprintf(buf + len, "%7ld ", (long)l->count);
		if (l->addr)
			len += sprint_symbol(buf + len, l->addr);
		else
			len += sprintf(buf + len, "<not-available>");
		// Two records aged 10 and 30 print as 10/20/30. A single record has equal sum and minimum
		// and prints one number.
		if (l->sum_time != l->min_time)
			len += sprintf(buf + len, " age=%ld/%ld/%ld", l->min_time,
				       (long)(l->sum_time / (long long)l->count), l->max_time);
		else
			len += sprintf(buf + len, " age=%ld", l->min_time);
		if (l->min_pid != l->max_pid)
			len += sprintf(buf + len, " pid=%ld-%ld", l->min_pid, l->max_pid);
		else
			len += sprintf(buf + len, " pid=%ld", l->min_pid);
		if (num_online_cpus() > 1 && !bitmap_empty(l->cpus, NR_CPUS) && len < (int)PAGE_SIZE - 60) {
			len += sprintf(buf + len, " cpus=");
			len += bitmap_scnlistprintf(buf + len, (int)PAGE_SIZE - len - 50, l->cpus, NR_CPUS);
		}
		len += sprintf(buf + len, "\n");
	}
	free_loc_track(&t);
	kfree(map);
	// Freeing the table leaves t.count intact, so it still tells whether anything was found. With
	// no rows len is zero, and the message starts the buffer.
	if (!t.count)
		len += sprintf(buf, "No data\n");
	return len;
}
