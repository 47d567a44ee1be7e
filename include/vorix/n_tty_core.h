#pragma once
// The line discipline's input and echo engine: input modes, flow-control
// and signal characters, canonical editing, the echo operations and output
// post-processing, over a read ring and an echo ring. It holds no locks and
// sleeps nowhere: the discipline around it serialises the calls and reaches
// the driver, the process groups and the wait queues through n_tty_env.
#include "vorix/termios.h"

#define N_TTY_BUF_SIZE 4096

// Flag bytes that come with received characters.
#define TTY_NORMAL 0
#define TTY_BREAK 1
#define TTY_FRAME 2
#define TTY_PARITY 3
#define TTY_OVERRUN 4

struct n_tty_env {
	int (*write_room)(void *ctx);
	int (*write)(void *ctx, const unsigned char *buf, int n);
	void (*flush_chars)(void *ctx);
	void (*flush_output)(void *ctx);	// the driver's output buffer
	void (*start)(void *ctx);
	void (*stop)(void *ctx);
	void (*signal)(void *ctx, int sig);	// to the foreground group, if any
	void (*wake_readers)(void *ctx);
	void (*unknown_flag)(void *ctx, int flag);	// may be empty
	// New settings: readers and writers look again, without SIGIO; may be empty.
	void (*wake_all)(void *ctx);
};

struct n_tty_core {
	const struct ktermios *termios;
	const struct n_tty_env *env;
	void *ctx;
	bool driver_cooks_input, driver_cooks_output, complete_flags;
	bool stopped, flow_stopped;	// output stopped; by TCXONC
	bool literal_next, erasing, raw, bulk_raw, canon_mode, closing, echo_dropped, push;
	unsigned int column, line_start_col;
	int overrun_count;
	unsigned long special_chars[256 / 64];
	unsigned char read_buf[N_TTY_BUF_SIZE];
	int read_head, read_tail, read_count;
	unsigned long read_flags[N_TTY_BUF_SIZE / 64];
	unsigned char echo_buf[N_TTY_BUF_SIZE];
	unsigned int echo_start, echo_count;
	int committed_lines;
	unsigned long committed_end;
	int receive_room;
	bool copied_eol;	// the last canonical copy ended at a line end
	// A signal character or a break discarded the input; the caller
	// clears it once it has told the driver and the pty partner.
	bool input_flushed;
};

__BEGIN_C
void n_tty_core_reset(struct n_tty_core *d);
void n_tty_core_set_termios(struct n_tty_core *d, const struct ktermios *old);
// Non-canonical readers are not woken at the end: their threshold is the
// caller's.
void n_tty_core_receive(struct n_tty_core *d, const unsigned char *cp, const char *fp, int count);
void n_tty_core_process_echoes(struct n_tty_core *d);
// One output character with the output modes: bytes written, -1 for no room.
int n_tty_core_output_char(struct n_tty_core *d, unsigned char c, int space);
// Block output: how many of the first n bytes can go out unchanged, with
// the column tracked; the caller writes them and then the stopping byte
// through n_tty_core_output_char.
int n_tty_core_output_block_len(struct n_tty_core *d, const unsigned char *buf, int n, int space);
// Bytes a reader may take now: a whole line when canonical, else amt.
bool n_tty_core_input_available(const struct n_tty_core *d, int amt);
// Copies out of the read ring (canonical: up to and including one line end,
// whose EOF marker is not copied). Returns the bytes copied.
int n_tty_core_copy_canon(struct n_tty_core *d, unsigned char *out, int n);
int n_tty_core_copy_raw(struct n_tty_core *d, unsigned char *out, int n);
int n_tty_core_chars_in_buffer(const struct n_tty_core *d);
// What a reader can take now (TIOCINQ): canonical lines without their EOF
// markers.
int n_tty_core_readable(const struct n_tty_core *d);
void n_tty_core_update_room(struct n_tty_core *d);
__END_C
