#pragma once
// The asynchronous I/O calls' user layouts: the request block, the
// completion event and the header of the completion ring mapped into the
// process. Shared by the kernel and its test programs.
#include <stdint.h>

#ifndef __cplusplus
#define aio_abi_assert _Static_assert
#else
#define aio_abi_assert static_assert
#endif

#define IOCB_CMD_PREAD 0
#define IOCB_CMD_PWRITE 1
#define IOCB_CMD_FSYNC 2
#define IOCB_CMD_FDSYNC 3
#define IOCB_CMD_PREADV 7
#define IOCB_CMD_PWRITEV 8

// aio_flags: signal the eventfd aio_resfd on completion.
#define IOCB_FLAG_RESFD (1 << 0)

#define AIO_RING_MAGIC 0xa10a10a1
#define AIO_RING_COMPAT_FEATURES 1
#define AIO_RING_INCOMPAT_FEATURES 0

struct io_event {
	uint64_t data;	/* the submitter's aio_data */
	uint64_t obj;	/* the user address of the iocb */
	int64_t res;
	int64_t res2;
};

struct iocb {
	uint64_t aio_data;
	uint32_t aio_key;	/* written by the kernel */
	uint32_t aio_reserved1;
	uint16_t aio_lio_opcode;
	int16_t aio_reqprio;
	uint32_t aio_fildes;
	uint64_t aio_buf;
	uint64_t aio_nbytes;
	int64_t aio_offset;
	uint64_t aio_reserved2;
	uint32_t aio_flags;
	uint32_t aio_resfd;
};

struct aio_ring {
	uint32_t id;	/* low 32 bits of the context identifier */
	uint32_t nr;	/* event slots */
	uint32_t head;	/* advanced by consumers */
	uint32_t tail;	/* advanced by the kernel */
	uint32_t magic;
	uint32_t compat_features;
	uint32_t incompat_features;
	uint32_t header_length;
	struct io_event io_events[];
};

aio_abi_assert(sizeof(struct io_event) == 32, "io_event layout");
aio_abi_assert(sizeof(struct iocb) == 64, "iocb layout");
aio_abi_assert(__builtin_offsetof(struct iocb, aio_lio_opcode) == 16, "iocb layout");
aio_abi_assert(__builtin_offsetof(struct iocb, aio_fildes) == 20, "iocb layout");
aio_abi_assert(__builtin_offsetof(struct iocb, aio_offset) == 40, "iocb layout");
aio_abi_assert(__builtin_offsetof(struct iocb, aio_resfd) == 60, "iocb layout");
aio_abi_assert(sizeof(struct aio_ring) == 32, "aio_ring header layout");
