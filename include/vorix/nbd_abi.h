#pragma once
// The network block device's ioctls and wire records, as the client
// program and the server see them. Plain C: shared with the guest test
// programs. Every integer on the wire is big-endian.

#define NBD_SET_SOCK 0xAB00
#define NBD_SET_BLKSIZE 0xAB01
#define NBD_SET_SIZE 0xAB02
#define NBD_DO_IT 0xAB03
#define NBD_CLEAR_SOCK 0xAB04
#define NBD_CLEAR_QUE 0xAB05
#define NBD_PRINT_DEBUG 0xAB06
#define NBD_SET_SIZE_BLOCKS 0xAB07
#define NBD_DISCONNECT 0xAB08
#define NBD_SET_TIMEOUT 0xAB09

#define NBD_REQUEST_MAGIC 0x25609513
#define NBD_REPLY_MAGIC 0x67446698

enum { NBD_CMD_READ = 0, NBD_CMD_WRITE = 1, NBD_CMD_DISC = 2 };

struct __attribute__((packed)) nbd_request {
	unsigned int magic;
	unsigned int type;
	char handle[8];
	unsigned long long from;
	unsigned int len;
};

struct __attribute__((packed)) nbd_reply {
	unsigned int magic;
	unsigned int error;
	char handle[8];
};
