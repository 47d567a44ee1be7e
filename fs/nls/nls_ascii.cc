// Seven-bit ASCII: bytes from 0x80 have no code point.
#include "vorix/init.h"
#include "vorix/module.h"
#include "fs/nls/nls_table.h"

// Registers the "ascii" set for as long as the module is loaded. The 128 entries not listed are
// zero, so nls_char2uni answers -EINVAL for byte 0xE9. The inverse page is derived from this array
// at compile time, which keeps both directions in step.
static constexpr wchar16_t charset2uni[256] = {
#define I8(b) b, b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7
#define I64(b) I8(b), I8(b + 8), I8(b + 16), I8(b + 24), I8(b + 32), I8(b + 40), I8(b + 48), I8(b + 56)
	I64(0), I64(64),
#undef I64
#undef I8
};

static constexpr nls_page page00 = nls_make_page(charset2uni, 0x00);
static constexpr nls_page_index make_page_uni2charset()
{
	// The other page pointers stay null: U+20AC looks up page 0x20 and gets -EINVAL.
	nls_page_index x{};
	x.p[0x00] = page00.c;
	return x;
}
static constexpr nls_page_index page_uni2charset = make_page_uni2charset();

static constinit nls_table table = {
	.charset = "ascii",
	.alias = nullptr,
	.uni2char = nls_uni2char<page_uni2charset>,
	.char2uni = nls_char2uni<charset2uni>,
	.charset2lower = nls_ascii_lower,
	.charset2upper = nls_ascii_upper,
	.owner = THIS_MODULE,
	.next = nullptr,
};

extern "C" int init_nls_ascii(void) { return register_nls(&table); }

extern "C" void exit_nls_ascii(void) { unregister_nls(&table); }

module_init(init_nls_ascii);
module_exit(exit_nls_ascii);
