// "/sbin/request-key" for the key tests: records its arguments (and a
// step that failed) in /tmp/request-key.log, takes the authority for the key, and instantiates
// it with "made:<callout>" in the requester's destination keyring, or
// negates it for 60 seconds when the callout text is "fail".
#include <string.h>

#include "vorix/errno.h"
#include "vorix/keyctl.h"
#include "vt.h"

#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)

static long atol_(const char *s)
{
	long v = 0, neg = *s == '-';
	for (s += neg; *s >= '0' && *s <= '9'; s++)
		v = v * 10 + (*s - '0');
	return neg ? -v : v;
}

static int construct(int argc, char **argv);

int main(int argc, char **argv, char **envp)
{
	long fd = vt_syscall3(__NR_open, "/tmp/request-key.log", 01 | 0100 | 02000, 0644);
	for (int i = 0; i < argc; i++) {
		vt_syscall3(__NR_write, fd, argv[i], strlen(argv[i]));
		vt_syscall3(__NR_write, fd, i + 1 < argc ? " " : "", i + 1 < argc ? 1 : 0);
	}
	for (int i = 0; envp[i]; i++) {
		vt_syscall3(__NR_write, fd, " ", 1);
		vt_syscall3(__NR_write, fd, envp[i], strlen(envp[i]));
	}
	vt_syscall3(__NR_write, fd, "\n", 1);
	int code = construct(argc, argv);
	// A step that went wrong is told in the log: the kernel ignores the status.
	if (code) {
		char line[16] = "helper-exit 0\n";
		line[12] = (char)('0' + code);
		vt_syscall3(__NR_write, fd, line, 14);
	}
	vt_syscall1(__NR_close, fd);
	return code;
}

static int construct(int argc, char **argv)
{
	if (argc < 8)
		return 2;

	long id = atol_(argv[2]);
	if (vt_syscall2(__NR_keyctl, KEYCTL_ASSUME_AUTHORITY, id) < 0)
		return 3;
	char callout[256] = "made:";
	long n = vt_syscall4(__NR_keyctl, KEYCTL_READ, KEY_SPEC_REQKEY_AUTH_KEY, callout + 5, sizeof(callout) - 6);
	if (n < 0)
		return 4;
	callout[5 + n] = 0;
	if (!strcmp(callout + 5, "fail"))
		return vt_syscall4(__NR_keyctl, KEYCTL_NEGATE, id, 60, KEY_SPEC_REQUESTOR_KEYRING) ? 5 : 0;
	if (!strcmp(callout + 5, "fail-briefly"))
		return vt_syscall4(__NR_keyctl, KEYCTL_NEGATE, id, 1, KEY_SPEC_REQUESTOR_KEYRING) ? 5 : 0;
	// A second instantiation is refused: the authority went with the first.
	long r = vt_syscall5(__NR_keyctl, KEYCTL_INSTANTIATE, id, callout, strlen(callout), KEY_SPEC_REQUESTOR_KEYRING);
	if (r)
		return 6;
	if (vt_syscall5(__NR_keyctl, KEYCTL_INSTANTIATE, id, callout, strlen(callout), 0) != -EPERM)
		return 7;
	// The revoked authorisation key is passed over: none is found.
	if (vt_syscall2(__NR_keyctl, KEYCTL_ASSUME_AUTHORITY, id) != -EAGAIN)
		return 8;
	return 0;
}
