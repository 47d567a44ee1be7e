// ISO 9660 dates and the name translations: normal and Acorn mapping of
// recorded names, and Joliet's UTF-16 names.
#include "fs/isofs/isofs.h"
#include "vorix/string.h"
#include "vorix/printk.h"

// Seconds since 1970 of a recorded date; flag 0 for ISO 9660 (with a GMT
// offset), non-zero for High Sierra (without one).
extern "C" int iso_date(const u8 *p, int flag)
{
	static const int monlen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	int year = p[0] - 70, month = p[1], day = p[2], hour = p[3], minute = p[4], second = p[5];
	int tz = flag ? 0 : (s8)p[6];
	int crtime, days, i;

	if (year < 0) {
		crtime = 0;
	} else {
		days = year * 365;
		if (year > 2)
			days += (year + 1) / 4;
		// A month past December counts as December.
		for (i = 1; i < month && i <= 12; i++)
			days += monlen[i - 1];
		if (((year + 2) % 4) == 0 && month > 2)
			days++;
		days += day - 1;
		crtime = ((((days * 24) + hour) * 60 + minute) * 60) + second;

		// Offsets beyond 13 hours either way are not offsets.
		if (-52 <= tz && tz <= 52)
			crtime -= tz * 15 * 60;
	}
	return crtime;
}

extern "C" int isofs_name_translate(iso_directory_record *de, char *newn, inode *)
{
	char *old = de->name;
	int len = de->name_len[0];
	int i;

	for (i = 0; i < len; i++) {
		unsigned char c = (unsigned char)old[i];
		if (!c)
			break;
		if (c >= 'A' && c <= 'Z')
			c |= 0x20;	/* lower case */
		// A trailing ".;1" or ";1" is the version, not the name.
		if (c == '.' && i == len - 3 && old[i + 1] == ';' && old[i + 2] == '1')
			break;
		if (c == ';' && i == len - 2 && old[i + 1] == '1')
			break;
		if (c == ';' || c == '/')
			c = '.';
		newn[i] = (char)c;
	}
	return i;
}

extern "C" int get_acorn_filename(iso_directory_record *de, char *retname, inode *inode)
{
	int std;
	unsigned char *chr;
	int retnamlen = isofs_name_translate(de, retname, inode);

	if (retnamlen == 0)
		return 0;
	std = sizeof(iso_directory_record) + de->name_len[0];
	if (std & 1)
		std++;
	if ((*((unsigned char *)de) - std) != 32)
		return retnamlen;
	chr = ((unsigned char *)de) + std;
	if (strncmp((char *)chr, "ARCHIMEDES", 10))
		return retnamlen;
	if ((*retname == '_') && ((chr[19] & 1) == 1))
		*retname = '!';
	if (((de->flags[0] & 2) == 0) && (chr[13] == 0xff) && ((chr[12] & 0xf0) == 0xf0)) {
		retname[retnamlen] = ',';
		sprintf(retname + retnamlen + 1, "%3.3x", ((chr[12] & 0xf) << 8) | chr[11]);
		retnamlen += 4;
	}
	return retnamlen;
}

// Big-endian UTF-16 to bytes: UTF-8, or the table with "?" for what it
// cannot map; a trailing ";1" and trailing dots go.
extern "C" int isofs_joliet_translate(const u8 *name, int len, unsigned char *outname, int utf8, nls_table *nls)
{
	int n = len >> 1;
	int outlen;

	if (utf8) {
		// A record's name starts at an odd offset: the converter reads
		// whole units.
		wchar16_t units[128];
		if (n > (int)ARRAY_SIZE(units))
			n = (int)ARRAY_SIZE(units);
		memcpy(units, name, (size_t)n * sizeof(units[0]));
		outlen = utf16s_to_utf8s(units, n, UTF16_BIG_ENDIAN, outname, 1024);
	} else {
		unsigned char *op = outname;
		for (int i = 0; i < n; i++) {
			wchar16_t ch = (wchar16_t)((name[2 * i] << 8) | name[2 * i + 1]);
			if (!ch)
				break;
			int llen = nls->uni2char(ch, op, NLS_MAX_CHARSET_SIZE);
			if (llen > 0)
				op += llen;
			else
				*op++ = '?';
		}
		outlen = (int)(op - outname);
	}
	if ((outlen > 2) && (outname[outlen - 2] == ';') && (outname[outlen - 1] == '1'))
		outlen -= 2;
	// Trailing dots are no part of the name.
	while (outlen >= 2 && outname[outlen - 1] == '.')
		outlen--;
	return outlen & 0xff;
}

// A record's Joliet name by the volume's choice of UTF-8 or I/O table.
extern "C" int get_joliet_filename(iso_directory_record *de, unsigned char *outname, inode *inode)
{
	isofs_sb_info *sbi = ISOFS_SB(inode->i_sb);
	return isofs_joliet_translate((const u8 *)de->name, de->name_len[0], outname, sbi->s_utf8,
				      sbi->s_nls_iocharset);
}
