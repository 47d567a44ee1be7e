// The loader's share of the command line.
#include "cmdline.h"

// Splits the boot command line into words, passes the kernel's words on and handles the loader's
// own. cmdline_prepare copies text to the output and gives each word prefixed "loader." to
// loader_option, which reads sizes with parse_size. A bad offset stops the loader, while an
// unknown option only causes a warning.
static bool is_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A size: decimal or 0x-hexadecimal, optionally followed by K, M or G.
static bool parse_size(const char *s, size_t len, u64 *out)
{
	u64 v = 0;
	size_t i = 0;
	unsigned base = 10;
	if (len > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
		base = 16;
		i = 2;
	}
	size_t digits = 0;
	for (; i < len; i++, digits++) {
		char c = s[i];
		unsigned d;
		if (c >= '0' && c <= '9')
			d = c - '0';
		else if (base == 16 && c >= 'a' && c <= 'f')
			d = c - 'a' + 10;
		else if (base == 16 && c >= 'A' && c <= 'F')
			d = c - 'A' + 10;
		else
			break;
		// Tests before multiplying that v * base + d still fits in 64 bits.
		if (v > (~0ull - d) / base)
			return false;
		v = v * base + d;
	}
	if (!digits)
		return false;
	if (i < len) {
		unsigned shift;
		switch (s[i]) {
		case 'k': case 'K': shift = 10; break;
		case 'm': case 'M': shift = 20; break;
		case 'g': case 'G': shift = 30; break;
		default: return false;
		}
		// The suffix must be the last character, and no set bit may be shifted out. "2M" gives 2
		// << 20 = 2097152.
		if (i + 1 != len || v >> (64 - shift))
			return false;
		v <<= shift;
	}
	*out = v;
	return true;
}

static void loader_option(const char *w, size_t len, loader_options *opts)
{
	static const char offset[] = "loader.offset=";
	const size_t olen = sizeof(offset) - 1;
	if (len >= olen && !strncmp(w, offset, olen)) {
		u64 v;
		if (!parse_size(w + olen, len - olen, &v) || v % PAGE_SIZE)
			fatal("bad load offset in loader.offset= (a multiple of 4 KB is needed)");
		if (v % MB(2))
			lprintf("loader: warning: load offset 0x%llx is not a multiple of 2 MB\n", v);
		opts->load_offset = v;
		return;
	}
	lprintf("loader: warning: unknown loader option ");
	for (size_t i = 0; i < len; i++)
		lprintf("%c", w[i]);
	lprintf(" ignored\n");
}

bool cmdline_prepare(const char *src, char *out, size_t outsize, loader_options *opts)
{
	const char *p = src;
	size_t n = 0;
	bool fits = true;

	// The first word is skipped unexamined, so a loader file name that itself starts with
	// "loader." is not taken for an option.
	while (*p && !is_space(*p))
		p++;
	if (*p == ' ')
		p++;

	while (*p) {
		if (is_space(*p)) {
			// One byte stays reserved for the terminator, so outsize must be at least 1.
			if (n + 1 < outsize)
				out[n++] = *p;
			else
				fits = false;
			p++;
			continue;
		}
		// A word ends at white space outside double quotes.
		const char *w = p;
		bool quoted = false;
		while (*p && (quoted || !is_space(*p))) {
			if (*p == '"')
				quoted = !quoted;
			p++;
		}
		size_t len = p - w;
		// A bare "loader." is exactly 7 characters long and goes through to the kernel.
		if (len > 7 && !strncmp(w, "loader.", 7)) {
			loader_option(w, len, opts);
			// The white space after a dropped word goes too, so "a loader.x b" becomes "a b". If
			// the option came last, the space already copied before it is trimmed instead.
			while (is_space(*p))
				p++;
			if (!*p)
				while (n && is_space(out[n - 1]))
					n--;
			continue;
		}
		for (size_t i = 0; i < len; i++) {
			if (n + 1 < outsize)
				out[n++] = w[i];
			else
				fits = false;
		}
	}
	out[n] = '\0';
	return fits;
}
