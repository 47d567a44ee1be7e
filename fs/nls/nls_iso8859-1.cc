// ISO/IEC 8859-1: the identity over U+0000..U+00FF.
#include "vorix/init.h"
#include "vorix/module.h"
#include "fs/nls/nls_table.h"

// Registers the "iso8859-1" set, where byte and code point are equal, for as long as the module is
// loaded. The inverse page and both case tables are computed at compile time. Unlike the shared
// ASCII case tables, the ones here also pair the accented letters.
static constexpr wchar16_t charset2uni[256] = {
#define I8(b) b, b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7
#define I64(b) I8(b), I8(b + 8), I8(b + 16), I8(b + 24), I8(b + 32), I8(b + 40), I8(b + 48), I8(b + 56)
	I64(0), I64(64), I64(128), I64(192)
#undef I64
#undef I8
};

static constexpr nls_page page00 = nls_make_page(charset2uni, 0x00);
static constexpr nls_page_index make_page_uni2charset()
{
	nls_page_index x{};
	// Pages for other high bytes stay null, so code points above U+00FF get -EINVAL.
	x.p[0x00] = page00.c;
	return x;
}
static constexpr nls_page_index page_uni2charset = make_page_uni2charset();

// Latin-1 letters pair 0xC0..0xDE with 0xE0..0xFE, except the
// multiplication and division signs; sharp s, micro and y-diaeresis have
// no partner in the set.
static constexpr nls_page make_case(bool lower)
{
	nls_page p{};
	// Both directions come from the same test on upper-case bytes, so they mirror each other: 0xC9
	// gives lower[0xC9] = 0xE9 and upper[0xE9] = 0xC9. Bytes without a partner stay 0.
	for (unsigned c = 0; c < 256; c++) {
		bool up = (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7);
		if (!up)
			continue;
		if (lower)
			p.c[c] = (unsigned char)(c + 32);
		else
			p.c[c + 32] = (unsigned char)c;
	}
	return p;
}

static constexpr nls_page charset2lower = make_case(true);
static constexpr nls_page charset2upper = make_case(false);

static constinit nls_table table = {
	.charset = "iso8859-1",
	.alias = nullptr,
	.uni2char = nls_uni2char<page_uni2charset>,
	.char2uni = nls_char2uni<charset2uni>,
	.charset2lower = charset2lower.c,
	.charset2upper = charset2upper.c,
	.owner = THIS_MODULE,
	.next = nullptr,
};

extern "C" int init_nls_iso8859_1(void) { return register_nls(&table); }

extern "C" void exit_nls_iso8859_1(void) { unregister_nls(&table); }

module_init(init_nls_iso8859_1);
module_exit(exit_nls_iso8859_1);
