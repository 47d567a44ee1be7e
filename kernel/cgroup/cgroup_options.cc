// Mount options of the "cgroup" file system and the css set hash: pure
// logic, shared with the host tests.
#include "kernel/cgroup/cgroup_internal.h"
#include "vorix/ctype.h"
#include "vorix/errno.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Turns a comma-separated mount option string into a cgroup_sb_opts and hashes a set of subsystem
// state pointers to a table bucket. The parser handles one token at a time, then checks the
// combination as a whole. Strings it stores belong to the options structure, also after an error,
// and cgroup_free_options releases them. Root names must be non-empty and use just letters,
// digits, dot, dash and underscore.
static bool valid_root_name(const char *name)
{
	if (!*name)
		return false;
	for (const char *p = name; *p; p++)
		if (!isalnum((unsigned char)*p) && *p != '.' && *p != '-' && *p != '_')
			return false;
	return true;
}

extern "C" int cgroup_parse_options(char *data, cgroup_sb_opts *opts, cgroup_subsys *const table[], int count)
{
	// A writable array and not a literal, because strsep overwrites the commas in the text it
	// cuts; the caller's data is changed the same way.
	char all_text[] = "all";
	char *o = data && *data ? data : all_text;
	u64 all = 0;
	// Bit i stands for table[i], so count may not exceed 64.
	for (int i = 0; i < count; i++)
		if (!table[i]->disabled)
			all |= 1ULL << i;
	*opts = {};
	char *token;
	while ((token = strsep(&o, ",")) != nullptr) {
		// An empty token is an error, so "cpuset,,name=a" and a trailing comma both fail.
		if (!*token)
			return -EINVAL;
		if (!strcmp(token, "all")) {
			opts->subsys_bits = all;
		} else if (!strcmp(token, "none")) {
			opts->none = true;
		} else if (!strcmp(token, "noprefix")) {
			opts->flags |= 1ULL << ROOT_NOPREFIX;
		} else if (!strcmp(token, "clone_children")) {
			opts->clone_children = true;
		} else if (!strncmp(token, "release_agent=", 14)) {
			// A second release_agent= is refused; accepting it would leak the first copy.
			if (opts->release_agent)
				return -EINVAL;
			opts->release_agent = kstrndup(token + 14, CGROUP_RELEASE_AGENT_LEN - 1, GFP_KERNEL);
			if (!opts->release_agent)
				return -ENOMEM;
		} else if (!strncmp(token, "name=", 5)) {
			const char *name = token + 5;
			if (!valid_root_name(name) || opts->name)
				return -EINVAL;
			opts->name = kstrndup(name, MAX_CGROUP_ROOT_NAMELEN - 1, GFP_KERNEL);
			if (!opts->name)
				return -ENOMEM;
		} else {
			int i;
			for (i = 0; i < count; i++)
				if (!strcmp(token, table[i]->name))
					break;
			if (i == count)
				return -ENOENT;
			// Naming a disabled controller is not an error in itself, but if it was the sole
			// choice and no name is given, the final check fails with -EINVAL.
			if (!table[i]->disabled)
				opts->subsys_bits |= 1ULL << i;
		}
	}
	// Without prefixes the names of two controllers' files could clash:
	// only the cpuset controller may go without.
	if ((opts->flags & (1ULL << ROOT_NOPREFIX)) && (opts->subsys_bits & ~1ULL))
		return -EINVAL;
	if (opts->subsys_bits && opts->none)
		return -EINVAL;
	// A hierarchy without controllers can be told apart just by its name, so "none" alone is
	// refused and "none,name=a" passes.
	if (!opts->subsys_bits && !opts->name)
		return -EINVAL;
	return 0;
}

extern "C" void cgroup_free_options(cgroup_sb_opts *opts)
{
	kfree(opts->release_agent);
	kfree(opts->name);
	// Cleared so that a second call does not free the same strings again.
	opts->release_agent = opts->name = nullptr;
}

extern "C" unsigned int css_set_hash(cgroup_subsys_state *const css[CGROUP_SUBSYS_COUNT])
{
	u64 sum = 0;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		sum += (u64)(unsigned long)css[i];
	// The high bits are folded into the low ones before the multiplication, and the top 7 bits of
	// the product give a bucket from 0 to 127. The sum ignores the order of the pointers.
	sum ^= sum >> 16;
	return (unsigned int)((sum * 0x9e37fffffffc0001ULL) >> (64 - CSS_SET_HASH_BITS));
}
