// Every field of each floppy parameter record crosses between the 32-bit
// and the native layout with its value: longs and pointers widened from
// 32 bits and cut back to their low half.
#include <cstring>
#include <gtest/gtest.h>

#include "block/compat_floppy.h"
#include "vorix/fd_abi.h"

namespace {

// The other tests here pass the entry that compat_floppy_lookup returns straight to the widen and
// narrow calls, so a wrong row in the table would also show up there.
TEST(CompatFloppy, TableGivesNativeRequestAndDirection)
{
	// Here in is true for the requests that set parameters and false for those that fetch them.
	// The sizes differ because longs and pointers double: the format record is five 32-bit words,
	// four single bytes and a pointer, so 20 + 4 + 4 = 28 bytes against 20 + 4 + 8 = 32.
	struct row {
		unsigned cmd32, cmd;
		bool in;
		unsigned size32, size;
	} rows[] = {
		{FDSETPRM32, FDSETPRM, true, 28, 32},		{FDDEFPRM32, FDDEFPRM, true, 28, 32},
		{FDGETPRM32, FDGETPRM, false, 28, 32},		{FDSETDRVPRM32, FDSETDRVPRM, true, 88, 128},
		{FDGETDRVPRM32, FDGETDRVPRM, false, 88, 128},	{FDGETDRVSTAT32, FDGETDRVSTAT, false, 52, 80},
		{FDPOLLDRVSTAT32, FDPOLLDRVSTAT, false, 52, 80}, {FDGETFDCSTAT32, FDGETFDCSTAT, false, 32, 40},
		{FDWERRORGET32, FDWERRORGET, false, 24, 40},
	};
	for (const row &w : rows) {
		SCOPED_TRACE(w.cmd32);
		const compat_floppy_req *r = compat_floppy_lookup(w.cmd32);
		// A missing entry must end the test here, since the checks below dereference r.
		ASSERT_NE(r, nullptr);
		EXPECT_EQ(r->cmd, w.cmd);
		EXPECT_EQ(r->in, w.in);
		EXPECT_EQ(r->size32, w.size32);
		EXPECT_EQ(r->size, w.size);
	}
	// Native numbers and other requests are not 32-bit floppy requests.
	for (unsigned cmd : {(unsigned)FDGETPRM, (unsigned)FDSETDRVPRM, 0x0241u, 0x80140216u, 0u})
		EXPECT_EQ(compat_floppy_lookup(cmd), nullptr) << cmd;
}

TEST(CompatFloppy, FormatWidensAndNarrows)
{
	// The last value has its top bit set, so a sign-extended pointer would come out as
	// 0xFFFFFFFF89ABCDEF and fail the check on n.name.
	compat_floppy_struct c = {2880, 18, 2, 80, 0x11223344, 0x1B, 0x00, 0xDF, 0x6C, 0x89ABCDEF};
	floppy_struct n;
	// The filler exposes a field that is skipped or only half written: a name stored as 32 bits
	// would read 0xEEEEEEEE89ABCDEF.
	memset(&n, 0xEE, sizeof(n));
	compat_floppy_widen(compat_floppy_lookup(FDSETPRM32), &c, &n);
	EXPECT_EQ(n.size, 2880u);
	EXPECT_EQ(n.sect, 18u);
	EXPECT_EQ(n.head, 2u);
	EXPECT_EQ(n.track, 80u);
	EXPECT_EQ(n.stretch, 0x11223344u);
	EXPECT_EQ(n.gap, 0x1B);
	EXPECT_EQ(n.rate, 0x00);
	EXPECT_EQ(n.spec1, 0xDF);
	EXPECT_EQ(n.fmt_gap, 0x6C);
	EXPECT_EQ((unsigned long)n.name, 0x89ABCDEFul);

	// This pointer needs more than 32 bits and is only carried as a number. Narrowing drops the
	// leading 0x12 and leaves 0x3456789A.
	n.name = (const char *)0x123456789AUL;
	n.size = 1440;
	compat_floppy_struct b;
	memset(&b, 0, sizeof(b));
	compat_floppy_narrow(compat_floppy_lookup(FDGETPRM32), &n, &b);
	EXPECT_EQ(b.size, 1440u);
	EXPECT_EQ(b.stretch, 0x11223344u);
	EXPECT_EQ(b.fmt_gap, 0x6C);
	EXPECT_EQ(b.name, 0x3456789Au);
}

TEST(CompatFloppy, DriveParametersWidenAndNarrow)
{
	// Nearly every field gets a value of its own, so two fields swapped by the converter cannot
	// pass unnoticed.
	compat_floppy_drive_params c = {};
	c.cmos = -3;
	c.max_dtr = 500000;
	// Bit 31 is set here and in timeout, which catches sign extension into the 64-bit native
	// fields.
	c.hlt = 0x80000001u;
	c.hut = 3;
	c.srt = 4;
	c.spinup = 5;
	c.spindown = 6;
	c.spindown_offset = 7;
	c.select_delay = 8;
	c.rps = 9;
	c.tracks = 10;
	c.timeout = 0xFFFFFFFEu;
	c.interleave_sect = 12;
	for (int i = 0; i < 5; i++)
		c.max_errors[i] = 100 + i;
	c.flags = 0x5A;
	c.read_track = 14;
	// Negative shorts, -1 down to -8, check that the sign of each array element survives.
	for (int i = 0; i < 8; i++)
		c.autodetect[i] = (short)(-i - 1);
	c.checkfreq = 15;
	c.native_format = 16;
	floppy_drive_params n;
	memset(&n, 0xEE, sizeof(n));
	compat_floppy_widen(compat_floppy_lookup(FDSETDRVPRM32), &c, &n);
	EXPECT_EQ(n.cmos, -3);
	EXPECT_EQ(n.max_dtr, 500000ul);
	EXPECT_EQ(n.hlt, 0x80000001ul);
	EXPECT_EQ(n.hut, 3ul);
	EXPECT_EQ(n.srt, 4ul);
	EXPECT_EQ(n.spinup, 5ul);
	EXPECT_EQ(n.spindown, 6ul);
	EXPECT_EQ(n.spindown_offset, 7);
	EXPECT_EQ(n.select_delay, 8);
	EXPECT_EQ(n.rps, 9);
	EXPECT_EQ(n.tracks, 10);
	EXPECT_EQ(n.timeout, 0xFFFFFFFEul);
	EXPECT_EQ(n.interleave_sect, 12);
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(n.max_errors[i], 100 + i);
	EXPECT_EQ(n.flags, 0x5A);
	EXPECT_EQ(n.read_track, 14);
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(n.autodetect[i], -i - 1);
	EXPECT_EQ(n.checkfreq, 15);
	EXPECT_EQ(n.native_format, 16);

	// The low half is still 6, so the narrowed record can match c even though the native value no
	// longer fits in 32 bits.
	n.spindown = 0x500000006ul;
	n.native_format = 17;
	compat_floppy_drive_params b;
	memset(&b, 0, sizeof(b));
	compat_floppy_narrow(compat_floppy_lookup(FDGETDRVPRM32), &n, &b);
	n.spindown = 6;
	n.native_format = 16;
	c.native_format = 16;
	EXPECT_EQ(b.spindown, 6u);
	// The narrowed record took 17 from n, so this field is set back to the 16 in c before the
	// whole records are compared.
	b.native_format = 16;
	// memcmp also covers bytes that belong to no field, which is why b was cleared before
	// narrowing.
	EXPECT_EQ(memcmp(&b, &c, sizeof(b)), 0) << "every narrowed field equals what was widened";
}

TEST(CompatFloppy, DriveStateNarrows)
{
	floppy_drive_struct n;
	memset(&n, 0, sizeof(n));
	n.flags = 0xABCDEF12ul;
	n.spinup_date = 0x100000001ul;
	n.select_date = 2;
	n.first_read_date = 3;
	n.probed_format = -4;
	n.track = 5;
	n.maxblock = 6;
	n.maxtrack = 7;
	n.generation = 8;
	n.keep_data = -9;
	n.fd_ref = 10;
	n.fd_device = 11;
	// The high half is all ones and must vanish, leaving 0x0C, which is 12.
	n.last_checked = 0xFFFFFFFF0000000Cul;
	n.dmabuf = (char *)0xFFFF88000000D00Dul;
	n.bufblocks = 14;
	// Both status requests return the same record, so one native source serves for the two.
	for (unsigned cmd : {(unsigned)FDGETDRVSTAT32, (unsigned)FDPOLLDRVSTAT32}) {
		compat_floppy_drive_struct c;
		// Refilling on each pass keeps results of the first request from satisfying the checks for
		// the second.
		memset(&c, 0x77, sizeof(c));
		compat_floppy_narrow(compat_floppy_lookup(cmd), &n, &c);
		EXPECT_EQ(c.flags, 0x12) << "low byte of the flags word";
		EXPECT_EQ(c.spinup_date, 1u);
		EXPECT_EQ(c.select_date, 2u);
		EXPECT_EQ(c.first_read_date, 3u);
		EXPECT_EQ(c.probed_format, -4);
		EXPECT_EQ(c.track, 5);
		EXPECT_EQ(c.maxblock, 6);
		EXPECT_EQ(c.maxtrack, 7);
		EXPECT_EQ(c.generation, 8);
		EXPECT_EQ(c.keep_data, -9);
		EXPECT_EQ(c.fd_ref, 10);
		EXPECT_EQ(c.fd_device, 11);
		EXPECT_EQ(c.last_checked, 12u);
		EXPECT_EQ(c.dmabuf, 0xD00Du);
		EXPECT_EQ(c.bufblocks, 14);
	}
}

TEST(CompatFloppy, ControllerStateAndWriteErrorsNarrow)
{
	floppy_fdc_state f;
	memset(&f, 0, sizeof(f));
	f.spec1 = 1;
	f.spec2 = 2;
	f.dtr = 500;
	f.version = 0x90;
	f.dor = 0x1C;
	// Only the low 32 bits of the address cross over: 0x7000003F0 becomes 0x3F0.
	f.address = 0x7000003F0ul;
	f.bits = 0x80000005u;
	f.driver_version = 0x0100;
	// The length of 4 leaves out the literal's terminating null byte.
	memcpy(f.track, "\x01\x02\x03\x04", 4);
	compat_floppy_fdc_state cf;
	memset(&cf, 0, sizeof(cf));
	compat_floppy_narrow(compat_floppy_lookup(FDGETFDCSTAT32), &f, &cf);
	EXPECT_EQ(cf.spec1, 1);
	EXPECT_EQ(cf.spec2, 2);
	EXPECT_EQ(cf.dtr, 500);
	EXPECT_EQ(cf.version, 0x90);
	EXPECT_EQ(cf.dor, 0x1C);
	EXPECT_EQ(cf.address, 0x3F0u);
	EXPECT_EQ(cf.bits, 0x80000005u);
	EXPECT_EQ(cf.driver_version, 0x0100u);
	EXPECT_EQ(memcmp(cf.track, "\x01\x02\x03\x04", 4), 0);

	floppy_write_errors w;
	memset(&w, 0, sizeof(w));
	w.write_errors = 3;
	// The sector loses its bit 33 and becomes 0xAA, while the generation below is a signed value
	// that must stay -1.
	w.first_error_sector = 0x2000000AAul;
	w.first_error_generation = -1;
	w.last_error_sector = 0xBBul;
	w.last_error_generation = 7;
	w.badness = 9;
	compat_floppy_write_errors cw;
	memset(&cw, 0, sizeof(cw));
	compat_floppy_narrow(compat_floppy_lookup(FDWERRORGET32), &w, &cw);
	EXPECT_EQ(cw.write_errors, 3u);
	EXPECT_EQ(cw.first_error_sector, 0xAAu);
	EXPECT_EQ(cw.first_error_generation, -1);
	EXPECT_EQ(cw.last_error_sector, 0xBBu);
	EXPECT_EQ(cw.last_error_generation, 7);
	EXPECT_EQ(cw.badness, 9u);
}

} // namespace
