#pragma once
// The arithmetic of the key service that needs no kernel state: the quota
// test, which permission field applies, the name-index bucket and the
// remaining-time text of /proc/keys. Host-tested
// (tests/host/key_rules_test.cc).

// Whether an owner holding qnkeys keys and qnbytes bytes may be charged
// one more key of n bytes: both counts stay below their limits, and the
// byte count does not wrap.
static inline bool key_quota_fits(unsigned maxkeys, unsigned maxbytes, int qnkeys, int qnbytes, unsigned n)
{
	unsigned bytes = (unsigned)qnbytes + n;
	return (unsigned)qnkeys + 1 < maxkeys && bytes < maxbytes && bytes >= (unsigned)qnbytes;
}

enum key_perm_class { KEY_CLASS_OTHER, KEY_CLASS_GROUP, KEY_CLASS_OWNER };

// The rights (0..0x3f) a mask grants a class, widened by possession.
static inline unsigned key_perm_granted(unsigned perm, enum key_perm_class cls, bool possessed)
{
	unsigned kperm = cls == KEY_CLASS_OWNER ? perm >> 16 : cls == KEY_CLASS_GROUP ? perm >> 8 : perm;
	if (possessed)
		kperm |= perm >> 24;
	return kperm & 0x3f;
}

// The group field applies only to a key with a group and a non-empty
// group field, for a caller in that group.
static inline enum key_perm_class key_perm_class_of(bool same_ns, bool owner, unsigned key_gid, unsigned perm,
						    bool in_group)
{
	if (!same_ns)
		return KEY_CLASS_OTHER;
	if (owner)
		return KEY_CLASS_OWNER;
	if (key_gid != 0xffffffffu && (perm & 0x00003f00) && in_group)
		return KEY_CLASS_GROUP;
	return KEY_CLASS_OTHER;
}

static inline unsigned key_name_bucket(const char *desc)
{
	unsigned bucket = 0;
	for (; *desc; desc++)
		bucket += (unsigned char)*desc;
	return bucket & 31;
}

// "perm", "expd" or the time left in the largest whole unit: s, m, h, d, w.
static inline void key_time_left_text(long expiry, long now, char buf[12])
{
	static const struct {
		unsigned long below, unit;
		char letter;
	} units[] = {{60, 1, 's'}, {3600, 60, 'm'}, {86400, 3600, 'h'}, {604800, 86400, 'd'}, {~0UL, 604800, 'w'}};
	if (expiry == 0) {
		__builtin_memcpy(buf, "perm", 5);
		return;
	}
	if (now >= expiry) {
		__builtin_memcpy(buf, "expd", 5);
		return;
	}
	unsigned long d = (unsigned long)(expiry - now);
	for (const auto &u : units) {
		if (d < u.below) {
			unsigned long v = d / u.unit;
			char tmp[24];
			int n = 0;
			do {
				tmp[n++] = (char)('0' + v % 10);
				v /= 10;
			} while (v && n < 9);
			int i = 0;
			while (n)
				buf[i++] = tmp[--n];
			buf[i++] = u.letter;
			buf[i] = 0;
			return;
		}
	}
}
