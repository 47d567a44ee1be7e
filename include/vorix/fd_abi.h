#pragma once
// Floppy parameter requests and their records as user programs see them.
// Plain C: shared with the guest test programs. The native records hold
// longs and pointers; a 32-bit program's records hold the same fields in
// the same order with 32-bit longs (the compat_ forms below).

#define FDGETPRM 0x80200204
#define FDSETPRM 0x40200242
#define FDDEFPRM 0x40200243
#define FDGETDRVPRM 0x80800211
#define FDGETDRVSTAT 0x80500212
#define FDPOLLDRVSTAT 0x80500213
#define FDGETFDCSTAT 0x80280215
#define FDWERRORGET 0x80280217
#define FDSETDRVPRM 0x40800290

#define FDGETPRM32 0x801C0204
#define FDSETPRM32 0x401C0242
#define FDDEFPRM32 0x401C0243
#define FDGETDRVPRM32 0x80580211
#define FDGETDRVSTAT32 0x80340212
#define FDPOLLDRVSTAT32 0x80340213
#define FDGETFDCSTAT32 0x80200215
#define FDWERRORGET32 0x80180217
#define FDSETDRVPRM32 0x40580290

// A medium format: 32 bytes native, 28 for 32-bit callers.
struct floppy_struct {
	unsigned int size, sect, head, track, stretch;
	unsigned char gap, rate, spec1, fmt_gap;
	const char *name;
};
struct compat_floppy_struct {
	unsigned int size, sect, head, track, stretch;
	unsigned char gap, rate, spec1, fmt_gap;
	unsigned int name;
};

// Drive parameters: 128 bytes native, 88 for 32-bit callers.
struct floppy_drive_params {
	signed char cmos;
	unsigned long max_dtr, hlt, hut, srt, spinup, spindown;
	unsigned char spindown_offset, select_delay, rps, tracks;
	unsigned long timeout;
	unsigned char interleave_sect;
	int max_errors[5];
	char flags, read_track;
	short autodetect[8];
	int checkfreq, native_format;
};
struct compat_floppy_drive_params {
	signed char cmos;
	unsigned int max_dtr, hlt, hut, srt, spinup, spindown;
	unsigned char spindown_offset, select_delay, rps, tracks;
	unsigned int timeout;
	unsigned char interleave_sect;
	int max_errors[5];
	char flags, read_track;
	short autodetect[8];
	int checkfreq, native_format;
};

// Drive state: 80 bytes native, 52 for 32-bit callers, whose flags are
// only the low byte of the native word.
struct floppy_drive_struct {
	unsigned long flags;
	unsigned long spinup_date, select_date, first_read_date;
	short probed_format, track, maxblock, maxtrack;
	int generation, keep_data, fd_ref, fd_device;
	unsigned long last_checked;
	char *dmabuf;
	int bufblocks;
};
struct compat_floppy_drive_struct {
	unsigned char flags;
	unsigned int spinup_date, select_date, first_read_date;
	short probed_format, track, maxblock, maxtrack;
	int generation, keep_data, fd_ref, fd_device;
	unsigned int last_checked;
	unsigned int dmabuf;
	int bufblocks;
};

// Controller state: 40 bytes native, 32 for 32-bit callers.
struct floppy_fdc_state {
	int spec1, spec2, dtr;
	unsigned char version, dor;
	unsigned long address;
	unsigned int bits;
	unsigned int driver_version;
	unsigned char track[4];
};
struct compat_floppy_fdc_state {
	int spec1, spec2, dtr;
	unsigned char version, dor;
	unsigned int address;
	unsigned int bits;
	unsigned int driver_version;
	unsigned char track[4];
};

// Write-error record: 40 bytes native, 24 for 32-bit callers.
struct floppy_write_errors {
	unsigned int write_errors;
	unsigned long first_error_sector;
	int first_error_generation;
	unsigned long last_error_sector;
	int last_error_generation;
	unsigned int badness;
};
struct compat_floppy_write_errors {
	unsigned int write_errors;
	unsigned int first_error_sector;
	int first_error_generation;
	unsigned int last_error_sector;
	int last_error_generation;
	unsigned int badness;
};
