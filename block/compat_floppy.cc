// Field tables of the floppy parameter records: each field's place and
// width in the 32-bit record and in the native one.
#include "block/compat_floppy.h"
#include "vorix/fd_abi.h"
#include "vorix/string.h"

namespace {
#define FD_FIELD(s, f) {(u8)__builtin_offsetof(compat_##s, f), (u8)sizeof(compat_##s::f), \
			(u8)__builtin_offsetof(s, f), (u8)sizeof(s::f)}

static_assert(sizeof(floppy_struct) == 32 && sizeof(compat_floppy_struct) == 28);
static_assert(sizeof(floppy_drive_params) == COMPAT_FLOPPY_RECORD_MAX && sizeof(compat_floppy_drive_params) == 88);
static_assert(sizeof(floppy_drive_struct) == 80 && sizeof(compat_floppy_drive_struct) == 52);
static_assert(sizeof(floppy_fdc_state) == 40 && sizeof(compat_floppy_fdc_state) == 32);
static_assert(sizeof(floppy_write_errors) == 40 && sizeof(compat_floppy_write_errors) == 24);
static_assert(__builtin_offsetof(compat_floppy_drive_params, max_errors) == 40 &&
	      __builtin_offsetof(compat_floppy_drive_params, autodetect) == 62 &&
	      __builtin_offsetof(compat_floppy_drive_struct, dmabuf) == 44 &&
	      __builtin_offsetof(compat_floppy_fdc_state, bits) == 20);

constexpr compat_floppy_field format_fields[] = {
	FD_FIELD(floppy_struct, size),	  FD_FIELD(floppy_struct, sect),    FD_FIELD(floppy_struct, head),
	FD_FIELD(floppy_struct, track),	  FD_FIELD(floppy_struct, stretch), FD_FIELD(floppy_struct, gap),
	FD_FIELD(floppy_struct, rate),	  FD_FIELD(floppy_struct, spec1),   FD_FIELD(floppy_struct, fmt_gap),
	FD_FIELD(floppy_struct, name),
};

constexpr compat_floppy_field drive_params_fields[] = {
	FD_FIELD(floppy_drive_params, cmos),
	FD_FIELD(floppy_drive_params, max_dtr),
	FD_FIELD(floppy_drive_params, hlt),
	FD_FIELD(floppy_drive_params, hut),
	FD_FIELD(floppy_drive_params, srt),
	FD_FIELD(floppy_drive_params, spinup),
	FD_FIELD(floppy_drive_params, spindown),
	FD_FIELD(floppy_drive_params, spindown_offset),
	FD_FIELD(floppy_drive_params, select_delay),
	FD_FIELD(floppy_drive_params, rps),
	FD_FIELD(floppy_drive_params, tracks),
	FD_FIELD(floppy_drive_params, timeout),
	FD_FIELD(floppy_drive_params, interleave_sect),
	FD_FIELD(floppy_drive_params, max_errors),
	FD_FIELD(floppy_drive_params, flags),
	FD_FIELD(floppy_drive_params, read_track),
	FD_FIELD(floppy_drive_params, autodetect),
	FD_FIELD(floppy_drive_params, checkfreq),
	FD_FIELD(floppy_drive_params, native_format),
};

constexpr compat_floppy_field drive_state_fields[] = {
	FD_FIELD(floppy_drive_struct, flags),
	FD_FIELD(floppy_drive_struct, spinup_date),
	FD_FIELD(floppy_drive_struct, select_date),
	FD_FIELD(floppy_drive_struct, first_read_date),
	FD_FIELD(floppy_drive_struct, probed_format),
	FD_FIELD(floppy_drive_struct, track),
	FD_FIELD(floppy_drive_struct, maxblock),
	FD_FIELD(floppy_drive_struct, maxtrack),
	FD_FIELD(floppy_drive_struct, generation),
	FD_FIELD(floppy_drive_struct, keep_data),
	FD_FIELD(floppy_drive_struct, fd_ref),
	FD_FIELD(floppy_drive_struct, fd_device),
	FD_FIELD(floppy_drive_struct, last_checked),
	FD_FIELD(floppy_drive_struct, dmabuf),
	FD_FIELD(floppy_drive_struct, bufblocks),
};

constexpr compat_floppy_field fdc_state_fields[] = {
	FD_FIELD(floppy_fdc_state, spec1),   FD_FIELD(floppy_fdc_state, spec2),
	FD_FIELD(floppy_fdc_state, dtr),     FD_FIELD(floppy_fdc_state, version),
	FD_FIELD(floppy_fdc_state, dor),     FD_FIELD(floppy_fdc_state, address),
	FD_FIELD(floppy_fdc_state, bits),    FD_FIELD(floppy_fdc_state, driver_version),
	FD_FIELD(floppy_fdc_state, track),
};

constexpr compat_floppy_field write_errors_fields[] = {
	FD_FIELD(floppy_write_errors, write_errors),	      FD_FIELD(floppy_write_errors, first_error_sector),
	FD_FIELD(floppy_write_errors, first_error_generation), FD_FIELD(floppy_write_errors, last_error_sector),
	FD_FIELD(floppy_write_errors, last_error_generation),  FD_FIELD(floppy_write_errors, badness),
};

#define FD_REQ(c32, c, in, s, fields) {c32, c, in, (u8)sizeof(compat_##s), (u8)sizeof(s), fields, \
				       (u8)(sizeof(fields) / sizeof(fields[0]))}
constexpr compat_floppy_req requests[] = {
	FD_REQ(FDSETPRM32, FDSETPRM, true, floppy_struct, format_fields),
	FD_REQ(FDDEFPRM32, FDDEFPRM, true, floppy_struct, format_fields),
	FD_REQ(FDGETPRM32, FDGETPRM, false, floppy_struct, format_fields),
	FD_REQ(FDSETDRVPRM32, FDSETDRVPRM, true, floppy_drive_params, drive_params_fields),
	FD_REQ(FDGETDRVPRM32, FDGETDRVPRM, false, floppy_drive_params, drive_params_fields),
	FD_REQ(FDGETDRVSTAT32, FDGETDRVSTAT, false, floppy_drive_struct, drive_state_fields),
	FD_REQ(FDPOLLDRVSTAT32, FDPOLLDRVSTAT, false, floppy_drive_struct, drive_state_fields),
	FD_REQ(FDGETFDCSTAT32, FDGETFDCSTAT, false, floppy_fdc_state, fdc_state_fields),
	FD_REQ(FDWERRORGET32, FDWERRORGET, false, floppy_write_errors, write_errors_fields),
};
} // namespace

const compat_floppy_req *compat_floppy_lookup(unsigned cmd32)
{
	for (const compat_floppy_req &r : requests)
		if (r.cmd32 == cmd32)
			return &r;
	return nullptr;
}

void compat_floppy_widen(const compat_floppy_req *r, const void *rec32, void *native)
{
	for (unsigned i = 0; i < r->nr_fields; i++) {
		const compat_floppy_field &f = r->fields[i];
		// Little-endian: the 32-bit value is the low part of the wider one.
		memset((u8 *)native + f.off, 0, f.len);
		memcpy((u8 *)native + f.off, (const u8 *)rec32 + f.off32, f.len32 < f.len ? f.len32 : f.len);
	}
}

void compat_floppy_narrow(const compat_floppy_req *r, const void *native, void *rec32)
{
	for (unsigned i = 0; i < r->nr_fields; i++) {
		const compat_floppy_field &f = r->fields[i];
		memcpy((u8 *)rec32 + f.off32, (const u8 *)native + f.off, f.len32 < f.len ? f.len32 : f.len);
	}
}
