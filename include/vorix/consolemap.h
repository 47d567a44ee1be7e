#pragma once
// Console character maps: bytes to Unicode through the G0/G1 tables,
// Unicode to font glyphs through a console's (shared) unicode map, and
// back (drivers/char/consolemap.cc). Callers hold the console mutex but
// for the user-table calls.
#include "vorix/vt_kern.h"

#define MAX_GLYPH 512
#define UNI_DIRECT_BASE 0xf000
#define UNI_DIRECT_MASK 0x1ff

__BEGIN_C
extern int inv_translate[MAX_NR_CONSOLES];
// Table m (LAT1_MAP..USER_MAP), remembered as vc's last one for reading back.
const u16 *set_translate(int m, vc_data *vc);
// A glyph 0..511, or -1 control, -2 zero-width, -3 no map, -4 not found.
int conv_uni_to_pc(vc_data *vc, long ucs);
u32 conv_8bit_to_uni(unsigned char c);
// The byte for uni in the user table, or -1.
int conv_uni_to_8bit(u32 uni);
u16 inverse_translate(vc_data *vc, int glyph, int use_unicode);
// The user table from and to user memory: these four take the console
// mutex themselves, around the table and the maps but not the user copy.
[[nodiscard]] int con_set_trans_old(const unsigned char *arg);
[[nodiscard]] int con_get_trans_old(unsigned char *arg);
[[nodiscard]] int con_set_trans_new(const u16 *arg);
[[nodiscard]] int con_get_trans_new(u16 *arg);
// 0, -EIO (read-only map) or -ENOMEM (the last failed insertion).
[[nodiscard]] int con_set_unimap(vc_data *vc, unsigned short ct, const unipair *list);
// 0, or -ENOMEM when more than ct pairs exist (the total is still stored).
[[nodiscard]] int con_get_unimap(vc_data *vc, unsigned short ct, unsigned short *uct, unipair *list);
[[nodiscard]] int con_clear_unimap(vc_data *vc, const unimapinit *ui);
[[nodiscard]] int con_set_default_unimap(vc_data *vc);
[[nodiscard]] int con_copy_unimap(vc_data *dst, vc_data *src);
void con_free_unimap(vc_data *vc);
void con_protect_unimap(vc_data *vc, int read_only);
void console_map_init(void);
__END_C
