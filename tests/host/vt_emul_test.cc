// The terminal emulator: byte sequences to screen cells, cursor and
// answers, on a small console with a recording driver; and the screen
// model's resize and scrolling rules.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vorix/slab.h"
#include "vorix/tty.h"
#include "vorix/vt_kern.h"
#include "vorix/consolemap.h"

namespace {
std::string answers;
int led_state = -1;
int bells;
int lnm;
int ckmode, appkey;
int switched_to = -1;
int prewrite_stop_char = -1;

void drv_init(vc_data *vc, int)
{
	vc->cols = 10;
	vc->rows = 5;
	vc->can_do_color = 1;
}
int drv_scroll(vc_data *, int, int, int, int) { return 0; }
const con_driver_ops test_driver = {.init = drv_init, .scroll = drv_scroll};

// What a driver that draws runs of cells has been asked to show.
struct drawn_run {
	int count, y, x;
	std::vector<u16> cells;
};
std::vector<drawn_run> drawn;
void drv_putcs(vc_data *, const u16 *s, int count, int y, int x)
{
	drawn.push_back({count, y, x, std::vector<u16>(s, s + (count > 0 ? count : 0))});
}
const con_driver_ops drawing_driver = {.init = drv_init, .putcs = drv_putcs, .scroll = drv_scroll};
} // namespace

extern "C" {
vc_data *vc_cons_data[MAX_NR_CONSOLES];
int fg_console, last_console, want_console = -1;
vc_data *master_display_fg;
const con_driver_ops *conswitchp = &test_driver;
void respond_string(const char *p, tty_struct *) { answers += p; }
void vt_kbd_mode_flag(vc_data *, int flag, int on)
{
	if (flag == VT_KBD_LNM)
		lnm = on;
	if (flag == VT_KBD_CKMODE)
		ckmode = on;
	if (flag == VT_KBD_APPKEY)
		appkey = on;
}
int vt_kbd_newline_mode(vc_data *) { return lnm; }
void vt_kbd_reset(vc_data *) { lnm = ckmode = appkey = 0; }
void vt_kbd_reset_mode(vc_data *) {}
void vt_kbd_set_led_state(vc_data *, int leds) { led_state = leds; }
void vt_bell(unsigned, unsigned) { bells++; }
// A selection stands as the inverted cells [sel_offset, sel_offset +
// sel_bytes) of sel_holder, taken off again as the selection code does.
vc_data *sel_holder;
int sel_offset, sel_bytes;
void vt_clear_selection_of(vc_data *vc)
{
	if (vc && vc == sel_holder) {
		invert_screen(vc, sel_offset, sel_bytes, 1);
		sel_holder = nullptr;
	}
}
void vt_clear_selection(void) {}
unsigned blank_minutes, vesa_off_minutes;
void vt_set_blank_interval(unsigned m) { blank_minutes = m; }
void vt_set_vesa_off_interval(unsigned m) { vesa_off_minutes = m; }
void vt_poke_unblank(void) {}
void unblank_screen(void) {}
void redraw_screen(vc_data *, int) {}
int set_console(int nr)
{
	switched_to = nr;
	return 0;
}
void vc_notify(vc_data *, unsigned long, unsigned) {}
tty_struct *stop_tty_on_prewrite;
bool vc_notify_prewrite(vc_data *, unsigned c) __no_lock_analysis
{
	// Stands for a stop of the tty from another task mid-write.
	if (stop_tty_on_prewrite && c == 0xfffd)
		stop_tty_on_prewrite->stopped = true;
	return (int)c == prewrite_stop_char;
}
int tty_do_resize(tty_struct *, winsize *) { return 0; }
unsigned resize_events;
void vt_event_post(unsigned event, unsigned, unsigned)
{
	resize_events += event == VT_EVENT_RESIZE;
}
}

namespace {
struct Console : ::testing::Test {
	vc_data vc{};
	void SetUp() override
	{
		answers.clear();
		led_state = -1;
		bells = 0;
		switched_to = -1;
		prewrite_stop_char = -1;
		kfree(vc.screen_buffer);
		vc = vc_data{};
		visual_init(&vc, 1, 1);
		vc.screen_buffer = (unsigned short *)kmalloc(vc.screen_buffer_size, GFP_KERNEL);
		vc_init(&vc, vc.rows, vc.cols, 1);
		vc_cons_data[1] = &vc;
	}
	void TearDown() override
	{
		vc_cons_data[1] = nullptr;
		kfree(vc.screen_buffer);
		vc.screen_buffer = nullptr;
	}
	void write(const std::string &s) { vc_emulate(&vc, nullptr, (const unsigned char *)s.data(), (int)s.size()); }
	u16 cell(unsigned x, unsigned y) const { return vc.screen_buffer[y * vc.cols + x]; }
	std::string row(unsigned y) const
	{
		std::string r;
		for (unsigned x = 0; x < vc.cols; x++)
			r += (char)(cell(x, y) & 0xff);
		return r;
	}
	std::string screen() const
	{
		std::string s;
		for (unsigned y = 0; y < vc.rows; y++)
			s += row(y) + "|";
		return s;
	}
};

struct ScreenCase {
	const char *name;
	const char *input;
	const char *screen;	// rows of 10 cells separated by '|'
	unsigned x, y;
};

const ScreenCase screen_cases[] = {
	{"plain", "abc", "abc       |          |          |          |          |", 3, 0},
	{"crlf", "ab\r\ncd", "ab        |cd        |          |          |          |", 2, 1},
	{"lf keeps column", "ab\ncd", "ab        |  cd      |          |          |          |", 4, 1},
	{"backspace", "abc\b\bX", "aXc       |          |          |          |          |", 2, 0},
	{"backspace at column 0", "\bA", "A         |          |          |          |          |", 1, 0},
	{"tab to 8", "a\tb", "a       b |          |          |          |          |", 9, 0},
	{"tab stops at last column", "\t\t\tZ", "         Z|          |          |          |          |", 9, 0},
	{"tab ends a pending wrap", "0123456789\tZ", "012345678Z|          |          |          |          |", 9, 0},
	{"autowrap", "0123456789AB", "0123456789|AB        |          |          |          |", 2, 1},
	{"wrap pending until next char", "0123456789", "0123456789|          |          |          |          |", 9, 0},
	{"no autowrap", "\033[?7l0123456789AB", "012345678B|          |          |          |          |", 9, 0},
	{"scroll at bottom", "1\r\n2\r\n3\r\n4\r\n5\r\n6", "2         |3         |4         |5         |6         |", 1, 4},
	{"cup", "\033[3;4HX", "          |          |   X      |          |          |", 4, 2},
	{"cup huge clamps", "\033[99999;99999HX", "          |          |          |          |         X|", 9, 4},
	{"cup overflowing digits", "\033[99999999999999999999;1HX", "          |          |          |          |X         |", 1, 4},
	{"cup zero means one", "\033[0;0HX", "X         |          |          |          |          |", 1, 0},
	{"cursor moves", "\033[3B\033[5CX\033[2A\033[2DY", "          |    Y     |          |     X    |          |", 5, 1},
	{"cursor up past top", "\033[9AX", "X         |          |          |          |          |", 1, 0},
	{"csi byte", "\033%@\233" "3;4HX", "          |          |   X      |          |          |", 4, 2},
	{"utf8 C1 csi", "\xc2\x9b" "3;4HX", "          |          |   X      |          |          |", 4, 2},
	{"utf8 lone csi byte", "\233" "3;4HX", "?3;4HX    |          |          |          |          |", 6, 0},
	{"next line", "abc\033[2EX", "abc       |          |X         |          |          |", 1, 2},
	{"previous line", "\033[4;5H\033[2FX", "          |X         |          |          |          |", 1, 1},
	{"down and right aliases", "\033[2e\033[3aX", "          |          |   X      |          |          |", 4, 2},
	{"column G", "abc\033[7GX", "abc   X   |          |          |          |          |", 7, 0},
	{"row d", "ab\033[4dX", "ab        |          |          |  X       |          |", 3, 3},
	{"erase to end of line", "abcdef\033[3G\033[K", "ab        |          |          |          |          |", 2, 0},
	{"erase to start of line", "abcdef\033[3G\033[1K", "   def    |          |          |          |          |", 2, 0},
	{"erase line", "abcdef\033[2K", "          |          |          |          |          |", 6, 0},
	{"erase display below", "aa\r\nbb\r\ncc\033[2;2H\033[J", "aa        |b         |          |          |          |", 1, 1},
	{"erase display above", "aa\r\nbb\r\ncc\033[2;1H\033[1J", "          | b        |cc        |          |          |", 0, 1},
	{"erase display all", "aa\r\nbb\033[2J", "          |          |          |          |          |", 2, 1},
	{"erase display bad mode", "aa\033[7J", "aa        |          |          |          |          |", 2, 0},
	{"erase chars", "abcdef\033[2G\033[3X", "a   ef    |          |          |          |          |", 1, 0},
	{"erase chars huge", "abcdef\033[2G\033[999X", "a         |          |          |          |          |", 1, 0},
	{"insert chars", "abcdef\033[2G\033[2@", "a  bcdef  |          |          |          |          |", 1, 0},
	{"insert chars huge", "abcdef\033[2G\033[65535@", "a         |          |          |          |          |", 1, 0},
	{"delete chars", "abcdef\033[2G\033[2P", "adef      |          |          |          |          |", 1, 0},
	{"delete chars beyond the rows", "abcdefghij\033[1G\033[7P", "hij       |          |          |          |          |", 0, 0},
	{"insert line", "1\r\n2\r\n3\033[2;1H\033[L", "1         |          |2         |3         |          |", 0, 1},
	{"delete line", "1\r\n2\r\n3\033[1;1H\033[M", "2         |3         |          |          |          |", 0, 0},
	{"delete lines huge", "1\r\n2\r\n3\033[2;1H\033[99999M", "1         |          |          |          |          |", 0, 1},
	{"insert mode", "abc\033[1G\033[4hXY\033[4lZ", "XYZbc     |          |          |          |          |", 3, 0},
	{"reverse index at top scrolls down", "a\033M", "          |a         |          |          |          |", 1, 0},
	{"index", "a\033D\033Eb", "a         |          |b         |          |          |", 1, 2},
	{"save restore", "ab\0337\033[4;4Hx\0338y", "aby       |          |          |   x      |          |", 3, 0},
	{"csi save restore", "ab\033[s\033[4;4Hx\033[uy", "aby       |          |          |   x      |          |", 3, 0},
	{"scroll region", "\033[2;3r1\r\n2\r\n3\r\n4", "1         |3         |4         |          |          |", 1, 2},
	{"bad scroll region ignored", "\033[4;2r\033[3;1H1\r\n2\r\n3\r\n4", "          |1         |2         |3         |4         |", 1, 4},
	{"origin mode", "\033[2;4r\033[?6h\033[1;1HX\033[9;1HY", "          |X         |          |Y         |          |", 1, 3},
	{"origin mode set and reset home the cursor", "\033[2;4r\033[4;4H\033[?6hX\033[4;4H\033[?6lY",
	 "Y         |X         |          |          |          |", 1, 0},
	{"reset", "abc\033cX", "X         |          |          |          |          |", 1, 0},
	{"decaln", "\033#8", "EEEEEEEEEE|EEEEEEEEEE|EEEEEEEEEE|EEEEEEEEEE|EEEEEEEEEE|", 0, 0},
	{"CAN ends sequence", "\033[3\030X", "X         |          |          |          |          |", 1, 0},
	{"control inside sequence", "ab\033[\b2GX", "aX        |          |          |          |          |", 2, 0},
	{"function key swallowed", "\033[[AX", "X         |          |          |          |          |", 1, 0},
	{"unknown final ignored", "\033[5zX", "X         |          |          |          |          |", 1, 0},
	// The seventeenth parameter separator ends the sequence; the rest is text.
	{"too many params", "\033[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1HX", "1;1;1HX   |          |          |          |          |", 7, 0},
	{"utf8 two byte no glyph", "\xc3\xa9", "?         |          |          |          |          |", 1, 0},
	{"utf8 cut short", "\xc3" "A", "?A        |          |          |          |          |", 2, 0},
	{"stray continuation", "\x80" "A", "?A        |          |          |          |          |", 2, 0},
	{"overlong", "\xc0\xaf" "A", "?A        |          |          |          |          |", 2, 0},
	{"double width", "\xe4\xb8\x80" "A", "? A       |          |          |          |          |", 3, 0},
	{"latin1 mode", "\033%@\xe9", "\xe9         |          |          |          |          |", 1, 0},
	{"DEL ignored", "a\x7f" "b", "ab        |          |          |          |          |", 2, 0},
};

TEST_F(Console, SequencesToCells)
{
	for (const ScreenCase &c : screen_cases) {
		SetUp();
		write(c.input);
		EXPECT_EQ(screen(), c.screen) << c.name;
		EXPECT_EQ(vc.x, c.x) << c.name;
		EXPECT_EQ(vc.y, c.y) << c.name;
		TearDown();
	}
}

TEST_F(Console, NulInTheMiddleIsSkipped)
{
	const unsigned char b[] = {'a', 0, 'b'};
	vc_emulate(&vc, nullptr, b, 3);
	EXPECT_EQ(row(0), "ab        ");
}

struct AttrCase {
	const char *name;
	const char *input;
	u8 attr;
};
const AttrCase attr_cases[] = {
	{"default", "", 0x07},
	{"red on blue", "\033[31;44m", 0x14},
	{"bright green", "\033[1;32m", 0x0a},
	{"bold toggles bit 3", "\033[1;37m", 0x0f},
	{"reverse", "\033[7m", 0x70},
	{"reverse red", "\033[31;7m", 0x40},
	{"blink", "\033[5m", 0x87},
	{"half", "\033[2m", 0x08},
	{"underline colour", "\033[4m", 0x03},
	{"italic colour", "\033[3m", 0x02},
	{"reset", "\033[31;44;1m\033[0m", 0x07},
	{"empty is reset", "\033[31m\033[m", 0x07},
	{"default fg", "\033[31;44m\033[39m", 0x17},
	{"default bg", "\033[31;44m\033[49m", 0x04},
	{"normal intensity", "\033[1m\033[22m", 0x07},
	{"each off code undoes its own", "\033[3;4;5;7m\033[23;24;25;27m", 0x07},
	{"an off code leaves the others", "\033[4;5m\033[25m", 0x03},
	{"38 underlines, 5 blinks, 196 ignored", "\033[38;5;196m", 0x83},
	{"bright colours ignored", "\033[91m", 0x07},
	{"huge param ignored", "\033[4294967295m", 0x07},
	{"half colour set", "\033[2;5]\033[2m", 0x05},
};

TEST_F(Console, GraphicRendition)
{
	for (const AttrCase &c : attr_cases) {
		SetUp();
		write(c.input);
		write("x");
		EXPECT_EQ(vc.attr, c.attr) << c.name;
		EXPECT_EQ(cell(0, 0), (u16)(c.attr << 8 | 'x')) << c.name;
		TearDown();
	}
}

TEST_F(Console, EraseUsesBackground)
{
	write("\033[44mab\033[2J");
	EXPECT_EQ(cell(0, 0), 0x1720);
	EXPECT_EQ(cell(9, 4), 0x1720);
	write("\033[0m\033[K");
	EXPECT_EQ(cell(5, 0), 0x0720);
}

TEST_F(Console, ScrolledInLinesUseEraseChar)
{
	write("\033[42m\033[5;1H\n");
	EXPECT_EQ(cell(0, 4), 0x2720);
}

TEST_F(Console, Answers)
{
	write("\033[6n");
	EXPECT_EQ(answers, "\033[1;1R");
	answers.clear();
	write("\033[3;5H\033[6n\033[5n\033[c\033Z\033[1c");
	EXPECT_EQ(answers, "\033[3;5R\033[0n\033[?6c\033[?6c");
}

TEST_F(Console, CursorReportInOriginMode)
{
	write("\033[2;4r\033[?6h\033[2;3H\033[6n");
	// The row is reported from the screen top plus the region top.
	EXPECT_EQ(answers, "\033[4;3R");
}

TEST_F(Console, PrivateModesAndKeyboardFlags)
{
	write("\033[?25l");
	EXPECT_EQ(vc.cursor_visible, 0u);
	write("\033[?25h\033[?1h\033=\033[20h");
	EXPECT_EQ(vc.cursor_visible, 1u);
	EXPECT_EQ(ckmode, 1);
	EXPECT_EQ(appkey, 1);
	EXPECT_EQ(lnm, 1);
	write("\033[?1000h");
	EXPECT_EQ(vc.mouse_report_mode, 2u);
	write("\033[?9h");
	EXPECT_EQ(vc.mouse_report_mode, 1u);
	write("\033[?9l");
	EXPECT_EQ(vc.mouse_report_mode, 0u);
	write("\033[?3;7c");
	EXPECT_EQ(vc.cursor_type, 3u | 7u << 8);
	write("\033[?0c");
	EXPECT_EQ(vc.cursor_type, 2u);
}

TEST_F(Console, NewlineModeAddsCarriageReturn)
{
	write("\033[20hab\ncd");
	EXPECT_EQ(row(1), "cd        ");
}

TEST_F(Console, ReverseScreenInvertsCells)
{
	write("a\033[?5h");
	EXPECT_EQ(cell(0, 0), 0x7061);
	write("b");
	EXPECT_EQ(cell(1, 0), 0x7062);
	write("\033[?5l");
	EXPECT_EQ(cell(0, 0), 0x0761);
}

TEST_F(Console, PrivateConsoleSettings)
{
	write("\033[10;440]\033[11;50]\a");
	EXPECT_EQ(vc.bell_hz, 440u);
	EXPECT_EQ(vc.bell_ticks, 50u);
	EXPECT_EQ(bells, 1);
	write("\033[11;5000]\a");
	EXPECT_EQ(vc.bell_ticks, 0u);
	EXPECT_EQ(bells, 1);
	write("\033[11]\033[10]");
	EXPECT_EQ(vc.bell_ticks, 125u);
	EXPECT_EQ(vc.bell_hz, 750u);
	write("\033[9;99]\033[14;61]");
	EXPECT_EQ(blank_minutes, 60u);
	EXPECT_EQ(vesa_off_minutes, 60u);
	write("\033[9;5]\033[14;7]");
	EXPECT_EQ(blank_minutes, 5u);
	EXPECT_EQ(vesa_off_minutes, 7u);
	write("\033[12;2]");
	EXPECT_EQ(switched_to, 1);
	switched_to = -1;
	write("\033[12;9]\033[12;0]\033[12;4000000000]");
	EXPECT_EQ(switched_to, -1);
	write("\033[1;4]\033[4mu");
	EXPECT_EQ(vc.underline_color, color_table[4]);
	write("\033[0m\033[33;41m\033[8]\033[0mz");
	EXPECT_EQ(vc.default_color, 0x46);
	EXPECT_EQ(cell(1, 0) >> 8, 0x46);
}

TEST_F(Console, LedsAndPalette)
{
	// A new console starts with the default colours.
	for (int j = 0; j < 16; j++) {
		EXPECT_EQ(vc.palette[3 * j], default_red[j]) << j;
		EXPECT_EQ(vc.palette[3 * j + 1], default_grn[j]) << j;
		EXPECT_EQ(vc.palette[3 * j + 2], default_blu[j]) << j;
	}
	write("\033[3q");
	EXPECT_EQ(led_state, 4);
	write("\033[9q");
	EXPECT_EQ(led_state, 4);
	write("\033[2;5H\033]P1aabbcc"); // a sequence before leaves no parameters behind
	EXPECT_EQ(vc.palette[3], 0xaa);
	EXPECT_EQ(vc.palette[4], 0xbb);
	EXPECT_EQ(vc.palette[5], 0xcc);
	write("\033]R");
	EXPECT_EQ(vc.palette[3], default_red[1]);
	write("\033[H\033]Pzq");
	EXPECT_EQ(row(0), "q         ");
}

TEST_F(Console, TabStops)
{
	write("\033[3G\033H\033[1G\tX");
	EXPECT_EQ(row(0), "  X       ");
	write("\033[3g\033[1G\tY");
	EXPECT_EQ(row(0), "  X      Y");
}

// The runs handed to the driver stay inside the row and show what the
// cells hold, also where the last column is written over and over.
TEST_F(Console, DrawnRunsStayInTheirRow)
{
	const struct {
		const char *input, *row0;
	} cases[] = {
		{"\033[?7l0123456789AB", "012345678B"},
		{"\033[?7l\033[9Gxyz", "        xz"},
		{"\033[?7l\033[10G\xe4\xb8\x80", "          "},
		{"0123456789AB", "0123456789"},
	};
	for (const auto &c : cases) {
		SetUp();
		vc.driver = &drawing_driver;
		master_display_fg = &vc;
		drawn.clear();
		write(c.input);
		std::string shown(vc.cols, ' ');
		for (const drawn_run &r : drawn) {
			ASSERT_GE(r.x, 0) << c.input;
			ASSERT_LE(r.x + r.count, (int)vc.cols) << c.input;
			for (int i = 0; i < r.count; i++)
				if (r.y == 0)
					shown[r.x + i] = (char)(r.cells[i] & 0xff);
		}
		EXPECT_EQ(shown, c.row0) << c.input;
		EXPECT_EQ(row(0), c.row0) << c.input;
		master_display_fg = nullptr;
	}
}

// A driver that keeps its rows 16 cells apart: it places an address and
// gives the start of the row after it.
u16 wide_rows[5][16];
unsigned long wide_getxy(vc_data *, unsigned long pos, int *px, int *py)
{
	unsigned long cell = (pos - (unsigned long)&wide_rows[0][0]) / 2;
	if (px)
		*px = (int)(cell % 16);
	if (py)
		*py = (int)(cell / 16);
	return (unsigned long)&wide_rows[cell / 16 + 1][0];
}
const con_driver_ops wide_driver = {.init = drv_init, .putcs = drv_putcs, .scroll = drv_scroll, .getxy = wide_getxy};

// A region redraw walks the driver's own rows, not the console's buffer.
TEST_F(Console, RegionRedrawFollowsTheDriversRows)
{
	for (unsigned r = 0; r < 5; r++)
		for (unsigned c = 0; c < 16; c++)
			wide_rows[r][c] = (u16)(0x0700 | (r * 16 + c));
	vc.driver = &wide_driver;
	drawn.clear();
	do_update_region(&vc, (unsigned long)&wide_rows[1][3], 12);
	vc.driver = &test_driver;
	ASSERT_EQ(drawn.size(), 2u);
	EXPECT_EQ(drawn[0].y, 1);
	EXPECT_EQ(drawn[0].x, 3);
	ASSERT_EQ(drawn[0].count, 7);
	EXPECT_EQ(drawn[0].cells[0], wide_rows[1][3]);
	EXPECT_EQ(drawn[0].cells[6], wide_rows[1][9]);
	EXPECT_EQ(drawn[1].y, 2);
	EXPECT_EQ(drawn[1].x, 0);
	ASSERT_EQ(drawn[1].count, 5);
	EXPECT_EQ(drawn[1].cells[0], wide_rows[2][0]);
	EXPECT_EQ(drawn[1].cells[4], wide_rows[2][4]);
}

// A driver that draws one cell at a time: what it last showed where.
std::vector<drawn_run> put;
void drv_putc(vc_data *, int c, int y, int x) { put.push_back({1, y, x, {(u16)c}}); }
const con_driver_ops putc_driver = {.init = drv_init, .putc = drv_putc, .scroll = drv_scroll};

// The pointer mark goes off a cell: an unchanged cell gets its value back,
// one written over meanwhile keeps (and shows) what it now holds.
TEST_F(Console, PointerMarkComesOffAsTheCellNowIs)
{
	vc.driver = &putc_driver;
	master_display_fg = &vc;
	write("ab");
	u16 a = cell(0, 0);
	complement_pos(&vc, 0);
	EXPECT_EQ(cell(0, 0), (u16)(a ^ vc.pointer_xor_mask));
	put.clear();
	complement_pos(&vc, 1);
	EXPECT_EQ(cell(0, 0), a);
	ASSERT_EQ(put.size(), 2u);
	EXPECT_EQ(put[0].cells[0], a);
	vc.screen_buffer[1] = 0x0758;
	put.clear();
	complement_pos(&vc, -1);
	EXPECT_EQ(cell(1, 0), 0x0758);
	ASSERT_EQ(put.size(), 1u);
	EXPECT_EQ(put[0].x, 1);
	EXPECT_EQ(put[0].cells[0], 0x0758);
	master_display_fg = nullptr;
	vc.driver = &test_driver;
}

// A tty stopped while the write is under way ends it, but the byte that
// cut a UTF-8 sequence short was already taken and is still processed.
TEST_F(Console, StopKeepsTheByteThatCutASequence)
{
	auto *tty = new tty_struct{};
	stop_tty_on_prewrite = tty;
	const unsigned char b[] = {0xc3, 'A', 'B'};
	int n = vc_emulate(&vc, tty, b, 3);
	stop_tty_on_prewrite = nullptr;
	EXPECT_EQ(n, 2);
	EXPECT_EQ(row(0), "?A        ");
	delete tty;
}

// Columns past the 256 the stops cover reuse the stops of the first 256.
TEST_F(Console, TabBeyondTheStopWords)
{
	ASSERT_EQ(vc_do_resize(nullptr, &vc, 300, 5), 0);
	write("\033[3g\033[257G\tX");
	EXPECT_EQ(vc.x, 299u);
	EXPECT_EQ(cell(299, 0) & 0xff, 'X');
	write("\033[9G\033H\033[258G\tY");
	EXPECT_EQ(cell(264, 0) & 0xff, 'Y');
}

// The default stops are every eighth column, across all the words that hold them.
TEST_F(Console, DefaultTabStopsEveryEighthColumn)
{
	ASSERT_EQ(vc_do_resize(nullptr, &vc, 80, 5), 0);
	write("\t\t\t\tX\033[26G\tY\033[2;60H\tZ");
	EXPECT_EQ(cell(32, 0) & 0xff, 'Y');
	EXPECT_EQ(cell(64, 1) & 0xff, 'Z');
	write("\033c\t\t\t\tX");
	EXPECT_EQ(cell(32, 0) & 0xff, 'X');
}

TEST_F(Console, LineDrawingSet)
{
	write("\033%@\033(0q\033(Bq");
	// No font map holds the line-drawing glyph: the emulator marks it.
	EXPECT_EQ(cell(1, 0) & 0xff, 'q');
	EXPECT_EQ(cell(0, 0) & 0xff, 'q');
}

TEST_F(Console, PrewriteStopDropsTheCharacter)
{
	prewrite_stop_char = 'b';
	write("abc\r\n");
	EXPECT_EQ(row(0), "ac        ");
	EXPECT_EQ(vc.y, 1u);
}

// The listener is asked about every character, controls and the bytes of
// a sequence included, and a stop answer drops them as well.
TEST_F(Console, PrewriteStopDropsControls)
{
	const struct {
		int stop;
		const char *input, *screen;
	} cases[] = {
		{'\n', "a\nb", "ab        |          |          |          |          |"},
		{'\033', "\033[2Ja", "[2Ja      |          |          |          |          |"},
		{'[', "\033[2;2Ha", ";2Ha      |          |          |          |          |"},
	};
	for (const auto &c : cases) {
		SetUp();
		prewrite_stop_char = c.stop;
		write(c.input);
		EXPECT_EQ(screen(), c.screen) << c.input;
	}
}

TEST_F(Console, StreamSplitAnywhere)
{
	const std::string s = "\033[2;3H\033[31mA\xc3\xa9\033[1;1HB";
	for (size_t cut = 0; cut <= s.size(); cut++) {
		SetUp();
		write(s.substr(0, cut));
		write(s.substr(cut));
		EXPECT_EQ(row(0), "B         ") << cut;
		EXPECT_EQ(row(1), "  A?      ") << cut;
		EXPECT_EQ(cell(2, 1), 0x0441) << cut;
		TearDown();
	}
}

// Resize keeps the rows around the cursor and never writes past the buffer.
TEST_F(Console, ResizeKeepsRowsAroundCursor)
{
	struct {
		unsigned old_rows, cursor_y, new_rows, first_kept;
	} cases[] = {{25, 20, 10, 15}, {40, 12, 10, 7}, {5, 2, 10, 0}, {25, 5, 10, 0}};
	for (auto &c : cases) {
		SetUp();
		ASSERT_EQ(vc_do_resize(nullptr, &vc, 10, c.old_rows), 0);
		for (unsigned r = 0; r < c.old_rows; r++)
			for (unsigned x = 0; x < 10; x++)
				vc.screen_buffer[r * 10 + x] = (u16)(0x0700 | (r & 0xff));
		vc.y = c.cursor_y;
		ASSERT_EQ(vc_do_resize(nullptr, &vc, 10, c.new_rows), 0);
		EXPECT_EQ(vc.rows, c.new_rows);
		EXPECT_EQ(vc.screen_buffer[0] & 0xff, c.first_kept) << c.old_rows << "/" << c.cursor_y;
		EXPECT_LT(vc.y, vc.rows);
		TearDown();
	}
}

TEST_F(Console, ResizeBounds)
{
	EXPECT_EQ(vc_do_resize(nullptr, &vc, 40000, 5), -EINVAL);
	EXPECT_EQ(vc_do_resize(nullptr, &vc, 5, 40000), -EINVAL);
	EXPECT_EQ(vc_do_resize(nullptr, nullptr, 5, 5), -ENXIO);
	unsigned short *before = vc.screen_buffer;
	resize_events = 0;
	EXPECT_EQ(vc_do_resize(nullptr, &vc, 0, 0), 0);
	EXPECT_EQ(vc.screen_buffer, before);
	EXPECT_EQ(resize_events, 0u);
	write("abcdefghij");
	ASSERT_EQ(vc_do_resize(nullptr, &vc, 4, 0), 0);
	EXPECT_EQ(resize_events, 1u); // waiters on a resize are told
	EXPECT_EQ(row(0), "abcd");
	EXPECT_EQ(vc.x, 3u);
	write("\033[99;99HZ");
	EXPECT_EQ(cell(3, 4) & 0xff, 'Z');
	ASSERT_EQ(vc_do_resize(nullptr, &vc, 6, 2), 0);
	EXPECT_EQ(vc.bottom, 2u);
	EXPECT_EQ(row(1), "   Z  ");
}

// The marks a resize finds on the screen are taken off in the old layout:
// the kept rows come over clean, and nothing is left to undo at offsets
// that name other cells (or lie past the smaller buffer) afterwards.
TEST_F(Console, ResizeTakesOffSelectionAndSoftCursor)
{
	auto fill = [&](unsigned rows) {
		ASSERT_EQ(vc_do_resize(nullptr, &vc, 10, rows), 0);
		for (unsigned r = 0; r < rows; r++)
			for (unsigned x = 0; x < 10; x++)
				vc.screen_buffer[r * 10 + x] = (u16)(0x0700 | r);
	};
	auto expect_rows_from = [&](unsigned first) {
		for (unsigned r = 0; r < vc.rows; r++)
			for (unsigned x = 0; x < vc.cols; x++)
				EXPECT_EQ(cell(x, r), (u16)(0x0700 | (first + r))) << x << "," << r;
	};

	// Selection on row 9 of 12; with the cursor on row 10 the last four
	// rows stay, so row 9 becomes row 1 of the smaller screen.
	fill(12);
	vc.y = 10;
	invert_screen(&vc, 9 * 20, 10, 1);
	sel_holder = &vc;
	sel_offset = 9 * 20;
	sel_bytes = 10;
	ASSERT_EQ(vc_do_resize(nullptr, &vc, 10, 4), 0);
	EXPECT_EQ(sel_holder, nullptr);
	expect_rows_from(8);
	sel_holder = nullptr;

	// A software cursor on the shown console, on row 10 before the resize.
	fill(12);
	master_display_fg = &vc;
	fg_console = vc.num;
	vc.cursor_visible = 1;
	vc.cursor_type = 0x10 | (0x77 << 8);
	gotoxy(&vc, 2, 10);
	set_cursor(&vc);
	ASSERT_EQ(cell(2, 10), 0x700a);
	ASSERT_EQ(vc_do_resize(nullptr, &vc, 10, 4), 0);
	hide_cursor(&vc);
	expect_rows_from(8);
	master_display_fg = nullptr;
	fg_console = 0;
}

TEST_F(Console, ScrollRegionBounds)
{
	write("1\r\n2\r\n3\r\n4\r\n5");
	scrup(&vc, 1, 4, 99);
	EXPECT_EQ(screen(), "1         |4         |          |          |5         |");
	scrup(&vc, 3, 3, 1);
	scrdown(&vc, 4, 2, 1);
	scrup(&vc, 0, 9, 1);
	EXPECT_EQ(screen(), "1         |4         |          |          |5         |");
}

TEST_F(Console, GotoxyClamps)
{
	gotoxy(&vc, -5, -5);
	EXPECT_EQ(vc.x, 0u);
	EXPECT_EQ(vc.y, 0u);
	vc.top = 2;
	vc.bottom = 4;
	vc.origin_mode = 1;
	gotoxy(&vc, 3, 0);
	EXPECT_EQ(vc.y, 2u);
	gotoxy(&vc, 3, 10);
	EXPECT_EQ(vc.y, 3u);
}
} // namespace

namespace {
struct GlyphCase {
	const char *name;
	const char *input;
	u16 glyph;	// the first cell's glyph (low 8 bits)
	bool inverted;	// drawn with swapped colours (no glyph for the character)
};

// With the default font map: characters go through the byte tables and the
// map to PC font positions.
const GlyphCase glyph_cases[] = {
	{"ascii", "A", 'A', false},
	{"utf8 e acute", "\xc3\xa9", 0x82, false},
	{"utf8 A grave shares A", "\xc3\x80", 'A', false},
	{"utf8 box drawing", "\xe2\x94\x80", 0xc4, false},
	{"utf8 smiley", "\xe2\x98\xba", 0x01, false},
	{"utf8 without a glyph", "\xe4\xb8\x80", 0xfe, false},
	{"utf8 direct to font", "\xef\x80\x99", 0x19, false},
	{"latin-1 byte", "\033%@\xe9", 0x82, false},
	{"graphics set q", "\033%@\033(0q", 0xc4, false},
	{"graphics set a", "\033%@\033(0a", 0xb1, false},
	{"shift out to graphics G1", "\033%@\033)0\016q", 0xc4, false},
	{"shift in back to G0", "\033%@\033)0\016\017q", 'q', false},
	{"designating the shifted-to G1", "\033%@\033)0\016\033)Bq", 'q', false},
	{"pc set byte", "\033%@\033(U\xb3", 0xb3, false},
	{"sgr 11 shows controls", "\033%@\033[11m\x04", 0x04, false},
	{"sgr 12 forces the high bit", "\033%@\033[12mA", 0xc1, false},
};

TEST_F(Console, GlyphsThroughTheDefaultMap)
{
	for (const GlyphCase &c : glyph_cases) {
		SetUp();
		ASSERT_EQ(con_set_default_unimap(&vc), 0);
		write(c.input);
		EXPECT_EQ(cell(0, 0) & 0xff, c.glyph) << c.name;
		EXPECT_EQ((cell(0, 0) >> 8) == 0x70, c.inverted) << c.name;
		con_free_unimap(&vc);
	}
}

// A map of a few glyphs: the fallbacks for characters it lacks.
TEST_F(Console, GlyphsThroughASmallMap)
{
	const unipair pairs[] = {{' ', 0x5f}, {'A', 'A'}, {0xfffd, 0xfe}, {0xd800, 'S'}, {0xffff, 'T'}};
	ASSERT_EQ(con_set_unimap(&vc, 5, pairs), 0);
	// The second half of a wide character is the map's space.
	write("\xe4\xb8\x80");
	EXPECT_EQ(cell(0, 0) & 0xff, 0xfe);
	EXPECT_EQ(cell(1, 0) & 0xff, 0x5f);
	// With controls shown the bytes are not decoded: a byte whose character
	// the map lacks is drawn as the glyph of its own number.
	write("\033[11m\xe9\033[10m\xc3\xa9");
	EXPECT_EQ(cell(2, 0), 0x07e9);
	EXPECT_EQ(cell(3, 0), 0x07fe);
	// Surrogates and the non-characters are never looked up.
	write("\r\xed\xa0\x80\xef\xbf\xbf");
	EXPECT_EQ(cell(0, 0), 0x07fe);
	EXPECT_EQ(cell(1, 0), 0x07fe);
	write("\033[1;5H");
	// Without a replacement glyph either: '?' with the colours swapped.
	ASSERT_EQ(con_clear_unimap(&vc, nullptr), 0);
	const unipair a_only[] = {{'A', 'A'}};
	ASSERT_EQ(con_set_unimap(&vc, 1, a_only), 0);
	write("\033[31;44m\xe4\xb8\x80");
	EXPECT_EQ(cell(4, 0), 0x413f);
	EXPECT_EQ(cell(5, 0), 0x4120);
	con_free_unimap(&vc);
}

// Restoring the cursor brings back the rendition and the G sets, and the
// translation of the set that was selected.
TEST_F(Console, RestoreCursorBringsBackRenditionAndCharsets)
{
	ASSERT_EQ(con_set_default_unimap(&vc), 0);
	write("\033%@\033[31;44;1m\033)0\016\0337\033[0m\017\033)B\0338q");
	EXPECT_EQ(cell(0, 0), 0x1cc4);
	EXPECT_EQ(vc.charset, 1u);
	EXPECT_EQ(vc.g1_charset, GRAF_MAP);
	con_free_unimap(&vc);
}

TEST_F(Console, PointerMaskSequence)
{
	u16 dflt = vc.pointer_xor_mask;
	write("\033[?3;4m");
	EXPECT_EQ(vc.pointer_xor_mask, 0x0304);
	write("\033[?0m");
	EXPECT_EQ(vc.pointer_xor_mask, dflt);
}

TEST_F(Console, MouseReportAnswer)
{
	vc.mouse_report_mode = 2;
	fg_console = 1;
	EXPECT_EQ(mouse_reporting(), 2);
	mouse_report(nullptr, 3, 0, 4);
	EXPECT_EQ(answers, std::string("\033[M#!%"));
	fg_console = 0;
}
} // namespace
