// NTFS names: arrays of 16-bit units without terminator, compared exactly
// or through the volume's upcase table, and the built-in upcase table for
// volumes whose own one cannot be used.
#include "fs/ntfs/ntfs.h"
#include "vorix/gfp.h"
#include "vorix/string.h"

// Both the equality test and the collation compare unit by unit as unsigned numbers, folding case
// through a table that the caller passes in with its length in units. The equality test needs
// equal lengths and then takes one of two bounded compares, while collation accepts different
// lengths and can stop early with a value the caller chose. The file name attribute functions only
// unpack name and length and pass them on. The table builder keeps no reference to what it
// returns, so the table belongs to the caller.
extern "C" unsigned long totalram_pages;

namespace {

// A unit at or past the end of the table stands for itself, so a short table is allowed, and with
// length 0 the table pointer is never read.
inline ntfschar upcase_unit(ntfschar c, const ntfschar *upcase, u32 upcase_len)
{
	return c < upcase_len ? upcase[c] : c;
}

// The five wildcard characters carry bit 0x08.
inline bool is_wildcard(ntfschar c)
{
	// The range test must come first, because the array has only 0x40 entries.
	return c < 0x40 && (legal_ansi_char_array[c] & 0x08);
}

} // namespace

extern "C" {

const u8 legal_ansi_char_array[0x40] = {
	0x00, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
	0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
	0x17, 0x07, 0x18, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x18, 0x16, 0x16, 0x17, 0x07, 0x00,
	0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x04, 0x16, 0x18, 0x16, 0x18, 0x18,
};

// Unequal lengths are settled first, so the single length passed on bounds the reads of both
// names.
bool ntfs_are_names_equal(const ntfschar *s1, size_t s1_len, const ntfschar *s2, size_t s2_len,
			  IGNORE_CASE_BOOL ic, const ntfschar *upcase, u32 upcase_size)
{
	if (s1_len != s2_len)
		return false;
	if (ic == CASE_SENSITIVE)
		return !ntfs_ucsncmp(s1, s2, s1_len);
	return !ntfs_ucsncasecmp(s1, s2, s1_len, upcase, upcase_size);
}

// Returns -1, 0 or 1, or err_val when a wildcard is met in name1 before the order is decided.
// Wildcards in name2 are compared as plain units, so swapping the arguments can change the result.
int ntfs_collate_names(const ntfschar *name1, u32 name1_len, const ntfschar *name2, u32 name2_len, int err_val,
		       IGNORE_CASE_BOOL ic, const ntfschar *upcase, u32 upcase_len)
{
	u32 cnt = name1_len < name2_len ? name1_len : name2_len;
	for (u32 i = 0; i < cnt; i++) {
		ntfschar c1 = name1[i], c2 = name2[i];
		if (ic) {
			c1 = upcase_unit(c1, upcase, upcase_len);
			c2 = upcase_unit(c2, upcase, upcase_len);
		}
		// This precedes the order tests, so a wildcard wins even where the units differ. One
		// behind an earlier difference is not seen: "B*" against "C" gives -1.
		if (is_wildcard(c1))
			return err_val;
		if (c1 < c2)
			return -1;
		if (c1 > c2)
			return 1;
	}
	if (name1_len < name2_len)
		return -1;
	if (name1_len == name2_len)
		return 0;
	// Here name1 is the longer one, so index cnt is inside it. "AB*" against "AB" has cnt 2, finds
	// '*' at index 2 and returns err_val, while "ABC" returns 1.
	if (is_wildcard(name1[cnt]))
		return err_val;
	return 1;
}

int ntfs_ucsncmp(const ntfschar *s1, const ntfschar *s2, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		ntfschar c1 = s1[i], c2 = s2[i];
		if (c1 < c2)
			return -1;
		if (c1 > c2)
			return 1;
		// Both units are equal here, so a zero ends both strings and what follows is not compared.
		if (!c1)
			break;
	}
	return 0;
}

int ntfs_ucsncasecmp(const ntfschar *s1, const ntfschar *s2, size_t n, const ntfschar *upcase, u32 upcase_size)
{
	for (size_t i = 0; i < n; i++) {
		ntfschar c1 = upcase_unit(s1[i], upcase, upcase_size);
		ntfschar c2 = upcase_unit(s2[i], upcase, upcase_size);
		if (c1 < c2)
			return -1;
		if (c1 > c2)
			return 1;
		if (!c1)
			break;
	}
	return 0;
}

// Works in place, and as one unit maps to one unit the length stays valid.
void ntfs_upcase_name(ntfschar *name, u32 name_len, const ntfschar *upcase, u32 upcase_len)
{
	for (u32 i = 0; i < name_len; i++)
		name[i] = upcase_unit(name[i], upcase, upcase_len);
}

void ntfs_file_upcase_value(FILE_NAME_ATTR *file_name_attr, const ntfschar *upcase, u32 upcase_len)
{
	ntfs_upcase_name(file_name_attr->file_name, file_name_attr->file_name_length, upcase, upcase_len);
}

// The first attribute's name is the one checked for wildcards.
int ntfs_file_compare_values(const FILE_NAME_ATTR *file_name_attr1, const FILE_NAME_ATTR *file_name_attr2,
			     int err_val, IGNORE_CASE_BOOL ic, const ntfschar *upcase, u32 upcase_len)
{
	return ntfs_collate_names(file_name_attr1->file_name, file_name_attr1->file_name_length,
				  file_name_attr2->file_name, file_name_attr2->file_name_length, err_val, ic, upcase,
				  upcase_len);
}

ntfschar *generate_default_upcase(void)
{
	// Rows are start, end (exclusive) and the offset to add: 0x0061 to 0x007A move by -32, so
	// 0x0061 becomes 0x0041.
	static constexpr int add[][3] = {
		{0x0061, 0x007B, -32},	{0x0451, 0x045D, -80},	{0x1F70, 0x1F72, 74},	{0x00E0, 0x00F7, -32},
		{0x045E, 0x0460, -80},	{0x1F72, 0x1F76, 86},	{0x00F8, 0x00FF, -32},	{0x0561, 0x0587, -48},
		{0x1F76, 0x1F78, 100},	{0x0256, 0x0258, -205}, {0x1F00, 0x1F08, 8},	{0x1F78, 0x1F7A, 128},
		{0x028A, 0x028C, -217}, {0x1F10, 0x1F16, 8},	{0x1F7A, 0x1F7C, 112},	{0x03AC, 0x03AD, -38},
		{0x1F20, 0x1F28, 8},	{0x1F7C, 0x1F7E, 126},	{0x03AD, 0x03B0, -37},	{0x1F30, 0x1F38, 8},
		{0x1FB0, 0x1FB2, 8},	{0x03B1, 0x03C2, -32},	{0x1F40, 0x1F46, 8},	{0x1FD0, 0x1FD2, 8},
		{0x03C2, 0x03C3, -31},	{0x1F51, 0x1F52, 8},	{0x1FE0, 0x1FE2, 8},	{0x03C3, 0x03CC, -32},
		{0x1F53, 0x1F54, 8},	{0x1FE5, 0x1FE6, 7},	{0x03CC, 0x03CD, -64},	{0x1F55, 0x1F56, 8},
		{0x2170, 0x2180, -16},	{0x03CD, 0x03CF, -63},	{0x1F57, 0x1F58, 8},	{0x24D0, 0x24EA, -26},
		{0x0430, 0x0450, -32},	{0x1F60, 0x1F68, 8},	{0xFF41, 0xFF5B, -32},
	};
	// Upper and lower case alternate from the first value on, so 0x0101 maps to 0x0100 and 0x0103
	// to 0x0102.
	static constexpr int pairs[][2] = {
		{0x0100, 0x012F}, {0x01A0, 0x01A6}, {0x03E2, 0x03EF}, {0x04CB, 0x04CC}, {0x0132, 0x0137},
		{0x01B3, 0x01B7}, {0x0460, 0x0481}, {0x04D0, 0x04EB}, {0x0139, 0x0149}, {0x01CD, 0x01DD},
		{0x0490, 0x04BF}, {0x04EE, 0x04F5}, {0x014A, 0x0178}, {0x01DE, 0x01EF}, {0x04BF, 0x04BF},
		{0x04F8, 0x04F9}, {0x0179, 0x017E}, {0x01F4, 0x01F5}, {0x04C1, 0x04C4}, {0x1E00, 0x1E95},
		{0x018B, 0x018B}, {0x01FA, 0x0218}, {0x04C7, 0x04C8}, {0x1EA0, 0x1EF9},
	};
	static constexpr int single[][2] = {
		{0x00FF, 0x0178}, {0x01AD, 0x01AC}, {0x01F3, 0x01F1}, {0x0269, 0x0196}, {0x0183, 0x0182},
		{0x01B0, 0x01AF}, {0x0253, 0x0181}, {0x026F, 0x019C}, {0x0185, 0x0184}, {0x01B9, 0x01B8},
		{0x0254, 0x0186}, {0x0272, 0x019D}, {0x0188, 0x0187}, {0x01BD, 0x01BC}, {0x0259, 0x018F},
		{0x0275, 0x019F}, {0x018C, 0x018B}, {0x01C6, 0x01C4}, {0x025B, 0x0190}, {0x0283, 0x01A9},
		{0x0192, 0x0191}, {0x01C9, 0x01C7}, {0x0260, 0x0193}, {0x0288, 0x01AE}, {0x0199, 0x0198},
		{0x01CC, 0x01CA}, {0x0263, 0x0194}, {0x0292, 0x01B7}, {0x01A8, 0x01A7}, {0x01DD, 0x018E},
		{0x0268, 0x0197},
	};
	constexpr unsigned long units = 65536;
	// 128 KiB must be well below what the machine has.
	if (totalram_pages <= 32)
		return nullptr;
	ntfschar *uc = (ntfschar *)ntfs_malloc_nofs(units * sizeof(ntfschar));
	if (!uc)
		return nullptr;
	// The identity mapping must come first: the next two loops adjust the entries already there,
	// and units in no list keep themselves.
	for (unsigned long i = 0; i < units; i++)
		uc[i] = (ntfschar)i;
	for (auto &r : add)
		for (int i = r[0]; i < r[1]; i++)
			uc[i] = (ntfschar)(uc[i] + r[2]);
	for (auto &r : pairs)
		for (int i = r[0]; i < r[1]; i += 2)
			uc[i + 1]--;
	for (auto &r : single)
		uc[r[0]] = (ntfschar)r[1];
	return uc;
}

} // extern "C"
