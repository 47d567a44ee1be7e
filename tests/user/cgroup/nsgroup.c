// The "ns" hierarchy follows namespace creation: a child cloned with new
// namespaces and a task that unshares its namespaces each land in a new
// group named by their pid under the group they were in; a task cannot
// be moved out of its own subtree; without the hierarchy mounted nothing
// changes.
#include <stdlib.h>
#include <string.h>

#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/signal_abi.h"
#include "vorix/socket_abi.h"
#include "vt.h"

#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)

// The clone flag of a new host-name namespace (not in a user-shared header).
#define NEW_UTS_NAMESPACE 0x04000000

static char buf[512];
static long read_file(const char *path) { return vt_read_file(path, buf, sizeof(buf)); }

static void num(long v, char *out)
{
	char tmp[24];
	int n = 0;
	do
		tmp[n++] = (char)('0' + v % 10);
	while ((v /= 10));
	while (n)
		*out++ = tmp[--n];
	*out = 0;
}

// The task's group in the ns hierarchy from /proc/<pid>/cgroup.
static const char *ns_group(const char *pid)
{
	static char path[64], group[128];
	strcpy(path, "/proc/");
	strcat(path, pid);
	strcat(path, "/cgroup");
	group[0] = 0;
	if (read_file(path) <= 0)
		return group;
	char *p = strstr(buf, ":ns:");
	if (p) {
		char *end = strchr(p, '\n');
		if (end)
			*end = 0;
		strncpy(group, p + 4, sizeof(group) - 1);
	}
	return group;
}

// A child with a new host-name namespace; it waits on the pipe so that
// its group can be looked at, then exits.
static long clone_child(int hold[2])
{
	long pid = vt_syscall5(__NR_clone, NEW_UTS_NAMESPACE | SIGCHLD, 0, 0, 0, 0);
	if (pid == 0) {
		char c;
		vt_syscall3(__NR_read, hold[0], &c, 1);
		vt_syscall1(__NR_exit, 0);
	}
	return pid;
}

static void release(int hold[2], long pid)
{
	char c = 1;
	vt_syscall3(__NR_write, hold[1], &c, 1);
	vt_syscall4(__NR_wait4, pid, 0, 0, 0);
}

int main(void)
{
	vt_syscall5(__NR_mount, "proc", "/proc", "proc", 0, 0);
	vt_syscall2(__NR_mkdir, "/ns", 0755);
	int hold[2];
	vt_syscall1(__NR_pipe, hold);

	// Not mounted: a clone with new namespaces works and makes no group.
	long pid = clone_child(hold);
	vt_result("clone with new namespaces without the hierarchy", pid > 0, "clone %ld", pid);
	if (pid > 0)
		release(hold, pid);

	vt_expect_ret("mount ns", vt_syscall5(__NR_mount, "none", "/ns", "cgroup", 0, "ns"), 0);
	char self[24], name[24], path[96];
	num(vt_syscall0(__NR_getpid), self);
	vt_result("starts at the top", !strcmp(ns_group(self), "/"), "'%s'", ns_group(self));

	pid = clone_child(hold);
	num(pid, name);
	strcpy(path, "/");
	strcat(path, name);
	vt_result("a cloned child with new namespaces gets its own group", pid > 0 && !strcmp(ns_group(name), path),
		  "child %ld in '%s'", pid, ns_group(name));
	vt_result("the parent stays", !strcmp(ns_group(self), "/"), "'%s'", ns_group(self));
	// Moving it back up leaves its subtree.
	vt_expect_ret("a task cannot leave its subtree", vt_write_file("/ns/tasks", name), -EPERM);
	release(hold, pid);
	strcpy(path, "/ns/");
	strcat(path, name);
	vt_expect_ret("its empty group is removed", vt_syscall1(__NR_rmdir, path), 0);

	vt_expect_ret("unshare", vt_syscall1(__NR_unshare, NEW_UTS_NAMESPACE), 0);
	strcpy(path, "/");
	strcat(path, self);
	vt_result("unsharing moves the caller to a group of its pid", !strcmp(ns_group(self), path), "'%s'",
		  ns_group(self));

	// Below that group: the next child's group nests in it.
	pid = clone_child(hold);
	num(pid, name);
	strcat(path, "/");
	strcat(path, name);
	vt_result("the next child's group is nested", pid > 0 && !strcmp(ns_group(name), path), "want '%s', in '%s'",
		  path, ns_group(name));
	release(hold, pid);

	vt_expect_ret("unshare again", vt_syscall1(__NR_unshare, NEW_UTS_NAMESPACE), 0);
	strcpy(path, "/");
	strcat(path, self);
	strcat(path, "/");
	strcat(path, self);
	vt_result("a second unshare goes one level down", !strcmp(ns_group(self), path), "want '%s', in '%s'", path,
		  ns_group(self));

	// Moving the task to another VRF gives it a new namespace set, and with
	// it a new group, as unshare does.
	long sock = vt_syscall3(__NR_socket, AF_UNIX, SOCK_DGRAM, 0);
	int vrf = 4;
	vt_expect_ret("task VRF switch", vt_syscall5(__NR_setsockopt, sock, SOL_SOCKET, SO_TASK_VRF, &vrf, 4), 0);
	strcat(path, "/");
	strcat(path, self);
	vt_result("a task VRF switch goes one level down", !strcmp(ns_group(self), path), "want '%s', in '%s'", path,
		  ns_group(self));
	vrf = 0;
	vt_expect_ret("task VRF back", vt_syscall5(__NR_setsockopt, sock, SOL_SOCKET, SO_TASK_VRF, &vrf, 4), 0);
	vt_syscall1(__NR_close, sock);
	vt_end();
}
