#pragma once
// What the exec tests share: writing a file to run, and running a program
// in a child that brings a failed exec's errno back through a pipe.
#include <sys/wait.h>
#include <unistd.h>

#include "vt.h"

extern char **environ;

// The personality query: the child keeps the one it has.
#define EXEC_KEEP_PERSONALITY 0xffffffffUL

// Writes len bytes to path, created or emptied first, mode 0755: what the
// write returned, or a negative errno from open.
static inline long put_program(const char *path, const void *data, unsigned long len)
{
	long fd = vt_syscall3(__NR_open, path, 01 | 0100 | 01000, 0755);	/* O_WRONLY | O_CREAT | O_TRUNC */
	if (fd < 0)
		return fd;
	long r = vt_syscall3(__NR_write, fd, data, len);
	vt_syscall1(__NR_close, fd);
	return r;
}

// Runs path with argv and envp in a child that calls prepare(arg) first
// (when given): the child's exit status, 1000 + the signal that ended it,
// or the negative errno of its failed exec. The child makes raw calls only
// after prepare, which may take the C library's thread pointer away.
static inline int run_exec_in_child(const char *path, char **argv, char **envp, void (*prepare)(unsigned long),
				    unsigned long arg)
{
	int pipefd[2];
	pipe(pipefd);
	pid_t pid = fork();
	if (!pid) {
		if (prepare)
			prepare(arg);
		long r = vt_syscall3(__NR_execve, path, argv, envp);
		vt_syscall3(__NR_write, pipefd[1], &r, sizeof(r));
		vt_syscall1(__NR_exit, 0);
	}
	close(pipefd[1]);
	long r = 0;
	int got = read(pipefd[0], &r, sizeof(r));
	close(pipefd[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	if (got == sizeof(r))
		return (int)r;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

static inline int run_in_prepared_child(const char *path, char **argv, void (*prepare)(unsigned long),
					unsigned long arg)
{
	return run_exec_in_child(path, argv, environ, prepare, arg);
}

static inline void take_personality(unsigned long persona) { vt_syscall1(__NR_personality, persona); }

// As above, the child taking the personality first.
static inline int run_in_child(const char *path, char **argv, unsigned long persona)
{
	return run_in_prepared_child(path, argv, take_personality, persona);
}
