#pragma once
// The terminal layer's records: drivers and their operation tables, open
// terminals, line disciplines, flip buffers and ports.
#include "vorix/atomic.h"
#include "vorix/cdev.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/n_tty_core.h"
#include "vorix/spinlock.h"
#include "vorix/termios.h"
#include "vorix/types.h"
#include "vorix/wait.h"
#include "vorix/workqueue.h"

struct file;
struct inode;
struct module;
struct pid;
struct task_struct;
struct tty_struct;
struct tty_driver;
struct fasync_struct;
struct poll_table_struct;
struct file_operations;
struct device;

#define TTY_MAGIC 0x5401
#define TTY_DRIVER_MAGIC 0x5402
#define TTY_LDISC_MAGIC 0x5403

#define NR_LDISCS 20
#define N_TTY 0

#define TTY_DRIVER_TYPE_SYSTEM 1
#define TTY_DRIVER_TYPE_CONSOLE 2
#define TTY_DRIVER_TYPE_SERIAL 3
#define TTY_DRIVER_TYPE_PTY 4
#define PTY_TYPE_MASTER 1
#define PTY_TYPE_SLAVE 2
#define SERIAL_TYPE_NORMAL 1

// Driver flags.
#define TTY_DRIVER_INSTALLED 0x01
#define TTY_DRIVER_RESET_TERMIOS 0x02	/* fresh termios at each first open */
#define TTY_DRIVER_REAL_RAW 0x04	/* reports break/parity/framing in flags */
#define TTY_DRIVER_DYNAMIC_DEV 0x08	/* no per-line nodes at registration */
#define TTY_DRIVER_DEVPTS_MEM 0x10
#define TTY_DRIVER_HARDWARE_BREAK 0x20

// tty_struct.flags bits.
#define TTY_THROTTLED 0
#define TTY_IO_ERROR 1
#define TTY_OTHER_CLOSED 2
#define TTY_EXCLUSIVE 3
#define TTY_DO_WRITE_WAKEUP 5
#define TTY_PUSH 6
#define TTY_CLOSING 7
#define TTY_LDISC 9
#define TTY_LDISC_CHANGING 10
#define TTY_LDISC_OPEN 11
#define TTY_HW_COOK_OUT 14
#define TTY_HW_COOK_IN 15
#define TTY_PTY_LOCK 16
#define TTY_NO_WRITE_SPLIT 17
#define TTY_HUPPED 18
#define TTY_FLUSHING 19
#define TTY_FLUSHPENDING 20

#define TTY_WRITE_CHUNK 2048
#define TTY_BUFFER_PAGE 1792	/* one insert request at most */
#define TTY_BUFFER_LIMIT 65536

struct tty_operations {
	tty_struct *(*lookup)(tty_driver *driver, inode *inode, int idx);
	int (*install)(tty_driver *driver, tty_struct *tty);
	void (*remove)(tty_driver *driver, tty_struct *tty);
	int (*open)(tty_struct *tty, file *filp);
	void (*close)(tty_struct *tty, file *filp);
	void (*shutdown)(tty_struct *tty);
	void (*cleanup)(tty_struct *tty);
	int (*write)(tty_struct *tty, const unsigned char *buf, int count);
	int (*put_char)(tty_struct *tty, unsigned char ch);
	void (*flush_chars)(tty_struct *tty);
	int (*write_room)(tty_struct *tty);
	int (*chars_in_buffer)(tty_struct *tty);
	int (*ioctl)(tty_struct *tty, file *file, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(tty_struct *tty, file *file, unsigned int cmd, unsigned long arg);
	void (*set_termios)(tty_struct *tty, ktermios *old);
	void (*throttle)(tty_struct *tty);
	void (*unthrottle)(tty_struct *tty);
	void (*stop)(tty_struct *tty);
	void (*start)(tty_struct *tty);
	void (*hangup)(tty_struct *tty);
	int (*break_ctl)(tty_struct *tty, int state);
	void (*flush_buffer)(tty_struct *tty);
	void (*set_ldisc)(tty_struct *tty);
	void (*wait_until_sent)(tty_struct *tty, int timeout);
	void (*send_xchar)(tty_struct *tty, char ch);
	int (*tiocmget)(tty_struct *tty, file *file);
	int (*tiocmset)(tty_struct *tty, file *file, unsigned int set, unsigned int clear);
	int (*resize)(tty_struct *tty, winsize *ws);
	int (*set_termiox)(tty_struct *tty, termiox *tnew);
	int (*get_icount)(tty_struct *tty, serial_icounter_struct *icount);
	const file_operations *proc_fops;
};

struct tty_driver {
	int magic;
	atomic_t refcount;
	struct cdev cdev;
	module *owner;
	const char *driver_name;
	const char *name;
	int name_base;	/* index_base */
	int major;
	int minor_start;	/* first_minor */
	int num;
	short type;
	short subtype;
	ktermios init_termios;	/* initial_termios */
	int flags;
	void *proc_entry;
	tty_driver *other;
	tty_struct **ttys;	/* table */
	ktermios **termios;
	void *driver_state;	/* private_state */
	const tty_operations *ops;
	list_head tty_drivers;	/* list_node */
};

struct ldisc_ops {
	int magic;
	const char *name;
	int num;
	int (*open)(tty_struct *tty);
	void (*close)(tty_struct *tty);
	void (*flush_buffer)(tty_struct *tty);
	ssize_t (*chars_in_buffer)(tty_struct *tty);
	ssize_t (*read)(tty_struct *tty, file *file, unsigned char *buf, size_t nr);
	ssize_t (*write)(tty_struct *tty, file *file, const unsigned char *buf, size_t nr);
	int (*ioctl)(tty_struct *tty, file *file, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(tty_struct *tty, file *file, unsigned int cmd, unsigned long arg);
	void (*set_termios)(tty_struct *tty, ktermios *old);
	unsigned int (*poll)(tty_struct *tty, file *file, poll_table_struct *wait);
	int (*hangup)(tty_struct *tty);
	void (*receive_buf)(tty_struct *tty, const unsigned char *cp, char *fp, int count);
	void (*write_wakeup)(tty_struct *tty);
	module *owner;
	int refcount;
};

struct tty_ldisc {
	ldisc_ops *ops;
	atomic_t users;
};

struct tty_buffer {
	tty_buffer *next;
	unsigned char *char_buf_ptr;
	unsigned char *flag_buf_ptr;
	int used;
	int size;
	int commit;
	int read;
	unsigned long data[];
};

struct tty_bufhead {
	delayed_work work;	/* the workqueue's */
	spinlock_t lock;
	tty_buffer *head __guarded_by(lock);
	tty_buffer *tail __guarded_by(lock);
	tty_buffer *free __guarded_by(lock);
	int memory_used __guarded_by(lock);
};

// magic, driver, ops, index, name and link are set before the tty is
// published in the driver's table and fixed after.
struct tty_struct {
	int magic;
	atomic_t refcount;
	tty_driver *driver;
	const tty_operations *ops;
	int index;
	mutex ldisc_mutex;
	tty_ldisc *ldisc;	/* changed under ldisc_mutex; users hold a reference */
	mutex termios_mutex;
	/* serialises the driver's throttle and unthrottle; not termios_mutex,
	 * which a settings change holds while it waits for a flip-buffer pass
	 * whose receive path may throttle */
	mutex throttle_mutex;
	spinlock_t ctrl_lock;
	/* termios changes under termios_mutex; the receive and output paths read
	 * its flags unlocked, as the mode they see when a byte passes */
	ktermios *termios;
	/* the pointers are set at open; what they name is termios_mutex's */
	ktermios *termios_locked __pt_guarded_by(termios_mutex);
	struct termiox *termiox __pt_guarded_by(termios_mutex);
	char name[64];
	pid *pgrp __guarded_by(ctrl_lock);
	pid *session __guarded_by(ctrl_lock);
	unsigned long flags;	/* atomic bit operations */
	int count;	/* open files: tty_mutex on open and release, which the drivers' open and close run under */
	struct winsize winsize __guarded_by(termios_mutex);
	/* One byte each: stop_tty changes stopped from the receive path, so no
	 * flag may share its byte with one written under another lock. */
	bool stopped __guarded_by(ctrl_lock);
	bool flow_stopped __guarded_by(ctrl_lock);
	bool packet __guarded_by(ctrl_lock);
	bool hw_stopped;	/* the driver's own: the serial core's under its port's lock */
	bool low_latency;	/* set by the driver's open; a stale read only defers a push to the worker */
	bool warned;	/* a once-only warning: a lost race prints it twice */
	unsigned char ctrl_status __guarded_by(ctrl_lock);	/* packet_status */
	unsigned int receive_room __guarded_by(read_lock);	/* input_room */
	tty_struct *link;
	fasync_struct *fasync;	/* fasync_helper's own lock */
	tty_bufhead buf;
	int alt_speed;	/* speed_override; set by the driver's open */
	wait_queue_head_t write_wait;
	wait_queue_head_t read_wait;
	work_item hangup_work;	/* hangup_item */
	void *disc_data;	/* ldisc_private; N_TTY keeps its engine here */
	void *driver_data;	/* set by each open of the driver, to the same value, before the line is used */
	list_head tty_files;	/* files_lock */
	/* the readers' wake threshold, set by read, poll and fasync with no
	 * common lock: only a reader consults it, as a hint */
	unsigned int minimum_to_wake;	/* min_to_wake */
	unsigned long overrun_time __guarded_by(read_lock);	/* last overrun report */
	mutex atomic_read_lock;
	mutex atomic_write_lock;
	mutex output_lock;
	mutex echo_lock;
	unsigned char *write_buf __guarded_by(atomic_write_lock);	/* write_bounce */
	int write_cnt __guarded_by(atomic_write_lock);	/* write_bounce_size */
	spinlock_t read_lock;
	work_item SAK_work;
};

// The line's flow and packet state without ctrl_lock, for paths that act
// on it once and are woken again when stop_tty, start_tty or the packet
// ioctl changes it.
static inline bool tty_stopped_hint(const tty_struct *tty) __no_lock_analysis { return READ_ONCE(tty->stopped); }
static inline bool tty_flow_stopped_hint(const tty_struct *tty) __no_lock_analysis
{
	return READ_ONCE(tty->flow_stopped);
}
static inline bool tty_packet_hint(const tty_struct *tty) __no_lock_analysis { return READ_ONCE(tty->packet); }
// The discipline's room without read_lock, for the feeders (flip worker,
// paste), which hand over at most that much and retry when it was short.
static inline unsigned int tty_receive_room_hint(const tty_struct *tty) __no_lock_analysis
{
	return READ_ONCE(tty->receive_room);
}
// The session without ctrl_lock, only to compare with the caller's own:
// the pointer is not followed, and tty_get_session gives one to follow.
static inline const pid *tty_session_hint(const tty_struct *tty) __no_lock_analysis { return READ_ONCE(tty->session); }

// A hardware line's state that outlives single opens.
struct tty_port;
struct tty_port_operations {
	int (*carrier_raised)(tty_port *port);
	void (*dtr_rts)(tty_port *port, int raise);
	void (*shutdown)(tty_port *port);
	void (*drop)(tty_port *port);
};

#define ASYNC_HUP_NOTIFY 0x1
#define ASYNCB_CLOSING 27
#define ASYNCB_NORMAL_ACTIVE 29
#define ASYNCB_INITIALIZED 31
#define ASYNCB_CTS_FLOW 26
#define ASYNCB_CHECK_CD 25
#define ASYNCB_SUSPENDED 30

// flags changes by atomic bit operations only: the lock does not cover it.
struct tty_port {
	tty_struct *tty __guarded_by(lock);
	const tty_port_operations *ops;	/* set before the port is registered */
	spinlock_t lock;
	int blocked_open __guarded_by(lock);
	int count __guarded_by(lock);
	wait_queue_head_t open_wait;
	wait_queue_head_t close_wait;
	wait_queue_head_t delta_msr_wait;
	unsigned long flags;
	struct mutex mutex;
	unsigned char *xmit_buf __guarded_by(mutex);
	/* set at init and by TIOCSSERIAL under mutex; a close reads each once
	 * as the time it waits, where a stale value only waits the old time */
	unsigned int close_delay;
	unsigned int closing_wait;
	int drain_delay;
};

#define TTY_CC(tty, i) ((tty)->termios->c_cc[i])
#define INTR_CHAR(tty) TTY_CC(tty, VINTR)
#define START_CHAR(tty) TTY_CC(tty, VSTART)
#define STOP_CHAR(tty) TTY_CC(tty, VSTOP)
#define TIME_CHAR(tty) TTY_CC(tty, VTIME)
#define MIN_CHAR(tty) TTY_CC(tty, VMIN)
#define I_IXOFF(tty) ((tty)->termios->c_iflag & IXOFF)
#define I_IXON(tty) ((tty)->termios->c_iflag & IXON)
#define O_OPOST(tty) ((tty)->termios->c_oflag & OPOST)
#define L_TOSTOP(tty) ((tty)->termios->c_lflag & TOSTOP)
#define C_BAUD(tty) ((tty)->termios->c_cflag & CBAUD)
#define C_CLOCAL(tty) ((tty)->termios->c_cflag & CLOCAL)
#define C_HUPCL(tty) ((tty)->termios->c_cflag & HUPCL)
#define C_CRTSCTS(tty) ((tty)->termios->c_cflag & CRTSCTS)

__BEGIN_C
extern mutex tty_mutex;
extern list_head tty_drivers;
extern const ktermios tty_std_termios;
extern ldisc_ops tty_ldisc_N_TTY;

// Drivers and lines (tty_io.cc).
tty_driver *alloc_tty_driver(int lines);
void tty_driver_kref_put(tty_driver *driver);
void put_tty_driver(tty_driver *driver);
void tty_set_operations(tty_driver *driver, const tty_operations *op);
[[nodiscard]] int tty_register_driver(tty_driver *driver);
int tty_unregister_driver(tty_driver *driver);
device *tty_register_device(tty_driver *driver, unsigned index, device *dev);
void tty_unregister_device(tty_driver *driver, unsigned index);
dev_t tty_devnum(tty_struct *tty);
char *tty_name(tty_struct *tty, char *buf);
int tty_paranoia_check(tty_struct *tty, inode *inode, const char *routine);
int check_tty_count(tty_struct *tty, const char *routine);
tty_struct *tty_init_dev(tty_driver *driver, int idx, int first_ok);
void initialize_tty_struct(tty_struct *tty, tty_driver *driver, int idx);
tty_struct *alloc_tty_struct(void);
void free_tty_struct(tty_struct *tty);
[[nodiscard]] int tty_init_termios(tty_struct *tty);
void tty_free_termios(tty_struct *tty);
void tty_shutdown(tty_struct *tty);
void release_tty(tty_struct *tty, int idx);
void tty_kref_put(tty_struct *tty);
static inline tty_struct *tty_kref_get(tty_struct *tty)
{
	if (tty)
		atomic_inc(&tty->refcount);
	return tty;
}
tty_struct *tty_pair_get_tty(tty_struct *tty);
tty_struct *tty_pair_get_pty(tty_struct *tty);
void tty_default_fops(file_operations *fops);
int tty_release_dev(file *filp);
int tty_hung_up_p(file *filp);
void tty_hangup(tty_struct *tty);
void tty_vhangup(tty_struct *tty);
int tty_vhangup_self(void);
void do_SAK(tty_struct *tty);
void __do_SAK(tty_struct *tty);
tty_struct *get_current_tty(void);
pid *tty_get_pgrp(tty_struct *tty);
pid *tty_get_session(tty_struct *tty);
void disassociate_ctty(int on_exit);
void no_tty(void);
void proc_clear_tty(task_struct *p);
void tty_wakeup(tty_struct *tty);
void stop_tty(tty_struct *tty);
void start_tty(tty_struct *tty);
// Sets the flow bit TCXONC owns; true when it changed. Any context.
bool tty_set_flow_stopped(tty_struct *tty, bool on);
void tty_set_packet(tty_struct *tty, bool on);
[[nodiscard]] int tty_check_change(tty_struct *tty);
int tty_do_resize(tty_struct *tty, winsize *ws);
void tty_write_message(tty_struct *tty, char *msg);
[[nodiscard]] int tty_put_char(tty_struct *tty, unsigned char c);
[[nodiscard]] int tty_write_lock(tty_struct *tty, int ndelay) __try_acquires(0, &tty->atomic_write_lock);
void tty_write_unlock(tty_struct *tty) __releases(&tty->atomic_write_lock);
int is_ignored(int sig);

// Line disciplines (tty_ldisc.cc).
[[nodiscard]] int tty_register_ldisc(int disc, ldisc_ops *new_ldisc);
[[nodiscard]] int tty_unregister_ldisc(int disc);
tty_ldisc *tty_ldisc_ref(tty_struct *tty);
tty_ldisc *tty_ldisc_ref_wait(tty_struct *tty);
void tty_ldisc_deref(tty_ldisc *ld);
void tty_ldisc_flush(tty_struct *tty);
void tty_ldisc_init(tty_struct *tty);
[[nodiscard]] int tty_ldisc_setup(tty_struct *tty, tty_struct *o_tty);
[[nodiscard]] int tty_set_ldisc(tty_struct *tty, int ldisc);
void tty_ldisc_hangup(tty_struct *tty);
void tty_ldisc_release(tty_struct *tty, tty_struct *o_tty);
void tty_ldisc_enable(tty_struct *tty);
void tty_ldisc_begin(void);

// Flip buffers (tty_buffer.cc).
void tty_buffer_init(tty_struct *tty);
int tty_buffer_request_room(tty_struct *tty, size_t size);
int tty_insert_flip_string(tty_struct *tty, const unsigned char *chars, size_t size);
int tty_insert_flip_string_flags(tty_struct *tty, const unsigned char *chars, const char *flags, size_t size);
int tty_prepare_flip_string(tty_struct *tty, unsigned char **chars, size_t size);
int tty_prepare_flip_string_flags(tty_struct *tty, unsigned char **chars, char **flags, size_t size);
void tty_flip_buffer_push(tty_struct *tty);
void tty_schedule_flip(tty_struct *tty);
void tty_flush_to_ldisc(tty_struct *tty);
void tty_buffer_flush(tty_struct *tty);
void tty_buffer_free_all(tty_struct *tty);
void flush_to_ldisc(work_item *work);

// The chunk being filled, for its producer: the driver alone appends, so
// tail moves on only by its own request for room.
static inline tty_buffer *tty_buf_fill_tail(const tty_struct *tty) __no_lock_analysis { return tty->buf.tail; }
// The foreground group for a test against the caller's own group: compared,
// never followed, and a TIOCSPGRP racing with the test wins either way.
static inline const pid *tty_pgrp_hint(const tty_struct *tty) __no_lock_analysis { return READ_ONCE(tty->pgrp); }
// Whether a packet-mode status byte waits, for poll and as a read's test
// before it takes the byte under ctrl_lock.
static inline bool tty_ctrl_status_pending(const tty_struct *tty) __no_lock_analysis
{
	return READ_ONCE(tty->ctrl_status) != 0;
}
// The flip memory a terminal holds, a hint for write room.
static inline int tty_buf_memory_hint(const tty_struct *tty) __no_lock_analysis
{
	return READ_ONCE(tty->buf.memory_used);
}

static inline int tty_insert_flip_char(tty_struct *tty, unsigned char ch, char flag)
{
	tty_buffer *tb = tty_buf_fill_tail(tty);
	if (tb && tb->used < tb->size) {
		tb->flag_buf_ptr[tb->used] = (unsigned char)flag;
		tb->char_buf_ptr[tb->used++] = ch;
		return 1;
	}
	return tty_insert_flip_string_flags(tty, &ch, &flag, 1);
}

// Settings and mode requests (tty_ioctl.cc).
int tty_chars_in_buffer(tty_struct *tty);
int tty_write_room(tty_struct *tty);
void tty_driver_flush_buffer(tty_struct *tty);
void tty_throttle(tty_struct *tty);
void tty_unthrottle(tty_struct *tty);
void tty_wait_until_sent(tty_struct *tty, long timeout);
unsigned int tty_get_baud_rate(tty_struct *tty);
void tty_encode_baud_rate(tty_struct *tty, unsigned int ibaud, unsigned int obaud);
[[nodiscard]] int n_tty_ioctl_helper(tty_struct *tty, file *file, unsigned int cmd, unsigned long arg);
[[nodiscard]] int tty_mode_ioctl(tty_struct *tty, file *file, unsigned int cmd, unsigned long arg);
[[nodiscard]] int tty_perform_flush(tty_struct *tty, unsigned long arg);
[[nodiscard]] int send_prio_char(tty_struct *tty, char ch);
[[nodiscard]] int send_break(tty_struct *tty, unsigned int duration);

// N_TTY (n_tty.cc).
void n_tty_sync_stopped(tty_struct *tty);
void n_tty_set_closing(tty_struct *tty, bool closing);

// Ports (tty_port.cc).
void tty_port_init(tty_port *port);
[[nodiscard]] int tty_port_alloc_xmit_buf(tty_port *port);
void tty_port_free_xmit_buf(tty_port *port);
tty_struct *tty_port_tty_get(tty_port *port);
void tty_port_tty_set(tty_port *port, tty_struct *tty);
int tty_port_carrier_raised(tty_port *port);
void tty_port_raise_dtr_rts(tty_port *port);
void tty_port_lower_dtr_rts(tty_port *port);
void tty_port_hangup(tty_port *port);
[[nodiscard]] int tty_port_block_til_ready(tty_port *port, tty_struct *tty, file *filp);
int tty_port_close_start(tty_port *port, tty_struct *tty, file *filp);
void tty_port_close_end(tty_port *port, tty_struct *tty);
void tty_port_close(tty_port *port, tty_struct *tty, file *filp);

// Pseudo-terminals as devpts sees them (pty.cc, fs/devpts).
extern int pty_limit;
[[nodiscard]] int devpts_new_index(inode *ptmx_inode);
void devpts_kill_index(inode *ptmx_inode, int idx);
[[nodiscard]] int devpts_pty_new(inode *ptmx_inode, tty_struct *tty);
tty_struct *devpts_get_tty(inode *pts_inode, int number);
void devpts_pty_kill(tty_struct *tty);
__END_C
