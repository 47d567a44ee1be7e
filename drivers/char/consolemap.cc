// Character maps of the consoles: the four byte-to-Unicode tables the
// emulator selects as G0/G1, the per-console (usually shared) map from
// Unicode to font glyphs, and the inverse maps that read text back from
// the screen. Changes run under the console mutex.
#include "vorix/consolemap.h"
#include "vorix/console.h"
#include "vorix/errno.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

extern "C" {

namespace {

// Code page 437 from 0x80 on.
constexpr u16 cp437_high[128] = {
	0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee,
	0x00ec, 0x00c4, 0x00c5, 0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9, 0x00ff, 0x00d6,
	0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa,
	0x00ba, 0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb, 0x2591, 0x2592, 0x2593, 0x2502,
	0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514,
	0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
	0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c,
	0x2588, 0x2584, 0x258c, 0x2590, 0x2580, 0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4,
	0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229, 0x2261, 0x00b1, 0x2265, 0x2264, 0x2320,
	0x2321, 0x00f7, 0x2248, 0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0};

// Graphic symbols the PC font has in the control range 0x01..0x1f.
constexpr u16 cp437_low[32] = {0x0000, 0x263a, 0x263b, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
			       0x25d8, 0x25cb, 0x25d9, 0x2642, 0x2640, 0x266a, 0x266b, 0x263c,
			       0x25b6, 0x25c0, 0x2195, 0x203c, 0x00b6, 0x00a7, 0x25ac, 0x21a8,
			       0x2191, 0x2193, 0x2192, 0x2190, 0x221f, 0x2194, 0x25b2, 0x25bc};

// VT100 graphics differ from Latin-1 in 0x2b..0x30 and 0x5f..0x7e.
constexpr u16 graf_low[6] = {0x2192, 0x2190, 0x2191, 0x2193, 0x0000, 0x2588};
// Index 0 stands for byte 0x5f, so byte 0x71 takes element 18, 0x2500.
constexpr u16 graf_high[32] = {0x00a0, 0x25c6, 0x2592, 0x2409, 0x240c, 0x240d, 0x240a, 0x00b0,
			       0x00b1, 0x2591, 0x240b, 0x2518, 0x2510, 0x250c, 0x2514, 0x253c,
			       0x23ba, 0x23bb, 0x2500, 0x23bc, 0x23bd, 0x251c, 0x2524, 0x2534,
			       0x252c, 0x2502, 0x2264, 0x2265, 0x03c0, 0x2260, 0x00a3, 0x00b7};

// The struct wraps the array because a constexpr function cannot return a bare array.
struct translation_set {
	u16 t[4][256];
};

constexpr translation_set make_translations()
{
	translation_set s{};
	for (unsigned b = 0; b < 256; b++) {
		s.t[LAT1_MAP][b] = (u16)b;
		s.t[GRAF_MAP][b] = (u16)b;
		// Byte 0x80 takes cp437_high[0], 0x01 takes cp437_low[1], and 0x41 stays itself.
		s.t[IBMPC_MAP][b] = b >= 0x80 ? cp437_high[b - 0x80] : b < 0x20 ? cp437_low[b] : (u16)b;
		// An entry of 0xf000 plus its own byte means not remapped; conv_8bit_to_uni and
		// conv_uni_to_8bit test for exactly this value.
		s.t[USER_MAP][b] = (u16)(0xf000 + b);
	}
	s.t[IBMPC_MAP][0x7f] = 0x2302;
	// A zero leaves the Latin-1 value in place, as for index 4, byte 0x2f.
	for (unsigned i = 0; i < 6; i++)
		if (graf_low[i])
			s.t[GRAF_MAP][0x2b + i] = graf_low[i];
	for (unsigned i = 0; i < 32; i++)
		s.t[GRAF_MAP][0x5f + i] = graf_high[i];
	return s;
}

// Glyphs of the default font with more than one code point: the extra
// ones, after the glyph's entry in the PC table.
struct extra_points {
	u8 glyph;
	u8 n;
	u16 points[4];
};
// Must stay sorted by glyph: make_dfont walks it with a single cursor, and an entry out of order
// would stop that one and those after it from being used.
constexpr extra_points dfont_extra[] = {
	{0x04, 1, {0x25c6}}, {0x0f, 1, {0x00a4}}, {0x10, 1, {0x25ba}}, {0x11, 1, {0x25c4}},
	{0x22, 1, {0x00a8}}, {0x27, 1, {0x00b4}}, {0x2c, 1, {0x00b8}}, {0x2d, 1, {0x00ad}},
	{0x41, 4, {0x00c0, 0x00c1, 0x00c2, 0x00c3}}, {0x43, 1, {0x00a9}}, {0x44, 1, {0x00d0}},
	{0x45, 3, {0x00c8, 0x00ca, 0x00cb}}, {0x49, 4, {0x00cc, 0x00cd, 0x00ce, 0x00cf}}, {0x4b, 1, {0x212a}},
	{0x4f, 4, {0x00d2, 0x00d3, 0x00d4, 0x00d5}}, {0x52, 1, {0x00ae}}, {0x55, 3, {0x00d9, 0x00da, 0x00db}},
	{0x59, 1, {0x00dd}}, {0x5f, 2, {0x23bd, 0xf804}}, {0x61, 1, {0x00e3}}, {0x6f, 1, {0x00f5}},
	{0x78, 1, {0x00d7}}, {0x79, 1, {0x00fd}}, {0x7c, 1, {0x00a6}}, {0x8f, 1, {0x212b}},
	{0xe1, 1, {0x00df}}, {0xe6, 1, {0x03bc}}, {0xe8, 1, {0x00d8}}, {0xea, 1, {0x2126}},
	{0xeb, 1, {0x00f0}}, {0xed, 1, {0x00f8}}, {0xee, 1, {0x2208}}, {0xfe, 1, {0xfffd}}};

// 256 first code points plus the 47 extra ones above. It must change with dfont_extra: a larger
// table fails in constant evaluation, and a smaller one trips the assertion below.
constexpr unsigned dfont_total = 303;

struct dfont_tables {
	u8 dfont_unicount[256];
	u16 dfont_unitable[dfont_total];
};

constexpr dfont_tables make_dfont()
{
	translation_set tr = make_translations();
	dfont_tables d{};
	unsigned k = 0, e = 0;
	for (unsigned g = 0; g < 256; g++) {
		// The PC table has 0x00df for glyph 0xe1. The font lists 0x03b2 first, and 0x00df follows
		// as an extra point.
		d.dfont_unitable[k++] = g == 0xe1 ? 0x03b2 : tr.t[IBMPC_MAP][g];
		d.dfont_unicount[g] = 1;
		if (e < sizeof(dfont_extra) / sizeof(dfont_extra[0]) && dfont_extra[e].glyph == g) {
			for (unsigned i = 0; i < dfont_extra[e].n; i++)
				d.dfont_unitable[k++] = dfont_extra[e].points[i];
			d.dfont_unicount[g] = (u8)(1 + dfont_extra[e].n);
			e++;
		}
	}
	return d;
}

constexpr dfont_tables dfont = make_dfont();
static_assert(dfont.dfont_unitable[dfont_total - 1] == 0x00a0);

// A three-level tree of 32 by 32 by 64 entries covers the 65536 code points. The top five bits,
// the next five and the low six are the indexes, so 0x2502 is found at pages[4][20][2]. Missing
// branches are null, and 0xffff marks an empty entry.
struct unimap_dir {
	u16 **pages[32];
	// Counts the consoles using the map; the dflt pointer is not included.
	int refcount;
	// Lets con_unify_unimap skip most comparisons. Overwriting a code point adds to it again, so
	// equal maps built differently may disagree, which only costs a missed sharing.
	unsigned long checksum;
	unsigned char *inverse_8bit[4];
	u16 *inverse_unicode;
	int read_only;
};

} // namespace

constinit translation_set translations = make_translations();
int inv_translate[MAX_NR_CONSOLES];
// Borrowed, without a reference, so code that frees or alters this map has to clear the pointer.
static unimap_dir *dflt;

static unimap_dir *map_of(vc_data *vc) { return vc->unimap_slot ? (unimap_dir *)*vc->unimap_slot : nullptr; }
// Only stores the pointer; reference counts are the caller's business.
static void set_map(vc_data *vc, unimap_dir *p)
{
	if (!vc->unimap_slot)
		vc->unimap_slot = &vc->unimap;
	*vc->unimap_slot = p;
}

// An unknown map number selects Latin-1. The result points into the live table, so later changes
// to the user map show through it. vc may be null, and then no choice is recorded.
const u16 *set_translate(int m, vc_data *vc)
{
	if (m < 0 || m > USER_MAP)
		m = LAT1_MAP;
	if (vc && vc->num < MAX_NR_CONSOLES)
		inv_translate[vc->num] = m;
	return translations.t[m];
}

// The lookup goes through vc, so p must already be that console's map. If the allocation fails the
// inverse stays null and inverse_translate falls back to the glyph number.
static void set_inverse_transl(vc_data *vc, unimap_dir *p, int i)
{
	if (!p)
		return;
	unsigned char *q = p->inverse_8bit[i];
	if (!q) {
		q = p->inverse_8bit[i] = (unsigned char *)kmalloc(MAX_GLYPH, GFP_KERNEL);
		if (!q)
			return;
	}
	memset(q, 0, MAX_GLYPH);
	for (int j = 0; j < 256; j++) {
		int glyph = conv_uni_to_pc(vc, translations.t[i][j]);
		// A value below 32 counts as replaceable, so a printable byte displaces a control code or
		// an empty slot, and the first printable one then stays.
		if (glyph >= 0 && glyph < MAX_GLYPH && q[glyph] < 32)
			q[glyph] = (unsigned char)j;
	}
}

static void set_inverse_trans_unicode(unimap_dir *p)
{
	if (!p)
		return;
	u16 *q = p->inverse_unicode;
	if (!q) {
		q = p->inverse_unicode = (u16 *)kmalloc(MAX_GLYPH * sizeof(u16), GFP_KERNEL);
		if (!q)
			return;
	}
	memset(q, 0, MAX_GLYPH * sizeof(u16));
	for (int i = 0; i < 32; i++) {
		u16 **p1 = p->pages[i];
		if (!p1)
			continue;
		for (int j = 0; j < 32; j++) {
			u16 *p2 = p1[j];
			if (!p2)
				continue;
			for (int k = 0; k < 64; k++) {
				u16 glyph = p2[k];
				// The walk goes upwards, so a glyph with several code points gets the lowest one
				// from 0x20 on. Indexes 4, 20 and 2 give back 0x2502.
				if (glyph < MAX_GLYPH && q[glyph] < 32)
					q[glyph] = (u16)((i << 11) + (j << 6) + k);
			}
		}
	}
}

static void rebuild_inverses(vc_data *vc, unimap_dir *p)
{
	for (int m = 0; m < 4; m++)
		set_inverse_transl(vc, p, m);
	set_inverse_trans_unicode(p);
}

// A glyph out of range gives 0. Where a map or the inverse needed is missing, the glyph number
// itself is returned.
u16 inverse_translate(vc_data *vc, int glyph, int use_unicode)
{
	if (glyph < 0 || glyph >= MAX_GLYPH)
		return 0;
	unimap_dir *p = map_of(vc);
	if (!p)
		return (u16)glyph;
	if (use_unicode)
		return p->inverse_unicode ? p->inverse_unicode[glyph] : (u16)glyph;
	unsigned m = vc->num < MAX_NR_CONSOLES ? (unsigned)inv_translate[vc->num] : 0;
	if (m > USER_MAP || !p->inverse_8bit[m])
		return (u16)glyph;
	return p->inverse_8bit[m][glyph];
}

// The user table changed: every map in use gets new inverses for it.
static void update_user_maps(void)
{
	unimap_dir *seen = nullptr;
	for (int i = 0; i < MAX_NR_CONSOLES; i++) {
		vc_data *vc = vc_cons_data[i];
		if (!vc)
			continue;
		unimap_dir *p = map_of(vc);
		// Only the previous map is remembered. A shared map met again after a different one is
		// rebuilt once more, with the same result.
		if (p && p != seen) {
			seen = p;
			set_inverse_transl(vc, p, USER_MAP);
			set_inverse_trans_unicode(p);
		}
	}
}

int con_set_trans_old(const unsigned char *arg)
{
	unsigned char in[256];
	// Copied before the mutex is taken, so a failed copy leaves the table untouched and a page
	// fault does not hold up the consoles.
	if (copy_from_user(in, arg, sizeof(in)))
		return -EFAULT;
	acquire_console_mutex();
	for (int i = 0; i < 256; i++)
		translations.t[USER_MAP][i] = (u16)(0xf000 | in[i]);
	update_user_maps();
	release_console_mutex();
	return 0;
}

int con_get_trans_old(unsigned char *arg)
{
	unsigned char out[256];
	acquire_console_mutex();
	vc_data *fg = vc_cons_data[fg_console];
	for (int i = 0; i < 256; i++) {
		int glyph = fg ? conv_uni_to_pc(fg, translations.t[USER_MAP][i]) : -1;
		// Unmapped characters and glyphs from 256 up do not fit the byte format and read as 0.
		out[i] = glyph >= 0 && glyph < 256 ? (unsigned char)glyph : 0;
	}
	release_console_mutex();
	return copy_to_user(arg, out, sizeof(out)) ? -EFAULT : 0;
}

int con_set_trans_new(const u16 *arg)
{
	u16 in[256];
	if (copy_from_user(in, arg, sizeof(in)))
		return -EFAULT;
	acquire_console_mutex();
	memcpy(translations.t[USER_MAP], in, sizeof(in));
	update_user_maps();
	release_console_mutex();
	return 0;
}

int con_get_trans_new(u16 *arg)
{
	u16 out[256];
	acquire_console_mutex();
	memcpy(out, translations.t[USER_MAP], sizeof(out));
	release_console_mutex();
	return copy_to_user(arg, out, sizeof(out)) ? -EFAULT : 0;
}

// Frees the contents but not the structure, and nulls the pointers so that con_clear_unimap can go
// on using it. Count and checksum are left to the caller.
static void con_release_unimap(unimap_dir *p)
{
	if (p == dflt)
		dflt = nullptr;
	for (int i = 0; i < 32; i++) {
		u16 **p1 = p->pages[i];
		if (p1) {
			for (int j = 0; j < 32; j++)
				kfree(p1[j]);
			kfree(p1);
		}
		p->pages[i] = nullptr;
	}
	for (int i = 0; i < 4; i++) {
		kfree(p->inverse_8bit[i]);
		p->inverse_8bit[i] = nullptr;
	}
	kfree(p->inverse_unicode);
	p->inverse_unicode = nullptr;
}

void con_free_unimap(vc_data *vc)
{
	unimap_dir *p = map_of(vc);
	if (!p)
		return;
	set_map(vc, nullptr);
	if (--p->refcount)
		return;
	con_release_unimap(p);
	kfree(p);
}

static bool same_map(const unimap_dir *a, const unimap_dir *b)
{
	for (int i = 0; i < 32; i++) {
		// The tree shapes must match as well: a missing branch differs from one holding only empty
		// entries.
		if (!a->pages[i] != !b->pages[i])
			return false;
		if (!a->pages[i])
			continue;
		for (int j = 0; j < 32; j++) {
			u16 *x = a->pages[i][j], *y = b->pages[i][j];
			if (!x != !y)
				return false;
			if (x && memcmp(x, y, 64 * sizeof(u16)))
				return false;
		}
	}
	return true;
}

// Shares an identical map of another console instead of keeping p; 1 when
// it did (p is freed).
static int con_unify_unimap(vc_data *conp, unimap_dir *p)
{
	for (int i = 0; i < MAX_NR_CONSOLES; i++) {
		vc_data *vc = vc_cons_data[i];
		if (!vc || vc == conp)
			continue;
		unimap_dir *q = map_of(vc);
		if (!q || q == p || q->checksum != p->checksum)
			continue;
		if (!same_map(p, q))
			continue;
		// The shared map gains its reference before the old one loses its own. After a return of 1
		// the caller must fetch the map again rather than use p.
		q->refcount++;
		set_map(conp, q);
		p->refcount--;
		if (!p->refcount) {
			con_release_unimap(p);
			kfree(p);
		}
		return 1;
	}
	return 0;
}

static int con_insert_unipair(unimap_dir *p, u16 unicode, u16 fontpos)
{
	int n = unicode >> 11;
	u16 **p1 = p->pages[n];
	if (!p1) {
		p1 = p->pages[n] = (u16 **)kzalloc(32 * sizeof(u16 *), GFP_KERNEL);
		if (!p1)
			return -ENOMEM;
	}
	n = (unicode >> 6) & 0x1f;
	u16 *p2 = p1[n];
	if (!p2) {
		p2 = p1[n] = (u16 *)kmalloc(64 * sizeof(u16), GFP_KERNEL);
		if (!p2)
			return -ENOMEM;
		// Filling with 0xff makes the 64 entries 0xffff, that is, empty; zero would mean glyph 0.
		memset(p2, 0xff, 64 * sizeof(u16));
	}
	p2[unicode & 0x3f] = fontpos;
	// Glyph 2 for 0x41 adds 0x200041.
	p->checksum += ((unsigned long)fontpos << 20) + unicode;
	return 0;
}

// Leaves the console with an empty map of its own. A map shared with others loses one reference
// and is replaced, while one used by this console alone is emptied in place.
int con_clear_unimap(vc_data *vc, const unimapinit *)
{
	unimap_dir *p = map_of(vc);
	if (p && p->read_only)
		return -EIO;
	if (!p || --p->refcount) {
		unimap_dir *q = (unimap_dir *)kzalloc(sizeof(unimap_dir), GFP_KERNEL);
		if (!q) {
			// The test above already dropped the reference, so a failed allocation takes it back
			// and the console keeps its map.
			if (p)
				p->refcount++;
			return -ENOMEM;
		}
		q->refcount = 1;
		set_map(vc, q);
		return 0;
	}
	if (p == dflt)
		dflt = nullptr;
	// The test brought the count to zero; the structure is kept, so it goes back to one.
	p->refcount++;
	p->checksum = 0;
	con_release_unimap(p);
	return 0;
}

int con_set_unimap(vc_data *vc, unsigned short ct, const unipair *list)
{
	unimap_dir *p = map_of(vc);
	if (p && p->read_only)
		return -EIO;
	if (!ct)
		return 0;
	if (!p || p->refcount > 1) {
		// A private copy, so that the consoles sharing the map keep theirs.
		int err = con_clear_unimap(vc, nullptr);
		if (err)
			return err;
		unimap_dir *q = map_of(vc);
		// p is still alive here, because it was shared and the other consoles hold references.
		if (p) {
			for (int i = 0; i < 32; i++) {
				u16 **p1 = p->pages[i];
				if (!p1)
					continue;
				for (int j = 0; j < 32; j++) {
					u16 *p2 = p1[j];
					if (!p2)
						continue;
					for (int k = 0; k < 64; k++) {
						if (p2[k] == 0xffff)
							continue;
						if (con_insert_unipair(q, (u16)((i << 11) + (j << 6) + k), p2[k])) {
							// Undoes the switch: the console gets its old map and reference back,
							// and the partial copy goes.
							set_map(vc, p);
							p->refcount++;
							con_release_unimap(q);
							kfree(q);
							return -ENOMEM;
						}
					}
				}
			}
		}
		p = q;
	} else if (p == dflt) {
		// The sole user is about to alter the default map, so it can no longer serve as the
		// default.
		dflt = nullptr;
	}
	int err = 0;
	for (unsigned i = 0; i < ct; i++) {
		unipair up;
		if (copy_from_user(&up, &list[i], sizeof(up)))
			up = unipair{0, 0};
		// A failed insertion does not end the loop; the last error is returned after the remaining
		// pairs have been tried.
		int e = con_insert_unipair(p, up.unicode, up.fontpos);
		if (e)
			err = e;
	}
	// On success p may be gone, and the map now shared brings its own inverses, so nothing is
	// rebuilt.
	if (con_unify_unimap(vc, p))
		return err;
	rebuild_inverses(vc, p);
	return err;
}

int con_set_default_unimap(vc_data *vc)
{
	if (dflt) {
		unimap_dir *p = map_of(vc);
		if (p == dflt)
			return 0;
		// The new reference is taken first, then the old map is dropped and freed if this was its
		// last user.
		dflt->refcount++;
		set_map(vc, dflt);
		if (p && !--p->refcount) {
			con_release_unimap(p);
			kfree(p);
		}
		return 0;
	}
	int err = con_clear_unimap(vc, nullptr);
	if (err)
		return err;
	unimap_dir *p = map_of(vc);
	// One running pointer serves both loops: the code points lie in glyph order, and
	// dfont_unicount tells how many belong to each glyph.
	const u16 *q = dfont.dfont_unitable;
	err = 0;
	for (int i = 0; i < 256; i++)
		for (int j = dfont.dfont_unicount[i]; j; j--) {
			int e = con_insert_unipair(p, *q++, (u16)i);
			if (e)
				err = e;
		}
	if (con_unify_unimap(vc, p)) {
		// Another console already had the same map, so that one becomes the default.
		dflt = map_of(vc);
		return err;
	}
	rebuild_inverses(vc, p);
	dflt = p;
	return err;
}

int con_copy_unimap(vc_data *dst, vc_data *src)
{
	unimap_dir *q = map_of(src);
	if (!q)
		return -EINVAL;
	if (map_of(dst) == q)
		return 0;
	// q cannot be freed here, since src holds a reference to it and dst uses a different map.
	con_free_unimap(dst);
	q->refcount++;
	set_map(dst, q);
	return 0;
}

int con_get_unimap(vc_data *vc, unsigned short ct, unsigned short *uct, unipair *list)
{
	// Every code point may have a glyph: 65536 pairs do not fit the count.
	unsigned ect = 0;
	unimap_dir *p = map_of(vc);
	if (p) {
		for (int i = 0; i < 32; i++) {
			u16 **p1 = p->pages[i];
			if (!p1)
				continue;
			for (int j = 0; j < 32; j++) {
				u16 *p2 = p1[j];
				if (!p2)
					continue;
				for (int k = 0; k < 64; k++) {
					if (p2[k] >= MAX_GLYPH)
						continue;
					// Counting goes on after the list is full, so the caller learns the size
					// needed along with -ENOMEM.
					if (ect < ct) {
						unipair up{(unsigned short)((i << 11) + (j << 6) + k), p2[k]};
						(void)copy_to_user(&list[ect], &up, sizeof(up));
					}
					ect++;
				}
			}
		}
	}
	unsigned short total = ect > 0xffff ? 0xffff : (unsigned short)ect;
	(void)copy_to_user(uct, &total, sizeof(total));
	return ect <= ct ? 0 : -ENOMEM;
}

// The flag sits in the map, so it applies to the other consoles sharing it; con_clear_unimap and
// con_set_unimap then return -EIO.
void con_protect_unimap(vc_data *vc, int read_only)
{
	unimap_dir *p = map_of(vc);
	if (p)
		p->read_only = read_only;
}

// Returns the glyph, or -1 for control codes, -2 for zero-width characters, -3 without a map and
// -4 without a glyph. The limit of 0xffff keeps the first index below 32.
int conv_uni_to_pc(vc_data *vc, long ucs)
{
	if (ucs > 0xffff)
		return -4;
	if (ucs < 0x20)
		return -1;
	if (ucs == 0xfeff || (ucs >= 0x200b && ucs <= 0x200f))
		return -2;
	// The direct range bypasses the map, so it works even for a console that has none.
	if ((ucs & ~(long)UNI_DIRECT_MASK) == UNI_DIRECT_BASE)
		return (int)(ucs & UNI_DIRECT_MASK);
	unimap_dir *p = vc ? map_of(vc) : nullptr;
	if (!p)
		return -3;
	u16 **p1 = p->pages[ucs >> 11];
	if (p1) {
		u16 *p2 = p1[(ucs >> 6) & 0x1f];
		if (p2 && p2[ucs & 0x3f] < MAX_GLYPH)
			return p2[ucs & 0x3f];
	}
	return -4;
}

u32 conv_8bit_to_uni(unsigned char c)
{
	u16 uni = translations.t[USER_MAP][c];
	return uni == (0xf000 | c) ? c : uni;
}

int conv_uni_to_8bit(u32 uni)
{
	// The lowest matching byte wins. While byte 0x41 is not remapped, both 0xf041 and 0x41 find
	// it.
	for (int c = 0; c < 256; c++)
		if (translations.t[USER_MAP][c] == uni || (translations.t[USER_MAP][c] == (0xf000 | c) && c == (int)uni))
			return c;
	return -1;
}

void console_map_init(void)
{
	// The first console without a map normally builds the default one, and later ones share it.
	for (int i = 0; i < MAX_NR_CONSOLES; i++) {
		vc_data *vc = vc_cons_data[i];
		if (vc && !map_of(vc))
			(void)con_set_default_unimap(vc);
	}
}

} // extern "C"
