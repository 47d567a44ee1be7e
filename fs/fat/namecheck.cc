// The FAT name rules that need no volume: user names to UTF-16, the
// vfat validity rules and short aliases with numeric tails, and the
// msdos 8.3 mapping.
#include "fs/fat/fat.h"
#include "vorix/errno.h"
#include "vorix/string.h"

// Turns user names into the forms stored on disk and decides which are legal, without touching a
// volume. For vfat, xlate_to_uni produces padded UTF-16, vfat_is_used_badchars checks it and
// vfat_create_shortname derives the alias, asking the caller's exists callback whether a candidate
// is taken. For msdos, msdos_format_name does the whole job in one pass over the bytes. Nothing is
// remembered between calls, so an alias stays unique only while the caller keeps the directory
// from changing.
static inline bool vfat_bad_char(wchar16_t w)
{
	return (w < 0x0020) || (w == '*') || (w == '?') || (w == '<') || (w == '>') || (w == '|') || (w == '"') ||
	       (w == ':') || (w == '/') || (w == '\\');
}

// Legal in a long name but not in an alias, where they become '_' and force long-name slots.
static inline bool vfat_replace_char(wchar16_t w)
{
	return (w == '[') || (w == ']') || (w == ';') || (w == ',') || (w == '+') || (w == '=');
}

static inline bool vfat_skip_char(wchar16_t w) { return (w == '.') || (w == ' '); }

// len must be at least 1, because the last unit is read without a test.
extern "C" int vfat_is_used_badchars(const wchar16_t *s, int len)
{
	for (int i = 0; i < len; i++)
		if (vfat_bad_char(s[i]))
			return -EINVAL;
	if (s[len - 1] == ' ')	/* a trailing blank */
		return -EINVAL;
	return 0;
}

// "foo.." gives 3 and "..." gives 0, which the vfat callers take as no name at all.
extern "C" unsigned int vfat_striptail_len(unsigned int len, const unsigned char *name)
{
	while (len && name[len - 1] == '.')
		len--;
	return len;
}

static int hexval(unsigned char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// Without utf8 or a table, a byte becomes one unit with a zero high byte. outname needs room for
// the padding as well as the name.
extern "C" int xlate_to_uni(const unsigned char *name, int len, unsigned char *outname, int *longlen, int *outlen,
			    int escape, int utf8, nls_table *nls)
{
	const unsigned char *ip;
	unsigned char *op;
	int i, fill;
	int charlen;

	if (utf8) {
		*outlen = utf8s_to_utf16s(name, len, (wchar16_t *)outname);
		if (*outlen < 0)
			return *outlen;
		else if (*outlen > FAT_LFN_LEN)
			return -ENAMETOOLONG;
		op = &outname[*outlen * sizeof(wchar16_t)];
	} else {
		if (nls) {
			for (i = 0, ip = name, op = outname, *outlen = 0; i < len && *outlen <= FAT_LFN_LEN;
			     *outlen += 1) {
				if (escape && (*ip == ':')) {
					// An escape is a colon and four hexadecimal digits, so five bytes must remain:
					// ":20AC" becomes the single unit 0x20AC.
					if (i > len - 5)
						return -EINVAL;
					int v = 0;
					for (int k = 1; k <= 4; k++) {
						int h = hexval(ip[k]);
						if (h < 0)
							return -EINVAL;
						v = (v << 4) | h;
					}
					*(wchar16_t *)op = (wchar16_t)v;
					op += 2;
					ip += 5;
					i += 5;
				} else {
					charlen = nls->char2uni(ip, len - i, (wchar16_t *)op);
					if (charlen < 0)
						return -EINVAL;
					ip += charlen;
					i += charlen;
					op += 2;
				}
			}
			if (i < len)
				return -ENAMETOOLONG;
		} else {
			for (i = 0, ip = name, op = outname, *outlen = 0; i < len && *outlen <= FAT_LFN_LEN;
			     i++, *outlen += 1) {
				*op++ = *ip++;
				*op++ = 0;
			}
			if (i < len)
				return -ENAMETOOLONG;
		}
	}

	*longlen = *outlen;
	// A name that does not fill its last slot gets a zero unit and then 0xFFFF units: 5 units take
	// one terminator and 7 fillers to reach 13. Exactly 13 units get neither, and no extra slot is
	// spent.
	if (*outlen % 13) {
		*op++ = 0;
		*op++ = 0;
		*outlen += 1;
		if (*outlen % 13) {
			fill = 13 - (*outlen % 13);
			for (i = 0; i < fill; i++) {
				*op++ = 0xff;
				*op++ = 0xff;
			}
			*outlen += fill;
		}
	}
	return 0;
}

// lower and upper both start set and are cleared by evidence against them, so a part with no
// letters may keep both and mixed case loses both. valid falls once a character had to be dropped
// or replaced.
struct shortname_info {
	unsigned char lower : 1, upper : 1, valid : 1;
};
#define INIT_SHORTNAME_INFO(x) \
	do {                       \
		(x)->lower = 1;    \
		(x)->upper = 1;    \
		(x)->valid = 1;    \
	} while (0)

// Returns the number of bytes put in buf, 0 when the character is left out of the alias.
static inline int to_shortname_char(nls_table *nls, unsigned char *buf, int buf_size, const wchar16_t *src,
				    shortname_info *info)
{
	int len;

	if (vfat_skip_char(*src)) {
		info->valid = 0;
		return 0;
	}
	if (vfat_replace_char(*src)) {
		info->valid = 0;
		buf[0] = '_';
		return 1;
	}

	len = nls->uni2char(*src, buf, buf_size);
	if (len <= 0) {
		info->valid = 0;
		buf[0] = '_';
		len = 1;
	} else if (len == 1) {
		unsigned char prev = buf[0];
		if (buf[0] >= 0x7F) {
			info->lower = 0;
			info->upper = 0;
		}
		unsigned char up = nls->charset2upper[buf[0]];
		buf[0] = up ? up : buf[0];
		// A letter: the case it came in.
		bool alpha = (buf[0] >= 'A' && buf[0] <= 'Z') || nls->charset2lower[buf[0]] || nls->charset2upper[buf[0]];
		if (alpha) {
			if (buf[0] == prev)
				info->lower = 0;
			else
				info->upper = 0;
		}
	} else {
		info->lower = 0;
		info->upper = 0;
	}
	return len;
}

// Builds base and extension in upper case, decides whether they represent the name fully, and
// otherwise looks for a free numeric tail. "longfilename.txt" gives LONGFILE and TXT, which loses
// characters, so the first candidate is "LONGFI~1TXT". exists is called for candidates in turn,
// and name_res holds the accepted one on a result of 0 or 1.
extern "C" int vfat_create_shortname(nls_table *nls, const wchar16_t *uname, int ulen, unsigned char *name_res,
				     unsigned char *lcase, unsigned short shortname, int numtail, unsigned long ticks,
				     vfat_name_exists_fn exists, void *ctx)
{
	const wchar16_t *ip, *ext_start, *end, *name_start;
	unsigned char base[9], ext[4], buf[5], *p;
	unsigned char charbuf[NLS_MAX_CHARSET_SIZE];
	int chl, chi;
	int sz = 0, extlen, baselen, i, numtail_baselen, numtail2_baselen;
	int is_shortname;
	shortname_info base_info, ext_info;

	is_shortname = 1;
	INIT_SHORTNAME_INFO(&base_info);
	INIT_SHORTNAME_INFO(&ext_info);

	// The extension: after the last dot, unless only dots and blanks
	// come before it.
	ext_start = end = &uname[ulen];
	while (--ext_start >= uname) {
		if (*ext_start == 0x002E) {
			// A dot at the very end starts no extension.
			if (ext_start == end - 1) {
				sz = ulen;
				ext_start = nullptr;
			}
			break;
		}
	}

	// The scan ran off the front, so there is no dot.
	if (ext_start == uname - 1) {
		sz = ulen;
		ext_start = nullptr;
	} else if (ext_start) {
		// Names like "...abc" have no extension.
		name_start = &uname[0];
		while (name_start < ext_start) {
			if (!vfat_skip_char(*name_start))
				break;
			name_start++;
		}
		if (name_start != ext_start) {
			sz = (int)(ext_start - uname);
			ext_start++;
		} else {
			sz = ulen;
			ext_start = nullptr;
		}
	}

	numtail_baselen = 6;
	numtail2_baselen = 2;
	for (baselen = i = 0, p = base, ip = uname; i < sz; i++, ip++) {
		chl = to_shortname_char(nls, charbuf, sizeof(charbuf), ip, &base_info);
		if (chl == 0)
			continue;

		// A multibyte character that would cross offset 2 or 6 moves the cut back to its start, so
		// that a tail never splits it: two bytes arriving at baselen 5 set numtail_baselen to 5.
		if (baselen < 2 && (baselen + chl) > 2)
			numtail2_baselen = baselen;
		if (baselen < 6 && (baselen + chl) > 6)
			numtail_baselen = baselen;
		for (chi = 0; chi < chl; chi++) {
			*p++ = charbuf[chi];
			baselen++;
			if (baselen >= 8)
				break;
		}
		if (baselen >= 8) {
			// Bytes of this character or further characters of the base did not fit, so the alias
			// alone cannot stand for the name.
			if ((chi < chl - 1) || (ip + 1) - uname < sz)
				is_shortname = 0;
			break;
		}
	}
	if (baselen == 0)
		return -EINVAL;

	extlen = 0;
	if (ext_start) {
		for (p = ext, ip = ext_start; extlen < 3 && ip < end; ip++) {
			chl = to_shortname_char(nls, charbuf, sizeof(charbuf), ip, &ext_info);
			if (chl == 0)
				continue;

			// A character that does not fit whole is left out rather than cut.
			if ((extlen + chl) > 3) {
				is_shortname = 0;
				break;
			}
			for (chi = 0; chi < chl; chi++) {
				*p++ = charbuf[chi];
				extlen++;
			}
			if (extlen >= 3) {
				if (ip + 1 != end)
					is_shortname = 0;
				break;
			}
		}
	}
	ext[extlen] = '\0';
	base[baselen] = '\0';

	// A leading 0xE5 would read as a deleted entry.
	if (base[0] == DELETED_FLAG)
		base[0] = 0x05;

	memset(name_res, ' ', MSDOS_NAME);
	memcpy(name_res, base, baselen);
	memcpy(name_res + 8, ext, extlen);
	*lcase = 0;
	if (is_shortname && base_info.valid && ext_info.valid) {
		// The alias is the name itself here, so a clash means the name is taken and no tail may be
		// tried.
		if (exists(ctx, name_res) == 0)
			return -EEXIST;

		// Short entries here carry no case, so "README.TXT" can do without slots while
		// "readme.txt" needs them.
		if (shortname & VFAT_SFN_CREATE_WIN95) {
			return (base_info.upper && ext_info.upper);
		} else if (shortname & VFAT_SFN_CREATE_WINNT) {
			// Each part must be of one case, which lcase then records: "readme.TXT" sets
			// CASE_LOWER_BASE and needs no slots, "ReadMe.txt" needs them.
			if ((base_info.upper || base_info.lower) && (ext_info.upper || ext_info.lower)) {
				if (!base_info.upper && base_info.lower)
					*lcase |= CASE_LOWER_BASE;
				if (!ext_info.upper && ext_info.lower)
					*lcase |= CASE_LOWER_EXT;
				return 1;
			}
			return 0;
		} else {
			BUG();
		}
	}

	if (!numtail && exists(ctx, name_res) < 0)
		return 0;

	// "~n" tails first, then four hexadecimal digits from the ticks.
	if (baselen > 6) {
		// The tail takes two bytes. If the cut moved back to 5 it ends at index 6, and the old
		// eighth byte has to be blanked.
		baselen = numtail_baselen;
		name_res[7] = ' ';
	}
	name_res[baselen] = '~';
	for (i = 1; i < 10; i++) {
		name_res[baselen + 1] = (unsigned char)(i + '0');
		if (exists(ctx, name_res) < 0)
			return 0;
	}

	// With ticks 0x3ABCD, i is 0xABCD and sz is 3, so "LONGFILE" becomes "LOABCD~4".
	i = (int)(ticks & 0xffff);
	sz = (int)((ticks >> 16) & 0x7);
	if (baselen > 2) {
		baselen = numtail2_baselen;
		name_res[7] = ' ';
	}
	name_res[baselen + 4] = '~';
	name_res[baselen + 5] = (unsigned char)('1' + sz);
	while (1) {
		static const char hex[] = "0123456789ABCDEF";
		buf[0] = (unsigned char)hex[(i >> 12) & 15];
		buf[1] = (unsigned char)hex[(i >> 8) & 15];
		buf[2] = (unsigned char)hex[(i >> 4) & 15];
		buf[3] = (unsigned char)hex[i & 15];
		memcpy(&name_res[baselen], buf, 4);
		if (exists(ctx, name_res) < 0)
			break;
		// 11 is odd, so the steps pass through all 65536 values before repeating. The loop ends
		// when one is free.
		i = (i - 11) & 0xffff;
	}
	return 0;
}

// Characters of a short name refused except with check=relaxed, and
// those refused with check=strict only.
static const unsigned char bad_chars[] = "*?<>|\"";
static const unsigned char bad_if_strict[] = "+=,; ";

// The terminating zero never matches; msdos_bad_char refuses a zero byte as a control character.
static bool in_set(const unsigned char *set, unsigned char c)
{
	for (; *set; set++)
		if (*set == c)
			return true;
	return false;
}

static bool msdos_bad_char(unsigned char c, const fat_mount_options *opts)
{
	if ((opts->name_check != 'r' && in_set(bad_chars, c)) ||
	    (opts->name_check == 's' && in_set(bad_if_strict, c)))
		return true;
	return c < ' ' || c == ':' || c == '\\';
}

// Fills res with 11 blank-padded bytes and no terminator: "a.b.c" gives 'A', seven blanks, 'B' and
// two blanks, as a second dot ends the extension unless check=strict, which refuses it. len must
// cover at least one byte.
extern "C" int msdos_format_name(const unsigned char *name, int len, unsigned char *res, fat_mount_options *opts)
{
	unsigned char *walk;
	unsigned char c;
	int space;

	if (name[0] == '.') {
		if (opts->dotsOK) {
			name++;
			len--;
		} else
			return -EINVAL;
	}
	// A base ending in a blank is refused: start as if one was seen.
	space = 1;
	c = 0;
	for (walk = res; len && walk - res < 8; walk++) {
		c = *name++;
		len--;
		if (msdos_bad_char(c, opts))
			return -EINVAL;
		if (opts->name_check == 's' && c >= 'A' && c <= 'Z')
			return -EINVAL;
		if (c == '.')
			break;
		space = (c == ' ');
		*walk = (!opts->nocase && c >= 'a' && c <= 'z') ? c - 32 : c;
	}
	if (space)
		return -EINVAL;
	if (opts->name_check == 's' && len && c != '.') {
		c = *name++;
		len--;
		if (c != '.')
			return -EINVAL;
	}
	// The rest of an overlong base is dropped up to the dot, so "longfilename.txt" maps to
	// LONGFILE and TXT. With check=strict the test above has already refused it.
	while (c != '.' && len--)
		c = *name++;
	if (c == '.') {
		while (walk - res < 8)
			*walk++ = ' ';
		while (len > 0 && walk - res < MSDOS_NAME) {
			c = *name++;
			len--;
			if (msdos_bad_char(c, opts))
				return -EINVAL;
			if (opts->name_check == 's' && c >= 'A' && c <= 'Z')
				return -EINVAL;
			if (c == '.') {
				if (opts->name_check == 's')
					return -EINVAL;
				break;
			}
			space = c == ' ';
			*walk++ = (!opts->nocase && c >= 'a' && c <= 'z') ? c - 32 : c;
		}
		if (space)
			return -EINVAL;
		if (opts->name_check == 's' && len)
			return -EINVAL;
	}
	while (walk - res < MSDOS_NAME)
		*walk++ = ' ';
	// A first byte 0xE5 would read as a deleted entry.
	if (res[0] == DELETED_FLAG)
		res[0] = 0x05;
	return 0;
}
