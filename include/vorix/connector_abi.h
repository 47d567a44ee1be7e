#pragma once
// The connector's wire header and the process-event records. Shared with
// the guest test programs, so this header is plain C.

struct cn_id {
	unsigned int idx;
	unsigned int val;
};

struct cn_message {
	struct cn_id id;
	unsigned int seq;
	unsigned int ack;
	unsigned short len;	/* payload bytes after this header */
	unsigned short flags;
	unsigned char data[];
};

#define CN_IDX_PROC 1
#define CN_VAL_PROC 1
#define CN_NETLINK_USERS 11
#define CONNECTOR_MAX_MSG_SIZE 16384

#define PROC_CN_MCAST_LISTEN 1
#define PROC_CN_MCAST_IGNORE 2

#define PROC_EVENT_NONE 0x00000000U
#define PROC_EVENT_FORK 0x00000001U
#define PROC_EVENT_EXEC 0x00000002U
#define PROC_EVENT_UID 0x00000004U
#define PROC_EVENT_GID 0x00000040U
#define PROC_EVENT_SID 0x00000080U
#define PROC_EVENT_EXIT 0x80000000U

// time_ns sits at offset 28 of the connector message: packed.
struct proc_event_record {
	unsigned int what;
	unsigned int cpu;
	unsigned long long time_ns;
	union {
		struct {
			unsigned int err;
		} ack;
		struct {
			int parent_pid, parent_tgid, child_pid, child_tgid;
		} fork;
		struct {
			int process_pid, process_tgid;
		} exec;
		struct {
			int process_pid, process_tgid;
			unsigned int r, e;
		} id;
		struct {
			int process_pid, process_tgid;
		} sid;
		struct {
			int process_pid, process_tgid;
			unsigned int exit_code, exit_signal;
		} exit;
	} event_data;
} __attribute__((packed));

#ifdef __cplusplus
static_assert(sizeof(cn_message) == 20 && sizeof(proc_event_record) == 32);
#endif
