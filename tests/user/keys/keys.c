// The key service from user space: keys added, read, updated, linked,
// searched, revoked, timed out, given a new mask and owner; keyrings with
// cycles refused; the bad inputs of every call; quotas; another user's
// keys refused; request_key running /sbin/request-key; /proc/keys and
// /proc/key-users. Numbers and layouts come from the kernel's headers.
#include <pthread.h>
#include <string.h>

#include "vorix/errno.h"
#include "vorix/keyctl.h"
#include "vt.h"

#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)

static long add_key(const char *type, const char *desc, const void *p, long plen, long ring)
{
	return vt_syscall5(__NR_add_key, type, desc, p, plen, ring);
}
static long request_key(const char *type, const char *desc, const char *callout, long dest)
{
	return vt_syscall4(__NR_request_key, type, desc, callout, dest);
}
static long keyctl(long op, long a, long b, long c, long d) { return vt_syscall5(__NR_keyctl, op, a, b, c, d); }
static long sys_fork(void) { return vt_syscall0(__NR_fork); }
static void sys_exit(int code)
{
	vt_syscall1(__NR_exit, code);
	for (;;)
		;
}
static long exit_code(long pid)
{
	int status = -1;
	if (vt_syscall4(__NR_wait4, pid, &status, 0, 0) != pid)
		return -1;
	return (status & 0x7f) ? -(status & 0x7f) : (status >> 8) & 0xff;
}
static void sleep_s(long s)
{
	long ts[2] = {s, 0};
	vt_syscall2(__NR_nanosleep, ts, 0);
}
static void become(int uid)
{
	vt_syscall2(__NR_setgroups, 0, 0);
	vt_syscall3(__NR_setresgid, uid, uid, uid);
	vt_syscall3(__NR_setresuid, uid, uid, uid);
}

// nkeys of uid 0 from /proc/key-users ("    0:    N a/b ...").
static long root_nkeys(void)
{
	char buf[2048];
	vt_read_file("/proc/key-users", buf, sizeof(buf));
	char *p = strstr(buf, "    0: ");
	if (!p)
		return -1;
	p += 7;
	while (*p == ' ')
		p++;
	while (*p >= '0' && *p <= '9')
		p++;
	while (*p == ' ')
		p++;
	long v = 0;
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (*p++ - '0');
	return v;
}

static void keys_basics(void)
{
	char buf[256];
	long k = add_key("user", "alpha", "one", 3, KEY_SPEC_SESSION_KEYRING);
	vt_result("add_key_user", k > 0, "%ld", k);
	long n = keyctl(KEYCTL_READ, k, (long)buf, sizeof(buf), 0);
	vt_result("read_key", n == 3 && !memcmp(buf, "one", 3), "%ld", n);
	n = keyctl(KEYCTL_DESCRIBE, k, (long)buf, sizeof(buf), 0);
	vt_result("describe_key", n == 24 && !strcmp(buf, "user;0;0;3b3f0000;alpha"), "%ld %s", n, buf);
	long k2 = add_key("user", "alpha", "two!", 4, KEY_SPEC_SESSION_KEYRING);
	n = keyctl(KEYCTL_READ, k, (long)buf, sizeof(buf), 0);
	vt_result("add_key_updates_same", k2 == k && n == 4 && !memcmp(buf, "two!", 4), "%ld %ld", k2, n);
	vt_expect_ret("update_key", keyctl(KEYCTL_UPDATE, k, (long)"three", 5, 0), 0);
	n = keyctl(KEYCTL_READ, k, (long)buf, 2, 0);
	vt_result("read_short_buffer", n == 5 && !memcmp(buf, "th", 2), "%ld", n);

	long ring = add_key("keyring", "ring1", 0, 0, KEY_SPEC_SESSION_KEYRING);
	vt_result("add_keyring", ring > 0, "%ld", ring);
	vt_expect_ret("link_key", keyctl(KEYCTL_LINK, k, ring, 0, 0), 0);
	vt_expect_ret("search_finds", keyctl(KEYCTL_SEARCH, ring, (long)"user", (long)"alpha", 0), k);
	vt_expect_ret("search_unknown_type", keyctl(KEYCTL_SEARCH, ring, (long)"no-such-type", (long)"alpha", 0),
		      -ENOKEY);
	int serials[4] = {0};
	n = keyctl(KEYCTL_READ, ring, (long)serials, sizeof(serials), 0);
	vt_result("read_keyring", n == 4 && serials[0] == k, "%ld %d", n, serials[0]);
	long dest = add_key("keyring", "dest", 0, 0, KEY_SPEC_SESSION_KEYRING);
	vt_expect_ret("search_links_into_dest", keyctl(KEYCTL_SEARCH, ring, (long)"user", (long)"alpha", dest), k);
	n = keyctl(KEYCTL_READ, dest, (long)serials, sizeof(serials), 0);
	vt_result("search_dest_holds_key", n == 4 && serials[0] == k, "%ld %d", n, serials[0]);
	keyctl(KEYCTL_UNLINK, dest, KEY_SPEC_SESSION_KEYRING, 0, 0);
	// Without a security module a key's context is the empty string.
	char sec[2] = {'x', 'x'};
	n = keyctl(KEYCTL_GET_SECURITY, k, (long)sec, sizeof(sec), 0);
	vt_result("security_context_empty", n == 1 && sec[0] == 0 && sec[1] == 'x', "%ld", n);
	vt_expect_ret("unlink_key", keyctl(KEYCTL_UNLINK, k, ring, 0, 0), 0);
	vt_expect_ret("search_after_unlink", keyctl(KEYCTL_SEARCH, ring, (long)"user", (long)"alpha", 0), -ENOKEY);
	vt_expect_ret("unlink_absent", keyctl(KEYCTL_UNLINK, k, ring, 0, 0), -ENOENT);

	// Cycles.
	long ring2 = add_key("keyring", "ring2", 0, 0, ring);
	vt_expect_ret("link_cycle", keyctl(KEYCTL_LINK, ring, ring2, 0, 0), -EDEADLK);
	vt_expect_ret("link_self", keyctl(KEYCTL_LINK, ring, ring, 0, 0), -EDEADLK);

	// Revoked and expired keys.
	long r = add_key("user", "revokee", "x", 1, ring);
	vt_expect_ret("revoke", keyctl(KEYCTL_REVOKE, r, 0, 0, 0), 0);
	vt_expect_ret("read_revoked", keyctl(KEYCTL_READ, r, (long)buf, sizeof(buf), 0), -EKEYREVOKED);
	long t = add_key("user", "shortlived", "x", 1, ring);
	vt_expect_ret("set_timeout", keyctl(KEYCTL_SET_TIMEOUT, t, 1, 0, 0), 0);
	sleep_s(2);
	vt_expect_ret("read_expired", keyctl(KEYCTL_READ, t, (long)buf, sizeof(buf), 0), -EKEYEXPIRED);
	vt_expect_ret("search_skips_expired", keyctl(KEYCTL_SEARCH, ring, (long)"user", (long)"shortlived", 0),
		      -ENOKEY);

	// With no delay the collector unlinks the dead keys from the keyring.
	vt_write_file("/proc/sys/kernel/keys/gc_delay", "0\n");
	long t2 = add_key("user", "shortlived2", "x", 1, ring);
	keyctl(KEYCTL_SET_TIMEOUT, t2, 1, 0, 0);
	long left = -1;
	for (int i = 0; i < 10 && left != 1; i++) {
		sleep_s(1);
		left = keyctl(KEYCTL_READ, ring, (long)serials, sizeof(serials), 0) / 4;
	}
	vt_result("gc_unlinks_dead", left == 1 && serials[0] == ring2, "%ld links left", left);
	vt_write_file("/proc/sys/kernel/keys/gc_delay", "300\n");

	vt_read_file("/proc/keys", buf, sizeof(buf));
	char want[64];
	char hex[9];
	for (int i = 0; i < 8; i++)
		hex[i] = "0123456789abcdef"[(k >> (28 - 4 * i)) & 15];
	hex[8] = 0;
	strcpy(want, hex);
	strcat(want, " I--Q--");
	static char all[16384];
	vt_read_file("/proc/keys", all, sizeof(all));
	char *line = strstr(all, want);
	vt_result("proc_keys_line", line && strstr(line, " perm 3b3f0000     0     0 user      alpha: 5\n") == line + 21,
		  "%s", line ? line : all);
	keyctl(KEYCTL_UNLINK, k, KEY_SPEC_SESSION_KEYRING, 0, 0);
}

// A new mask, owner and group are what describe shows afterwards.
static void attributes(void)
{
	char buf[64];
	long k = add_key("user", "attrs", "v", 1, KEY_SPEC_SESSION_KEYRING);
	vt_result("add_key_attrs", k > 0, "%ld", k);
	vt_expect_ret("setperm", keyctl(KEYCTL_SETPERM, k, 0x3f010000, 0, 0), 0);
	long n = keyctl(KEYCTL_DESCRIBE, k, (long)buf, sizeof(buf), 0);
	vt_result("setperm_described", n > 0 && !strcmp(buf, "user;0;0;3f010000;attrs"), "%ld %s", n, buf);
	vt_expect_ret("chown", keyctl(KEYCTL_CHOWN, k, 1000, 1001, 0), 0);
	n = keyctl(KEYCTL_DESCRIBE, k, (long)buf, sizeof(buf), 0);
	vt_result("chown_described", n > 0 && !strcmp(buf, "user;1000;1001;3f010000;attrs"), "%ld %s", n, buf);
	// A timeout of 0 takes the expiry away again.
	keyctl(KEYCTL_SET_TIMEOUT, k, 100, 0, 0);
	vt_expect_ret("timeout_zero", keyctl(KEYCTL_SET_TIMEOUT, k, 0, 0, 0), 0);
	vt_expect_ret("timeout_zero_never_expires", keyctl(KEYCTL_READ, k, (long)buf, sizeof(buf), 0), 1);
	keyctl(KEYCTL_UNLINK, k, KEY_SPEC_SESSION_KEYRING, 0, 0);
	long x = add_key("user", "x", "v", 1, KEY_SPEC_SESSION_KEYRING);
	keyctl(KEYCTL_CHOWN, x, 1000, 100, 0);
	n = keyctl(KEYCTL_DESCRIBE, x, (long)buf, sizeof(buf), 0);
	vt_result("describe_default_mask", n == 25 && !strcmp(buf, "user;1000;100;3b3f0000;x"), "%ld %s", n, buf);
	keyctl(KEYCTL_UNLINK, x, KEY_SPEC_SESSION_KEYRING, 0, 0);
}

// An owner change moves the key's charge to the new owner and is judged
// by the new owner's limits; without CAP_SYS_ADMIN only the group changes,
// and only to one of the caller's groups.
static void owner_change(void)
{
	char buf[2048];
	// 4 bytes of description and 1 of payload are charged.
	long k = add_key("user", "chq", "v", 1, KEY_SPEC_SESSION_KEYRING);
	vt_write_file("/proc/sys/kernel/keys/maxbytes", "5\n");
	vt_expect_ret("chown_over_new_owner_bytes", keyctl(KEYCTL_CHOWN, k, 1005, -1, 0), -EDQUOT);
	long n = keyctl(KEYCTL_DESCRIBE, k, (long)buf, sizeof(buf), 0);
	vt_result("chown_refused_unchanged", n > 0 && !strcmp(buf, "user;0;0;3b3f0000;chq"), "%ld %s", n, buf);
	vt_write_file("/proc/sys/kernel/keys/maxbytes", "6\n");
	vt_expect_ret("chown_within_new_owner_bytes", keyctl(KEYCTL_CHOWN, k, 1005, -1, 0), 0);
	vt_write_file("/proc/sys/kernel/keys/maxbytes", "20000\n");
	vt_read_file("/proc/key-users", buf, sizeof(buf));
	char *line = strstr(buf, " 1005: ");
	char *end = line ? strchr(line, '\n') : 0;
	char *want = line ? strstr(line, " 1/1 1/200 5/20000\n") : 0;
	vt_result("chown_moves_charge", want && want < end, "%s", line ? line : buf);

	long child = sys_fork();
	if (!child) {
		int bad = 0;
		become(1005);
		if (keyctl(KEYCTL_CHOWN, k, 0, -1, 0) != -EACCES)
			bad |= 1;
		if (keyctl(KEYCTL_CHOWN, k, -1, 7, 0) != -EACCES)
			bad |= 2;
		if (keyctl(KEYCTL_CHOWN, k, 1005, 1005, 0) != 0)
			bad |= 4;
		if (keyctl(KEYCTL_DESCRIBE, k, (long)buf, sizeof(buf), 0) <= 0 || strcmp(buf, "user;1005;1005;3b3f0000;chq"))
			bad |= 8;
		sys_exit(bad);
	}
	vt_expect_ret("chown_unprivileged", exit_code(child), 0);
	keyctl(KEYCTL_UNLINK, k, KEY_SPEC_SESSION_KEYRING, 0, 0);
}

static void bad_input(void)
{
	static char big[1048577];
	char name32[33], name31[32];
	memset(name32, 'a', 32);
	name32[32] = 0;
	memset(name31, 'a', 31);
	name31[31] = 0;
	// Keys dropped earlier are freed in the background: start from a
	// settled count.
	long before = root_nkeys();
	for (int i = 0; i < 10; i++) {
		sleep_s(1);
		long now = root_nkeys();
		if (now == before)
			break;
		before = now;
	}
	static const struct {
		const char *name, *type;
		long plen;
		long want;
	} adds[] = {
		{"add_internal_type", ".request_key_auth", 1, -EPERM},
		{"add_dead_type", "dead", 1, -EINVAL},
		{"add_unknown_type", "nosuchtype", 1, -ENODEV},
		{"add_payload_too_big", "user", 1048576, -EINVAL},
		{"add_user_empty_payload", "user", 0, -EINVAL},
	};
	for (unsigned i = 0; i < sizeof(adds) / sizeof(adds[0]); i++)
		vt_expect_ret(adds[i].name, add_key(adds[i].type, "d", big, adds[i].plen, KEY_SPEC_SESSION_KEYRING),
			      adds[i].want);
	vt_expect_ret("add_type_31_chars", add_key(name31, "d", "x", 1, KEY_SPEC_SESSION_KEYRING), -ENODEV);
	vt_expect_ret("add_type_32_chars", add_key(name32, "d", "x", 1, KEY_SPEC_SESSION_KEYRING), -EINVAL);
	vt_expect_ret("add_bad_desc_pointer", add_key("user", (const char *)8, "x", 1, KEY_SPEC_SESSION_KEYRING),
		      -EFAULT);
	vt_expect_ret("add_bad_payload_pointer", add_key("user", "d", (const void *)8, 1, KEY_SPEC_SESSION_KEYRING),
		      -EFAULT);
	vt_expect_ret("group_keyring_id", keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_GROUP_KEYRING, 1, 0, 0), -EINVAL);
	vt_expect_ret("key_id_zero", keyctl(KEYCTL_GET_KEYRING_ID, 0, 0, 0, 0), -EINVAL);
	vt_expect_ret("key_id_below_8", keyctl(KEYCTL_GET_KEYRING_ID, -9, 0, 0, 0), -EINVAL);
	vt_expect_ret("key_id_absent", keyctl(KEYCTL_GET_KEYRING_ID, 12345, 0, 0, 0), -ENOKEY);
	vt_expect_ret("keyctl_unknown_op", keyctl(19, 0, 0, 0, 0), -EOPNOTSUPP);

	// A key that is not a keyring, used as one.
	long k = add_key("user", "plain", "x", 1, KEY_SPEC_SESSION_KEYRING);
	long other = add_key("user", "other", "y", 1, KEY_SPEC_SESSION_KEYRING);
	vt_expect_ret("link_into_non_keyring", keyctl(KEYCTL_LINK, other, k, 0, 0), -ENOTDIR);
	vt_expect_ret("add_into_non_keyring", add_key("user", "z", "z", 1, k), -ENOTDIR);
	vt_expect_ret("clear_non_keyring", keyctl(KEYCTL_CLEAR, k, 0, 0, 0), -ENOTDIR);
	vt_expect_ret("search_non_keyring", keyctl(KEYCTL_SEARCH, k, (long)"user", (long)"x", 0), -ENOTDIR);
	vt_expect_ret("unlink_from_non_keyring", keyctl(KEYCTL_UNLINK, other, k, 0, 0), -ENOTDIR);
	vt_expect_ret("setperm_bad_mask", keyctl(KEYCTL_SETPERM, k, 0x40000000, 0, 0), -EINVAL);
	// An update carries at most a page, though a user key holds more.
	vt_expect_ret("update_payload_page", keyctl(KEYCTL_UPDATE, k, (long)big, 4096, 0), 0);
	vt_expect_ret("update_payload_over_page", keyctl(KEYCTL_UPDATE, k, (long)big, 4097, 0), -EINVAL);
	long kept = keyctl(KEYCTL_READ, k, 0, 0, 0);
	vt_result("update_refused_kept_page", kept == 4096, "%ld", kept);
	// A description is at most a page with its NUL.
	static char longdesc[4097];
	memset(longdesc, 'd', 4096);
	vt_expect_ret("add_desc_over_page", add_key("user", longdesc, "x", 1, KEY_SPEC_SESSION_KEYRING), -EINVAL);
	long cur = keyctl(KEYCTL_SET_REQKEY_KEYRING, -1, 0, 0, 0);
	vt_result("reqkey_no_change", cur >= 0 && keyctl(KEYCTL_SET_REQKEY_KEYRING, -1, 0, 0, 0) == cur, "%ld", cur);
	vt_expect_ret("reqkey_group_refused", keyctl(KEYCTL_SET_REQKEY_KEYRING, 6, 0, 0, 0), -EINVAL);
	keyctl(KEYCTL_UNLINK, k, KEY_SPEC_SESSION_KEYRING, 0, 0);
	keyctl(KEYCTL_UNLINK, other, KEY_SPEC_SESSION_KEYRING, 0, 0);
	// The refused calls kept nothing; unlinked keys are freed.
	long after = -1;
	for (int i = 0; i < 10 && after != before; i++) {
		sleep_s(1);
		after = root_nkeys();
	}
	vt_result("bad_input_no_key_leaked", before > 0 && after == before, "before %ld after %ld", before, after);
}

static void other_users(void)
{
	long k = add_key("user", "secret", "root-only", 9, KEY_SPEC_SESSION_KEYRING);
	long child = sys_fork();
	if (!child) {
		int bad = 0;
		char buf[64];
		become(1000);
		// Out of root's session: the key is no longer possessed.
		if (keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) <= 0)
			bad |= 1;
		if (keyctl(KEYCTL_READ, k, (long)buf, sizeof(buf), 0) != -EACCES)
			bad |= 2;
		if (keyctl(KEYCTL_DESCRIBE, k, (long)buf, sizeof(buf), 0) != -EACCES)
			bad |= 4;
		if (keyctl(KEYCTL_LINK, k, KEY_SPEC_SESSION_KEYRING, 0, 0) != -EACCES)
			bad |= 8;
		if (keyctl(KEYCTL_REVOKE, k, 0, 0, 0) != -EACCES)
			bad |= 16;
		if (keyctl(KEYCTL_SETPERM, k, 0x3f3f3f3f, 0, 0) != -EACCES)
			bad |= 32;
		// Its own key is its own; the session keyring of uid 1000 is its.
		long mine = add_key("user", "mine", "m", 1, KEY_SPEC_SESSION_KEYRING);
		if (mine <= 0 || keyctl(KEYCTL_DESCRIBE, mine, (long)buf, sizeof(buf), 0) != 29 ||
		    strcmp(buf, "user;1000;1000;3b3f0000;mine"))
			bad |= 64;
		sys_exit(bad);
	}
	vt_expect_ret("other_user_refused", exit_code(child), 0);

	// A key the child cannot reach but may read through possession.
	long child2 = sys_fork();
	if (!child2) {
		char buf[64];
		// Possessed through the inherited session keyring, read missing
		// from every field of the mask: possession alone lets it read.
		keyctl(KEYCTL_SETPERM, k, 0x3d000000, 0, 0);
		sys_exit(keyctl(KEYCTL_READ, k, (long)buf, sizeof(buf), 0) == 9 ? 0 : 1);
	}
	vt_expect_ret("possessed_key_readable", exit_code(child2), 0);

	// A named keyring is joined only by a caller it grants search to;
	// another user gets a keyring of its own under the same name.
	long joiner = sys_fork();
	if (!joiner) {
		long shared = keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)"joinable", 0, 0, 0);
		long peer = sys_fork();
		if (!peer) {
			long again = keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)"joinable", 0, 0, 0);
			become(1000);
			long other = keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)"joinable", 0, 0, 0);
			sys_exit((again == shared ? 0 : 1) | (other > 0 && other != shared ? 0 : 2));
		}
		sys_exit(shared > 0 ? (int)exit_code(peer) : 4);
	}
	vt_expect_ret("join_named_needs_search", exit_code(joiner), 0);
	keyctl(KEYCTL_UNLINK, k, KEY_SPEC_SESSION_KEYRING, 0, 0);

	// 199 charged keys for an ordinary user, the 200th refused.
	long child3 = sys_fork();
	if (!child3) {
		become(1001);
		keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0);
		long ring = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 1, 0, 0);
		int made = 0;
		char desc[8] = "k000";
		long r = 0;
		for (int i = 0; i < 300; i++) {
			desc[1] = (char)('0' + i / 100);
			desc[2] = (char)('0' + i / 10 % 10);
			desc[3] = (char)('0' + i % 10);
			r = add_key("user", desc, "v", 1, ring);
			if (r < 0)
				break;
			made++;
		}
		char buf[2048];
		vt_read_file("/proc/key-users", buf, sizeof(buf));
		char *line = strstr(buf, " 1001: ");
		sys_exit(r == -EDQUOT && line && strstr(line, " 199/200 ") < strchr(line, '\n') && strstr(line, " 199/200 ")
				 ? 0
				 : 1);
	}
	vt_expect_ret("quota_199_keys", exit_code(child3), 0);

	// A keyring another user names "_uid.1002" is not taken as the user
	// keyring of uid 1002.
	int p[2];
	vt_syscall1(__NR_pipe, p);
	long planter = sys_fork();
	if (!planter) {
		become(1000);
		keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0);
		int planted = (int)add_key("keyring", "_uid.1002", 0, 0, KEY_SPEC_SESSION_KEYRING);
		keyctl(KEYCTL_SETPERM, planted, 0x3f3f3f3f, 0, 0);
		vt_syscall3(__NR_write, p[1], &planted, sizeof(planted));
		for (;;)
			vt_syscall0(__NR_pause);
	}
	int planted = 0;
	vt_syscall3(__NR_read, p[0], &planted, sizeof(planted));
	long victim = sys_fork();
	if (!victim) {
		become(1002);
		long ring = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 1, 0, 0);
		char buf[64] = "";
		keyctl(KEYCTL_DESCRIBE, ring, (long)buf, sizeof(buf), 0);
		sys_exit(ring > 0 && ring != planted && !strncmp(buf, "keyring;1002;", 13) ? 0 : 1);
	}
	long vcode = exit_code(victim);
	vt_syscall2(__NR_kill, planter, 9);
	exit_code(planter);
	vt_result("user_keyring_not_planted", planted > 0 && vcode == 0, "planted %d victim %ld", planted, vcode);

	// keyctl(18) from a child of process 1 is refused.
	long child4 = sys_fork();
	if (!child4) {
		keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0);
		sys_exit(keyctl(KEYCTL_SESSION_TO_PARENT, 0, 0, 0, 0) == -EPERM ? 0 : 1);
	}
	vt_expect_ret("session_to_init_refused", exit_code(child4), 0);

	// A child's new session keyring becomes its parent's once the parent
	// returns to user space.
	int q[2];
	vt_syscall1(__NR_pipe, q);
	long mid = sys_fork();
	if (!mid) {
		long before = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 1, 0, 0);
		long kid = sys_fork();
		if (!kid) {
			long ring = keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0);
			vt_syscall3(__NR_write, q[1], &ring, sizeof(ring));
			sys_exit(ring > 0 && ring != before && keyctl(KEYCTL_SESSION_TO_PARENT, 0, 0, 0, 0) == 0 ? 0 : 1);
		}
		if (exit_code(kid) != 0)
			sys_exit(2);
		long ring = 0;
		vt_syscall3(__NR_read, q[0], &ring, sizeof(ring));
		sys_exit(keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0, 0, 0) == ring ? 0 : 3);
	}
	vt_expect_ret("session_to_parent_taken", exit_code(mid), 0);

	// Nor is a parent of another user given the session keyring.
	long mid2 = sys_fork();
	if (!mid2) {
		long before = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 1, 0, 0);
		long kid = sys_fork();
		if (!kid) {
			become(1000);
			long ring = keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0);
			sys_exit(ring > 0 && keyctl(KEYCTL_SESSION_TO_PARENT, 0, 0, 0, 0) == -EPERM ? 0 : 1);
		}
		if (exit_code(kid) != 0)
			sys_exit(2);
		sys_exit(keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0, 0, 0) == before ? 0 : 3);
	}
	vt_expect_ret("session_to_other_user_refused", exit_code(mid2), 0);
}

// A thread that waits until told to end.
static void *parked(void *arg)
{
	while (!__atomic_load_n((int *)arg, __ATOMIC_SEQ_CST))
		vt_syscall0(__NR_sched_yield);
	return 0;
}

// The keyrings of a process: a thread keyring made only on request, kept
// by the default request-key setting and following the file-system uid; a
// named session shared by two processes of a user and refused to a
// process with two threads; the group field for a member of the key's group.
static void process_keyrings(void)
{
	long child = sys_fork();
	if (!child) {
		int bad = 0;
		char buf[64];
		become(1003);
		if (keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 0, 0, 0) != -ENOKEY ||
		    keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 0, 0, 0) != -ENOKEY)
			bad |= 1;
		long tid = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 1, 0, 0);
		if (tid <= 0 || keyctl(KEYCTL_DESCRIBE, tid, (long)buf, sizeof(buf), 0) <= 0 ||
		    strcmp(buf, "keyring;1003;1003;1f3f0000;_tid"))
			bad |= 2;
		sys_exit(bad);
	}
	vt_expect_ret("thread_keyring_on_request", exit_code(child), 0);

	child = sys_fork();
	if (!child) {
		int bad = 0;
		char buf[64];
		long was = keyctl(KEYCTL_SET_REQKEY_KEYRING, KEY_REQKEY_DEFL_THREAD_KEYRING, 0, 0, 0);
		long tid = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 0, 0, 0);
		if (was < 0 || tid <= 0 ||
		    keyctl(KEYCTL_SET_REQKEY_KEYRING, KEY_REQKEY_DEFL_THREAD_KEYRING, 0, 0, 0) !=
			    KEY_REQKEY_DEFL_THREAD_KEYRING ||
		    keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 0, 0, 0) != tid)
			bad |= 1;
		vt_syscall1(__NR_setfsuid, 1234);
		if (keyctl(KEYCTL_DESCRIBE, tid, (long)buf, sizeof(buf), 0) <= 0 || strncmp(buf, "keyring;1234;0;", 15))
			bad |= 2;
		sys_exit(bad);
	}
	vt_expect_ret("thread_keyring_kept_and_follows_fsuid", exit_code(child), 0);

	// A process keyring already there is kept as the request default.
	child = sys_fork();
	if (!child) {
		long pid_ring = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_PROCESS_KEYRING, 1, 0, 0);
		long was = keyctl(KEYCTL_SET_REQKEY_KEYRING, KEY_REQKEY_DEFL_PROCESS_KEYRING, 0, 0, 0);
		sys_exit(pid_ring > 0 && was >= 0 && keyctl(KEYCTL_SET_REQKEY_KEYRING, -1, 0, 0, 0) == 2 &&
				 keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_PROCESS_KEYRING, 0, 0, 0) == pid_ring
			 ? 0
			 : 1);
	}
	vt_expect_ret("process_keyring_default_kept", exit_code(child), 0);

	int p[2];
	vt_syscall1(__NR_pipe, p);
	long first = sys_fork();
	if (!first) {
		become(1008);
		long ring = keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)"abc", 0, 0, 0);
		vt_syscall3(__NR_write, p[1], &ring, sizeof(ring));
		for (;;)
			vt_syscall0(__NR_pause);
	}
	long ring = 0;
	vt_syscall3(__NR_read, p[0], &ring, sizeof(ring));
	child = sys_fork();
	if (!child) {
		become(1008);
		sys_exit(keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)"abc", 0, 0, 0) == ring ? 0 : 1);
	}
	long code = exit_code(child);
	vt_syscall2(__NR_kill, first, 9);
	exit_code(first);
	vt_result("named_session_shared", ring > 0 && code == 0, "%ld %ld", ring, code);

	child = sys_fork();
	if (!child) {
		int stop = 0;
		pthread_t t;
		if (pthread_create(&t, 0, parked, &stop))
			sys_exit(2);
		long r = keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0);
		__atomic_store_n(&stop, 1, __ATOMIC_SEQ_CST);
		pthread_join(t, 0);
		sys_exit(r == -EMLINK ? 0 : 1);
	}
	vt_expect_ret("join_from_two_threads", exit_code(child), 0);

	// Group 1007 may read, and only read.
	long k = add_key("user", "grp", "g", 1, KEY_SPEC_SESSION_KEYRING);
	keyctl(KEYCTL_CHOWN, k, -1, 1007, 0);
	keyctl(KEYCTL_SETPERM, k, 0x3f3f0200, 0, 0);
	child = sys_fork();
	if (!child) {
		char buf[8];
		vt_syscall2(__NR_setgroups, 0, 0);
		vt_syscall3(__NR_setresgid, 1007, 1007, 1007);
		vt_syscall3(__NR_setresuid, 1006, 1006, 1006);
		keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0);
		sys_exit(keyctl(KEYCTL_READ, k, (long)buf, sizeof(buf), 0) == 1 &&
				 keyctl(KEYCTL_UPDATE, k, (long)"h", 1, 0) == -EACCES
			 ? 0
			 : 1);
	}
	vt_expect_ret("group_field_for_member", exit_code(child), 0);
	keyctl(KEYCTL_UNLINK, k, KEY_SPEC_SESSION_KEYRING, 0, 0);
}

static void requests(void)
{
	char buf[2048];
	vt_expect_ret("request_no_callout", request_key("user", "rk-none", 0, 0), -ENOKEY);
	// The dead type, which keys of a removed type take, matches nothing:
	// no key of it is found or built, and the program is not run (the
	// count of runs below says so).
	vt_expect_ret("request_dead_type", request_key("dead", "rk-dead", "hello", KEY_SPEC_SESSION_KEYRING), -ENOKEY);
	vt_expect_ret("request_dead_type_again", request_key("dead", "rk-dead", "hello", KEY_SPEC_SESSION_KEYRING),
		      -ENOKEY);
	long k = request_key("user", "rk-one", "hello", KEY_SPEC_SESSION_KEYRING);
	vt_result("request_runs_helper", k > 0, "%ld", k);
	long n = keyctl(KEYCTL_READ, k, (long)buf, sizeof(buf), 0);
	vt_result("request_payload", n == 10 && !memcmp(buf, "made:hello", 10), "%ld", n);
	long again = request_key("user", "rk-one", "hello", KEY_SPEC_SESSION_KEYRING);
	vt_read_file("/tmp/request-key.log", buf, sizeof(buf));
	int runs = 0;
	for (char *p = buf; (p = strstr(p, "/sbin/request-key")); p++)
		runs++;
	vt_result("request_existing_no_upcall", again == k && runs == 1, "%ld runs %d", again, runs);
	// argv: create, serial, uid, gid, thread, process, session keyring; HOME and PATH.
	char want[256] = "/sbin/request-key create ";
	char num[16];
	int l = 0;
	for (long v = k; v; v /= 10)
		num[l++] = (char)('0' + v % 10);
	char *w = want + strlen(want);
	while (l)
		*w++ = num[--l];
	*w = 0;
	strcat(want, " 0 0 0 0 ");
	vt_result("request_helper_args",
		  !strncmp(buf, want, strlen(want)) && strstr(buf, " HOME=/ PATH=/sbin:/bin:/usr/sbin:/usr/bin\n"), "%s",
		  buf);
	long f = request_key("user", "rk-fail", "fail", KEY_SPEC_SESSION_KEYRING);
	long f2 = request_key("user", "rk-fail", "fail", KEY_SPEC_SESSION_KEYRING);
	vt_read_file("/tmp/request-key.log", buf, sizeof(buf));
	runs = 0;
	for (char *p = buf; (p = strstr(p, "/sbin/request-key")); p++)
		runs++;
	vt_result("request_negated_fails_fast", f2 == -ENOKEY && runs == 2, "%ld %ld runs %d", f, f2, runs);
	// A negative key in the process keyring answers even though the
	// session keyring, searched after it, knows nothing of the key.
	long pf = request_key("user", "rk-fail-proc", "fail", KEY_SPEC_PROCESS_KEYRING);
	long pf2 = request_key("user", "rk-fail-proc", "fail", KEY_SPEC_PROCESS_KEYRING);
	vt_read_file("/tmp/request-key.log", buf, sizeof(buf));
	int pruns = 0;
	for (char *p = buf; (p = strstr(p, "/sbin/request-key")); p++)
		pruns++;
	vt_result("request_negated_in_process_keyring", pf == -ENOKEY && pf2 == -ENOKEY && pruns == runs + 1,
		  "%ld %ld runs %d", pf, pf2, pruns - runs);
	runs = pruns;
	// Negated for a second: once that is past, a request asks again.
	long b = request_key("user", "rk-brief", "fail-briefly", KEY_SPEC_SESSION_KEYRING);
	sleep_s(2);
	long b2 = request_key("user", "rk-brief", "fail-briefly", KEY_SPEC_SESSION_KEYRING);
	vt_read_file("/tmp/request-key.log", buf, sizeof(buf));
	int brief = 0;
	for (char *p = buf; (p = strstr(p, "/sbin/request-key")); p++)
		brief++;
	vt_result("negated_key_times_out", b == -ENOKEY && b2 == -ENOKEY && brief == runs + 2, "%ld %ld runs %d",
		  b, b2, brief - runs);
	// argv[6] is the requester's process keyring; the key goes there by
	// default.
	long child = sys_fork();
	if (!child) {
		long pk = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_PROCESS_KEYRING, 1, 0, 0);
		long sk = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0, 0, 0);
		long pkey = request_key("user", "rk-proc", "hello", 0);
		vt_read_file("/tmp/request-key.log", buf, sizeof(buf));
		char line[96] = "/sbin/request-key create ";
		long nums[] = {pkey, 0, 0, 0, pk, sk};
		for (unsigned i = 0; i < sizeof(nums) / sizeof(nums[0]); i++) {
			char d[16];
			int l = 0;
			long v = nums[i];
			do
				d[l++] = (char)('0' + v % 10);
			while (v /= 10);
			char *e = line + strlen(line);
			while (l)
				*e++ = d[--l];
			*e++ = ' ';
			*e = 0;
		}
		sys_exit(pk > 0 && pkey > 0 && strstr(buf, line) &&
				 keyctl(KEYCTL_SEARCH, KEY_SPEC_PROCESS_KEYRING, (long)"user", (long)"rk-proc", 0) == pkey
			 ? 0
			 : 1);
	}
	vt_expect_ret("request_helper_sees_process_keyring", exit_code(child), 0);
	// No program: the run's error, then the negative key for a minute.
	vt_syscall2(__NR_rename, "/sbin/request-key", "/sbin/request-key.off");
	long m = request_key("user", "rk-missing", "hello", KEY_SPEC_SESSION_KEYRING);
	long m2 = request_key("user", "rk-missing", "hello", KEY_SPEC_SESSION_KEYRING);
	vt_syscall2(__NR_rename, "/sbin/request-key.off", "/sbin/request-key");
	vt_result("request_without_program", m == -ENOENT && m2 == -ENOKEY, "%ld %ld", m, m2);
	vt_read_file("/tmp/request-key.log", buf, sizeof(buf));
	vt_result("request_helper_steps", !strstr(buf, "helper-exit"), "%s", buf);
	vt_expect_ret("instantiate_without_authority", keyctl(KEYCTL_INSTANTIATE, k, (long)"x", 1, 0), -EPERM);
	vt_expect_ret("assume_authority_zero", keyctl(KEYCTL_ASSUME_AUTHORITY, 0, 0, 0, 0), 0);
}

// The edges of keyrings: a linked key of the same type and name takes the
// old one's slot, a graph too deep to check, the 508-link limit, a keyring
// read into a short buffer, and a description that fills describe's text.
static void keyring_limits(void)
{
	static char buf[8192];
	vt_write_file("/proc/sys/kernel/keys/root_maxkeys", "2000\n");
	vt_write_file("/proc/sys/kernel/keys/root_maxbytes", "1000000\n");
	long ring = add_key("keyring", "limits", 0, 0, KEY_SPEC_SESSION_KEYRING);
	long a = add_key("user", "first", "a", 1, ring);
	long b = add_key("user", "second", "b", 1, ring);
	long other = add_key("keyring", "other", 0, 0, KEY_SPEC_SESSION_KEYRING);
	long a2 = add_key("user", "first", "A", 1, other);
	vt_expect_ret("link_same_name", keyctl(KEYCTL_LINK, a2, ring, 0, 0), 0);
	int serials[4] = {0};
	long n = keyctl(KEYCTL_READ, ring, (long)serials, sizeof(serials), 0);
	vt_result("same_name_replaced_in_slot", n == 8 && a2 != a && serials[0] == a2 && serials[1] == b, "%ld %d %d", n,
		  serials[0], serials[1]);
	serials[0] = serials[1] = 0;
	n = keyctl(KEYCTL_READ, ring, (long)serials, 6, 0);
	vt_result("keyring_read_cut_short", n == 8 && serials[0] == a2 && (serials[1] & 0xffff) == (b & 0xffff) &&
						   ((unsigned)serials[1] >> 16) == 0,
		  "%ld %d %d", n, serials[0], serials[1]);

	// A chain of seven keyrings below the one being linked: too deep.
	long top = add_key("keyring", "chain0", 0, 0, KEY_SPEC_SESSION_KEYRING);
	long prev = top;
	for (int i = 1; i <= 7; i++) {
		char name[8] = "chainN";
		name[5] = (char)('0' + i);
		prev = add_key("keyring", name, 0, 0, prev);
	}
	vt_expect_ret("link_too_deep", keyctl(KEYCTL_LINK, top, other, 0, 0), -ELOOP);

	// 508 links fit in one page of slots; the 509th is refused.
	long full = add_key("keyring", "full", 0, 0, KEY_SPEC_SESSION_KEYRING);
	long added = 0, r = 0;
	for (int i = 0; i < 509; i++) {
		char name[8] = {'k', (char)('0' + i / 100), (char)('0' + i / 10 % 10), (char)('0' + i % 10), 0};
		r = add_key("user", name, "v", 1, full);
		if (r < 0)
			break;
		added++;
	}
	vt_result("keyring_holds_508", added == 508 && r == -ENFILE, "added %ld last %ld", added, r);
	keyctl(KEYCTL_CLEAR, full, 0, 0, 0);

	// A user payload is 1 to 32767 bytes.
	static char payload[32768];
	long big_payload = add_key("user", "big", payload, 32767, KEY_SPEC_SESSION_KEYRING);
	vt_result("user_payload_32767", big_payload > 0 && keyctl(KEYCTL_READ, big_payload, 0, 0, 0) == 32767, "%ld",
		  big_payload);
	vt_expect_ret("user_payload_32768", add_key("user", "big2", payload, 32768, KEY_SPEC_SESSION_KEYRING), -EINVAL);
	keyctl(KEYCTL_UNLINK, big_payload, KEY_SPEC_SESSION_KEYRING, 0, 0);

	// The description text is at most a page less its NUL.
	static char desc[4096];
	memset(desc, 'd', 4095);
	desc[4095] = 0;
	long big = add_key("user", desc, "x", 1, KEY_SPEC_SESSION_KEYRING);
	n = keyctl(KEYCTL_DESCRIBE, big, (long)buf, sizeof(buf), 0);
	vt_result("describe_cut_at_page", big > 0 && n == 4096 && buf[4094] == 'd' && buf[4095] == 0, "%ld %ld", big,
		  n);
	long made[] = {big, ring, other, top, full};
	for (unsigned i = 0; i < sizeof(made) / sizeof(made[0]); i++)
		keyctl(KEYCTL_UNLINK, made[i], KEY_SPEC_SESSION_KEYRING, 0, 0);
	vt_write_file("/proc/sys/kernel/keys/root_maxkeys", "200\n");
	vt_write_file("/proc/sys/kernel/keys/root_maxbytes", "20000\n");
}

// A search passes over a key, and a keyring, that grant no search right.
static void search_rights(void)
{
	long ring = add_key("keyring", "rights", 0, 0, KEY_SPEC_SESSION_KEYRING);
	long hidden = add_key("user", "hidden", "h", 1, ring);
	long inner = add_key("keyring", "inner", 0, 0, ring);
	long deep = add_key("user", "deep", "d", 1, inner);
	long found = keyctl(KEYCTL_SEARCH, ring, (long)"user", (long)"deep", 0);
	vt_result("search_finds_nested", hidden > 0 && deep > 0 && found == deep, "%ld %ld", deep, found);
	vt_expect_ret("search_finds_start_keyring", keyctl(KEYCTL_SEARCH, ring, (long)"keyring", (long)"rights", 0),
		      ring);
	// Every right but search, possessed or owned.
	keyctl(KEYCTL_SETPERM, hidden, 0x37370000, 0, 0);
	keyctl(KEYCTL_SETPERM, inner, 0x37370000, 0, 0);
	vt_expect_ret("search_skips_unsearchable_key", keyctl(KEYCTL_SEARCH, ring, (long)"user", (long)"hidden", 0),
		      -ENOKEY);
	vt_expect_ret("search_skips_unsearchable_keyring", keyctl(KEYCTL_SEARCH, ring, (long)"user", (long)"deep", 0),
		      -ENOKEY);
	keyctl(KEYCTL_UNLINK, ring, KEY_SPEC_SESSION_KEYRING, 0, 0);
}

// Revoking needs write or, failing that, set-attributes; a search links
// into a destination only a key granting link; a mask is set only by the
// owner, whatever the possessor's rights.
static void operation_rights(void)
{
	char buf[16];
	long ring = add_key("keyring", "oprights", 0, 0, KEY_SPEC_SESSION_KEYRING);
	long dest = add_key("keyring", "opdest", 0, 0, KEY_SPEC_SESSION_KEYRING);
	long attr_only = add_key("user", "attr-only", "a", 1, ring);
	long neither = add_key("user", "neither", "n", 1, ring);
	long unlinkable = add_key("user", "unlinkable", "u", 1, ring);
	keyctl(KEYCTL_SETPERM, attr_only, 0x3b3b0000, 0, 0);
	keyctl(KEYCTL_SETPERM, neither, 0x1b1b0000, 0, 0);
	keyctl(KEYCTL_SETPERM, unlinkable, 0x2f2f0000, 0, 0);
	vt_result("revoke_setup", ring > 0 && dest > 0 && attr_only > 0 && neither > 0 && unlinkable > 0, "%ld", ring);
	vt_expect_ret("revoke_with_setattr_only", keyctl(KEYCTL_REVOKE, attr_only, 0, 0, 0), 0);
	vt_expect_ret("revoked_with_setattr_only", keyctl(KEYCTL_READ, attr_only, (long)buf, sizeof(buf), 0),
		      -EKEYREVOKED);
	vt_expect_ret("revoke_without_rights", keyctl(KEYCTL_REVOKE, neither, 0, 0, 0), -EACCES);
	vt_expect_ret("search_found_unlinkable", keyctl(KEYCTL_SEARCH, ring, (long)"user", (long)"unlinkable", 0),
		      unlinkable);
	vt_expect_ret("search_dest_needs_link",
		      keyctl(KEYCTL_SEARCH, ring, (long)"user", (long)"unlinkable", dest), -EACCES);
	vt_expect_ret("search_dest_left_empty", keyctl(KEYCTL_READ, dest, (long)buf, sizeof(buf), 0), 0);

	long k = add_key("user", "others-mask", "m", 1, KEY_SPEC_SESSION_KEYRING);
	long child = sys_fork();
	if (!child) {
		// Still in root's session: the key is possessed, set-attributes included.
		become(1000);
		sys_exit(keyctl(KEYCTL_SETPERM, k, 0x3f3f3f3f, 0, 0) == -EACCES ? 0 : 1);
	}
	vt_expect_ret("setperm_needs_owner", exit_code(child), 0);
	long n = keyctl(KEYCTL_DESCRIBE, k, (long)buf, sizeof(buf), 0);
	vt_result("setperm_refused_unchanged", n > 0 && !memcmp(buf, "user;0;0;3b3f", 13), "%ld", n);
	keyctl(KEYCTL_UNLINK, k, KEY_SPEC_SESSION_KEYRING, 0, 0);
	keyctl(KEYCTL_UNLINK, ring, KEY_SPEC_SESSION_KEYRING, 0, 0);
	keyctl(KEYCTL_UNLINK, dest, KEY_SPEC_SESSION_KEYRING, 0, 0);
}

int main(void)
{
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	keys_basics();
	attributes();
	search_rights();
	operation_rights();
	owner_change();
	keyring_limits();
	bad_input();
	other_users();
	process_keyrings();
	requests();
	vt_end();
}
