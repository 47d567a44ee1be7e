// The name of a core file, from the core_pattern template.
#include "vorix/coredump.h"
#include "vorix/printk.h"
#include "vorix/string.h"

namespace {
// Adds text whole or not at all; false when it did not fit.
bool put(char *out, size_t size, size_t *len, const char *text)
{
	size_t n = strlen(text);
	if (*len + n + 1 > size)
		return false;
	memcpy(out + *len, text, n);
	*len += n;
	out[*len] = 0;
	return true;
}

// A name any process can set never adds a directory to the path.
const char *escaped(const char *s, char *buf, size_t size)
{
	size_t i = 0;
	for (; s && s[i] && i + 1 < size; i++)
		buf[i] = s[i] == '/' ? '!' : s[i];
	buf[i] = 0;
	return buf;
}
} // namespace

extern "C" bool expand_core_pattern(const char *pattern, const core_name_fields *f, char *out, size_t size)
{
	size_t len = 0;
	bool has_pid = false;
	char num[CORENAME_MAX_SIZE];

	if (!size)
		return false;
	out[0] = 0;
	for (const char *p = pattern; *p; p++) {
		const char *text = num;
		if (*p != '%') {
			num[0] = *p;
			num[1] = 0;
		} else {
			switch (*++p) {
			case 0:
				return has_pid;
			case '%': text = "%"; break;
			case 'p':
				has_pid = true;
				snprintf(num, sizeof(num), "%d", f->pid);
				break;
			case 'u': snprintf(num, sizeof(num), "%d", (int)f->uid); break;
			case 'g': snprintf(num, sizeof(num), "%d", (int)f->gid); break;
			case 's': snprintf(num, sizeof(num), "%ld", f->signr); break;
			case 't': snprintf(num, sizeof(num), "%lu", f->time); break;
			case 'h': text = escaped(f->hostname, num, sizeof(num)); break;
			case 'e': text = escaped(f->comm, num, sizeof(num)); break;
			case 'c': snprintf(num, sizeof(num), "%lu", f->core_limit); break;
			default: continue;
			}
		}
		if (!put(out, size, &len, text))
			break;
	}
	return has_pid;
}

extern "C" void core_name_append(char *out, size_t size, const char *suffix)
{
	size_t len = strlen(out);
	(void)put(out, size, &len, suffix);
}
