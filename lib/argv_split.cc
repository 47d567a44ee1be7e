// Splitting a command line into an argument vector.
#include "vorix/string_helpers.h"
#include "vorix/ctype.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Counts the words of a string, allocates a vector with one slot more, then copies each word into
// memory of its own; argv_free releases the words and the vector.
static const char *skip_word(const char *s)
{
	while (*s && !isspace(*s))
		s++;
	return s;
}

static int count_words(const char *s)
{
	int n = 0;

	for (s = skip_spaces(s); *s; s = skip_spaces(skip_word(s)))
		n++;
	return n;
}

__BEGIN_C

void argv_free(char **argv)
{
	for (char **p = argv; *p; p++)
		kfree(*p);
	kfree(argv);
}

char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
	int argc = count_words(str);
	// Zeroed, so the vector is null-terminated at each stage and argv_free can release a partly
	// filled one.
	char **argv = (char **)kcalloc(argc + 1, sizeof(*argv), gfp);

	if (!argv)
		return nullptr;
	if (argcp)
		*argcp = argc;
	char **out = argv;
	for (str = skip_spaces(str); *str; str = skip_spaces(str)) {
		const char *word = str;
		str = skip_word(str);
		size_t len = str - word;
		char *t = (char *)kmalloc(len + 1, gfp);
		if (!t) {
			argv_free(argv);
			return nullptr;
		}
		memcpy(t, word, len);
		t[len] = '\0';
		*out++ = t;
	}
	return argv;
}

__END_C
