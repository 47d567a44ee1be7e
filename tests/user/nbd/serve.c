// A network block device server for Debian's nbd-client: the fixed
// newstyle handshake (export-name and go options, the rest refused), then
// reads and writes on a device or file until the client disconnects;
// connections one after another, for ever.
//
//     nbd-serve PORT PATH
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include "vorix/blk_abi.h"
#include "vorix/in_abi.h"
#include "vorix/socket_abi.h"
#include "wire.h"
#include "vorix/nbd_abi.h"

// The C library's calls; their numbers and records come from the
// system's own headers above.
int socket(int domain, int type, int protocol);
int socketpair(int domain, int type, int protocol, int sv[2]);
int bind(int fd, const struct sockaddr *a, unsigned len);
int listen(int fd, int backlog);
int accept(int fd, struct sockaddr *a, unsigned *len);
int connect(int fd, const struct sockaddr *a, unsigned len);
int getsockname(int fd, struct sockaddr *a, unsigned *len);
int ioctl(int fd, int req, ...);

#define NBDMAGIC 0x4e42444d41474943ULL
#define IHAVEOPT 0x49484156454f5054ULL
#define REPLY_MAGIC 0x3e889045565a9ULL
#define FLAG_FIXED_NEWSTYLE 1
#define FLAG_NO_ZEROES 2
#define OPT_EXPORT_NAME 1
#define OPT_INFO 6
#define OPT_GO 7
#define REP_ACK 1
#define REP_INFO 3
#define REP_ERR_UNSUP 0x80000001u
#define INFO_EXPORT 0
#define TX_HAS_FLAGS 1

// Like put32 and put16 below, it swaps its own copy to big-endian before sending. Nonzero means
// the stream failed, so calls chained with || stop at the first failure.
static int put64(int s, unsigned long long v) { v = be64(v); return full(s, &v, 8, 1); }
static unsigned htonl(unsigned v) { return __builtin_bswap32(v); }
static unsigned ntohl(unsigned v) { return __builtin_bswap32(v); }
static unsigned short htons(unsigned short v) { return __builtin_bswap16(v); }

static int put32(int s, unsigned v) { v = htonl(v); return full(s, &v, 4, 1); }
static int put16(int s, unsigned short v) { v = htons(v); return full(s, &v, 2, 1); }

// Sends only the 20-byte reply header (8 + 4 + 4 + 4); the caller must follow it with exactly len
// bytes of payload.
static int opt_reply(int s, unsigned opt, unsigned type, unsigned len)
{
	return put64(s, REPLY_MAGIC) || put32(s, opt) || put32(s, type) || put32(s, len);
}

// The handshake; 0 once the client moves to transmission.
static int handshake(int s, unsigned long long size)
{
	unsigned cflags;
	if (put64(s, NBDMAGIC) || put64(s, IHAVEOPT) || put16(s, FLAG_FIXED_NEWSTYLE | FLAG_NO_ZEROES) ||
	    full(s, &cflags, 4, 0))
		return -1;
	// The 124 bytes of padding after an export-name reply are left out only when the client sets
	// this flag as well.
	int zeroes = !(ntohl(cflags) & FLAG_NO_ZEROES);
	for (;;) {
		struct __attribute__((packed)) {
			unsigned long long magic;
			unsigned opt, len;
		} h;
		char data[4096];
		if (full(s, &h, sizeof(h), 0) || be64(h.magic) != IHAVEOPT)
			return -1;
		unsigned opt = ntohl(h.opt), len = ntohl(h.len);
		// The length is checked before the read so the data fits. Refused options are read too,
		// which leaves the stream at the next header. The data is not looked at, so any export
		// name gets the one device.
		if (len > sizeof(data) || full(s, data, len, 0))
			return -1;
		// Export-name has no reply header or acknowledgement: size, flags and padding go out bare,
		// and transmission starts at once.
		if (opt == OPT_EXPORT_NAME) {
			static const char pad[124];
			if (put64(s, size) || put16(s, TX_HAS_FLAGS) || (zeroes && full(s, (void *)pad, 124, 1)))
				return -1;
			return 0;
		}
		if (opt == OPT_GO || opt == OPT_INFO) {
			// The 12 bytes are the information type (2), the size (8) and the flags (2).
			if (opt_reply(s, opt, REP_INFO, 12) || put16(s, INFO_EXPORT) || put64(s, size) ||
			    put16(s, TX_HAS_FLAGS) || opt_reply(s, opt, REP_ACK, 0))
				return -1;
			if (opt == OPT_GO)
				return 0;
			continue;
		}
		if (opt_reply(s, opt, REP_ERR_UNSUP, 0))
			return -1;
	}
}

static void transmit(int s, int dev, unsigned long long size)
{
	// Static, as 1 MiB is much for a stack; one connection at a time uses it.
	static char buf[1 << 20];
	for (;;) {
		struct nbd_request rq;
		if (full(s, &rq, sizeof(rq), 0) || ntohl(rq.magic) != NBD_REQUEST_MAGIC)
			return;
		// The upper 16 bits hold the command flags, which are ignored.
		unsigned type = ntohl(rq.type) & 0xffff, len = ntohl(rq.len);
		unsigned long long from = be64(rq.from);
		if (type == NBD_CMD_DISC)
			return;
		// Hanging up, since a larger write's payload would stay in the stream and be taken for
		// requests.
		if (len > sizeof(buf))
			return;
		unsigned err = 0;
		if (type == NBD_CMD_WRITE) {
			// The payload is read before the range check, so a refused write still leaves the next
			// request first in the stream.
			if (full(s, buf, len, 0))
				return;
			if (from + len > size || pwrite(dev, buf, len, (off_t)from) != (ssize_t)len)
				err = EIO;
		} else if (type == NBD_CMD_READ) {
			if (from + len > size || pread(dev, buf, len, (off_t)from) != (ssize_t)len)
				err = EIO;
		} else {
			err = EINVAL;
		}
		struct nbd_reply rp = {htonl(NBD_REPLY_MAGIC), htonl(err), {0}};
		// The handle goes back byte for byte; the client matches replies to requests by it.
		memcpy(rp.handle, rq.handle, 8);
		if (full(s, &rp, sizeof(rp), 1))
			return;
		// Data follows a successful read reply only; an error reply stands alone.
		if (type == NBD_CMD_READ && !err && full(s, buf, len, 1))
			return;
	}
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: nbd-serve PORT PATH\n");
		return 2;
	}
	int dev = open(argv[2], O_RDWR);
	unsigned long long size = 0;
	if (dev < 0 || ioctl(dev, BLKGETSIZE64, &size)) {
		perror(argv[2]);
		return 1;
	}
	int l = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = {0};
	a.sin_family = AF_INET;
	a.sin_port = htons((unsigned short)atoi(argv[1]));
	if (l < 0 || bind(l, (struct sockaddr *)&a, sizeof(a)) || listen(l, 4)) {
		perror("listen");
		return 1;
	}
	for (;;) {
		int s = accept(l, NULL, NULL);
		if (s < 0)
			continue;
		if (handshake(s, size) == 0)
			transmit(s, dev, size);
		// Reached after a failed handshake too; writes are flushed before the next client is
		// accepted.
		fsync(dev);
		close(s);
	}
}
