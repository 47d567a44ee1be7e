#pragma once
// The performance-event interface as user programs see it: the attribute
// record, the read and sample formats, the ioctls and the mapped control
// page with its record headers. Plain C: shared with the guest programs.
#include <stdint.h>

#ifndef __cplusplus
#define perf_abi_assert _Static_assert
#else
#define perf_abi_assert static_assert
#endif

enum perf_type_id {
	PERF_TYPE_HARDWARE = 0,
	PERF_TYPE_SOFTWARE = 1,
	PERF_TYPE_TRACEPOINT = 2,
	PERF_TYPE_HW_CACHE = 3,
	PERF_TYPE_RAW = 4,
	PERF_TYPE_MAX,
};

enum perf_hw_id {
	PERF_COUNT_HW_CPU_CYCLES = 0,
	PERF_COUNT_HW_INSTRUCTIONS = 1,
	PERF_COUNT_HW_CACHE_REFERENCES = 2,
	PERF_COUNT_HW_CACHE_MISSES = 3,
	PERF_COUNT_HW_BRANCH_INSTRUCTIONS = 4,
	PERF_COUNT_HW_BRANCH_MISSES = 5,
	PERF_COUNT_HW_BUS_CYCLES = 6,
	PERF_COUNT_HW_MAX,
};

enum perf_hw_cache_id {
	PERF_COUNT_HW_CACHE_L1D = 0,
	PERF_COUNT_HW_CACHE_L1I = 1,
	PERF_COUNT_HW_CACHE_LL = 2,
	PERF_COUNT_HW_CACHE_DTLB = 3,
	PERF_COUNT_HW_CACHE_ITLB = 4,
	PERF_COUNT_HW_CACHE_BPU = 5,
	PERF_COUNT_HW_CACHE_MAX,
};

enum perf_hw_cache_op_id {
	PERF_COUNT_HW_CACHE_OP_READ = 0,
	PERF_COUNT_HW_CACHE_OP_WRITE = 1,
	PERF_COUNT_HW_CACHE_OP_PREFETCH = 2,
	PERF_COUNT_HW_CACHE_OP_MAX,
};

enum perf_hw_cache_op_result_id {
	PERF_COUNT_HW_CACHE_RESULT_ACCESS = 0,
	PERF_COUNT_HW_CACHE_RESULT_MISS = 1,
	PERF_COUNT_HW_CACHE_RESULT_MAX,
};

enum perf_sw_ids {
	PERF_COUNT_SW_CPU_CLOCK = 0,
	PERF_COUNT_SW_TASK_CLOCK = 1,
	PERF_COUNT_SW_PAGE_FAULTS = 2,
	PERF_COUNT_SW_CONTEXT_SWITCHES = 3,
	PERF_COUNT_SW_CPU_MIGRATIONS = 4,
	PERF_COUNT_SW_PAGE_FAULTS_MIN = 5,
	PERF_COUNT_SW_PAGE_FAULTS_MAJ = 6,
	PERF_COUNT_SW_ALIGNMENT_FAULTS = 7,
	PERF_COUNT_SW_EMULATION_FAULTS = 8,
	PERF_COUNT_SW_MAX,
};

enum perf_event_sample_format {
	PERF_SAMPLE_IP = 1U << 0,
	PERF_SAMPLE_TID = 1U << 1,
	PERF_SAMPLE_TIME = 1U << 2,
	PERF_SAMPLE_ADDR = 1U << 3,
	PERF_SAMPLE_READ = 1U << 4,
	PERF_SAMPLE_CALLCHAIN = 1U << 5,
	PERF_SAMPLE_ID = 1U << 6,
	PERF_SAMPLE_CPU = 1U << 7,
	PERF_SAMPLE_PERIOD = 1U << 8,
	PERF_SAMPLE_STREAM_ID = 1U << 9,
	PERF_SAMPLE_RAW = 1U << 10,
	PERF_SAMPLE_MAX = 1U << 11,
};

enum perf_event_read_format {
	PERF_FORMAT_TOTAL_TIME_ENABLED = 1U << 0,
	PERF_FORMAT_TOTAL_TIME_RUNNING = 1U << 1,
	PERF_FORMAT_ID = 1U << 2,
	PERF_FORMAT_GROUP = 1U << 3,
	PERF_FORMAT_MAX = 1U << 4,
};

// The flag bits of the record's word at offset 40.
#define PERF_ATTR_DISABLED (1ULL << 0)
#define PERF_ATTR_INHERIT (1ULL << 1)
#define PERF_ATTR_PINNED (1ULL << 2)
#define PERF_ATTR_EXCLUSIVE (1ULL << 3)
#define PERF_ATTR_EXCLUDE_USER (1ULL << 4)
#define PERF_ATTR_EXCLUDE_KERNEL (1ULL << 5)
#define PERF_ATTR_EXCLUDE_HV (1ULL << 6)
#define PERF_ATTR_EXCLUDE_IDLE (1ULL << 7)
#define PERF_ATTR_MMAP (1ULL << 8)
#define PERF_ATTR_COMM (1ULL << 9)
#define PERF_ATTR_FREQ (1ULL << 10)
#define PERF_ATTR_INHERIT_STAT (1ULL << 11)
#define PERF_ATTR_ENABLE_ON_EXEC (1ULL << 12)
#define PERF_ATTR_TASK (1ULL << 13)
#define PERF_ATTR_WATERMARK (1ULL << 14)
#define PERF_ATTR_PRECISE (1ULL << 15)
#define PERF_ATTR_FLAGS_MASK ((1ULL << 16) - 1)

#define PERF_ATTR_SIZE_VER0 64
#define PERF_ATTR_SIZE 72

struct perf_event_attr {
	uint32_t type;
	uint32_t size;
	uint64_t config;
	uint64_t sample_period;	/* or sample_freq with PERF_ATTR_FREQ */
	uint64_t sample_type;
	uint64_t read_format;
	uint64_t flags;
	uint32_t wakeup_events;	/* or wakeup_watermark with PERF_ATTR_WATERMARK */
	uint32_t __reserved_2;
	uint64_t bp_addr;
	uint64_t __reserved_3;
};
perf_abi_assert(sizeof(struct perf_event_attr) == 72, "attribute record size");

#define PERF_FLAG_FD_NO_GROUP (1U << 0)
#define PERF_FLAG_FD_OUTPUT (1U << 1)

#define PERF_IOC_FLAG_GROUP 1U

#define PERF_EVENT_IOC_ENABLE 0x2400
#define PERF_EVENT_IOC_DISABLE 0x2401
#define PERF_EVENT_IOC_REFRESH 0x2402
#define PERF_EVENT_IOC_RESET 0x2403
#define PERF_EVENT_IOC_PERIOD 0x40082404
#define PERF_EVENT_IOC_SET_OUTPUT 0x2405

struct perf_event_mmap_page {
	uint32_t version;
	uint32_t compat_version;
	uint32_t lock;
	uint32_t index;
	int64_t offset;
	uint64_t time_enabled;
	uint64_t time_running;
	uint64_t __reserved[123];
	uint64_t data_head;
	uint64_t data_tail;
};
perf_abi_assert(__builtin_offsetof(struct perf_event_mmap_page, data_head) == 1024, "data_head offset");
perf_abi_assert(__builtin_offsetof(struct perf_event_mmap_page, data_tail) == 1032, "data_tail offset");

#define PERF_RECORD_MISC_KERNEL (1U << 0)
#define PERF_RECORD_MISC_USER (2U << 0)
#define PERF_RECORD_MISC_EXACT (1U << 14)

struct perf_event_header {
	uint32_t type;
	uint16_t misc;
	uint16_t size;
};
perf_abi_assert(sizeof(struct perf_event_header) == 8, "record header size");

enum perf_event_type {
	PERF_RECORD_MMAP = 1,
	PERF_RECORD_LOST = 2,
	PERF_RECORD_COMM = 3,
	PERF_RECORD_EXIT = 4,
	PERF_RECORD_THROTTLE = 5,
	PERF_RECORD_UNTHROTTLE = 6,
	PERF_RECORD_FORK = 7,
	PERF_RECORD_READ = 8,
	PERF_RECORD_SAMPLE = 9,
};

// The call-chain context markers.
#define PERF_CONTEXT_KERNEL ((uint64_t)-128)
#define PERF_CONTEXT_USER ((uint64_t)-512)
#define PERF_MAX_STACK_DEPTH 255
