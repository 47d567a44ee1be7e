// The setns type code: an integer whose bytes, lowest first, spell the
// first three letters of the namespace type's name; 0 names every type.
#include "vorix/nsproxy.h"
#include "vorix/string.h"

extern "C" int ns_type_matches(const ns_operations *ops, int nstype)
{
	if (!nstype)
		return 1;
	if (ops->word_0 > 3)
		return 0;
	return !memcmp(&nstype, ops->name, ops->word_0);
}
