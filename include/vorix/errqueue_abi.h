#pragma once
// The extended error of a socket's error queue as a program reads it in
// the IP_RECVERR control message. Plain C: shared with the guest test
// programs.
#ifndef __cplusplus
#define static_assert _Static_assert
#endif

struct sock_extended_err {
	unsigned int ee_errno;
	unsigned char ee_origin;
	unsigned char ee_type;
	unsigned char ee_code;
	unsigned char ee_pad;
	unsigned int ee_info;
	unsigned int ee_data;
};
static_assert(sizeof(struct sock_extended_err) == 16, "sock_extended_err");

#define SO_EE_ORIGIN_NONE 0
#define SO_EE_ORIGIN_LOCAL 1
#define SO_EE_ORIGIN_ICMP 2
#define SO_EE_ORIGIN_ICMP6 3
#define SO_EE_ORIGIN_TIMESTAMPING 4
