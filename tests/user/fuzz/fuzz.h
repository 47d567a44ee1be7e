#pragma once
// What the fuzzer's tables share (tests/user/fuzz): argument kinds and
// the call record. A table's file includes the call numbers it names,
// asm/unistd_64.h or asm/unistd_32.h, never both.

enum kind {
	K_NONE, K_ANY, K_FD, K_PTR, K_LEN, K_PATH, K_ADDR, K_SIZE, K_PID, K_SIG, K_FLAGS, K_SMALL,
	K_MODE, K_UADDR, K_FOP, K_FVAL, K_FTIME, K_LDTFUNC, K_LDTDESC, K_PRIO_WHICH, K_ARCH_CODE, K_CLONE,
};
enum special { S_NONE, S_FORK, S_INT80 };

struct call {
	unsigned short nr;
	unsigned char special;
	const char *name;
	unsigned char k[6];
};

#define C(n, ...) {__NR_##n, S_NONE, #n, {__VA_ARGS__}}
#define F(n, ...) {__NR_##n, S_FORK, #n, {__VA_ARGS__}}
// A call of the 32-bit table, made through int $0x80.
#define C32(n, ...) {__NR_##n, S_INT80, #n "/32", {__VA_ARGS__}}

// The 32-bit table (syscalls32.c): all of it, and its futex and LDT calls.
extern const struct call calls32[];
extern const unsigned long ncalls32;
extern const struct call futex32_call, ldt32_call;
