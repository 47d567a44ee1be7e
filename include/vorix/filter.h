/*
 * Describes a filter as a counted array of 8-byte instructions: sock_fprog points at sock_filter
 * entries, whose code combines a class in the low three bits with size, mode, operation and
 * operand bits.
 */
#pragma once
// Classic packet-filter programs as user programs pass them to
// SO_ATTACH_FILTER. Plain C: shared with the guest test programs.
#include "vorix/socket_abi.h"

struct sock_filter {
	unsigned short code;
	// Jump offsets count from the next instruction, so 0 falls through and a conditional jump
	// skips at most 255.
	unsigned char jt;
	unsigned char jf;
	unsigned int k;
};

struct sock_fprog {
	unsigned short len;
	struct sock_filter *filter;
};

static_assert(sizeof(struct sock_filter) == 8, "sock_filter layout");
static_assert(sizeof(struct sock_fprog) == 16, "sock_fprog layout");

#define BPF_MAXINSNS 4096
#define BPF_MEMWORDS 16

/* Instruction classes and fields. */
#define BPF_CLASS(code) ((code) & 0x07)
#define BPF_LD 0x00
#define BPF_LDX 0x01
#define BPF_ST 0x02
#define BPF_STX 0x03
#define BPF_ALU 0x04
#define BPF_JMP 0x05
#define BPF_RET 0x06
#define BPF_MISC 0x07
// Bit values repeat between fields, so the class decides their meaning: 0x08 is BPF_H in a load
// but BPF_X in arithmetic. BPF_LD | BPF_H | BPF_ABS gives 0x28.
#define BPF_W 0x00
#define BPF_H 0x08
#define BPF_B 0x10
#define BPF_IMM 0x00
#define BPF_ABS 0x20
#define BPF_IND 0x40
#define BPF_MEM 0x60
#define BPF_LEN 0x80
#define BPF_MSH 0xa0
#define BPF_ADD 0x00
#define BPF_SUB 0x10
#define BPF_MUL 0x20
#define BPF_DIV 0x30
#define BPF_OR 0x40
#define BPF_AND 0x50
#define BPF_LSH 0x60
#define BPF_RSH 0x70
#define BPF_NEG 0x80
#define BPF_JA 0x00
#define BPF_JEQ 0x10
#define BPF_JGT 0x20
#define BPF_JGE 0x30
#define BPF_JSET 0x40
#define BPF_K 0x00
#define BPF_X 0x08
#define BPF_A 0x10
#define BPF_TAX 0x00
#define BPF_TXA 0x80

/* Ancillary loads: negative offsets of absolute and indirect loads. */
#define SKF_AD_OFF (-0x1000)
// Added to SKF_AD_OFF; in the unsigned k, SKF_AD_PKTTYPE becomes 0xfffff004.
#define SKF_AD_PROTOCOL 0
#define SKF_AD_PKTTYPE 4
#define SKF_AD_IFINDEX 8
#define SKF_AD_NLATTR 12
#define SKF_AD_NLATTR_NEST 16
#define SKF_NET_OFF (-0x100000)
#define SKF_LL_OFF (-0x200000)

#define BPF_STMT(code, k) {(unsigned short)(code), 0, 0, (k)}
#define BPF_JUMP(code, k, jt, jf) {(unsigned short)(code), (jt), (jf), (k)}
