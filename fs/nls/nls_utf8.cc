// "utf8" as a table: one code point to a multi-byte sequence and back.
// The case tables pair only A-Z and a-z, since a byte of a sequence is
// not a character of its own.
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/module.h"
#include "fs/nls/nls_table.h"

static int uni2char(wchar16_t uni, unsigned char *out, int boundlen)
{
	if (boundlen <= 0)
		return -ENAMETOOLONG;
	int n = utf32_to_utf8(uni, out, boundlen);
	if (n < 0) {
		*out = '?';
		return -EINVAL;
	}
	return n;
}

static int char2uni(const unsigned char *raw, int boundlen, wchar16_t *uni)
{
	unicode_t u;
	int n = utf8_to_utf32(raw, boundlen, &u);
	if (n < 0 || u > 0xFFFF) {
		*uni = 0x003f;	/* ? */
		return -EINVAL;
	}
	*uni = (wchar16_t)u;
	return n;
}

static constinit nls_table table = {
	.charset = "utf8",
	.alias = nullptr,
	.uni2char = uni2char,
	.char2uni = char2uni,
	.charset2lower = nls_ascii_lower,
	.charset2upper = nls_ascii_upper,
	.owner = THIS_MODULE,
	.next = nullptr,
};

extern "C" int init_nls_utf8(void) { return register_nls(&table); }

extern "C" void exit_nls_utf8(void) { unregister_nls(&table); }

module_init(init_nls_utf8);
module_exit(exit_nls_utf8);
