// The early console: earlyprintk= parsing seen through the 16550 register
// writes and the console registrations, serial output, and the VGA text
// screen with its scrolling. The console's state lives for the whole
// start-up (the option is taken once), so each case runs in a child
// process of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "asm/bootparam.h"
#include "asm/io.h"
#include "host_support.h"
#include "vorix/console.h"
#include "vorix/init.h"
#include "vorix/printk.h"

constexpr int CELLS = 0x4000;

extern "C" {
struct boot_params boot_params;
extern unsigned long host_page_offset;
}
// The text screen, where the direct mapping puts physical 0xb8000.
static u16 host_vga_text[CELLS];

namespace {

std::vector<console *> registered;

// The 16550s: register writes in order, the line-control values, and the
// transmitter's readiness.
std::vector<std::pair<u16, u8>> port_writes;
std::map<u16, u8> lcr;
bool tx_ready = true;
long lsr_reads;
// Divisor programming in progress: port base with the latch open.
int latch_base = -1;
unsigned latch_div;

u8 fake_inb(u16 port)
{
	switch (port & 7) {
	case 5:
		lsr_reads++;
		return tx_ready ? 0x20 : 0;
	case 3:
		return lcr[port];
	default:
		return 0xff;
	}
}

void fake_outb(u8 v, u16 port)
{
	port_writes.push_back({port, v});
	int reg = port & 7, base = port & ~7;
	if (reg == 3) {
		lcr[port] = v;
		if (v & 0x80) {
			latch_base = base;
			latch_div = 0;
		} else if (latch_base == base) {
			char buf[40];
			std::snprintf(buf, sizeof(buf), "init %#x/%u;", base, latch_div);
			host_log_append(buf);
			latch_base = -1;
		}
	} else if (latch_base == base && reg <= 1) {
		latch_div |= (unsigned)v << (8 * reg);
	}
}

// Bytes sent on the transmit register of a port.
std::string sent(u16 base)
{
	std::string s;
	for (auto &[port, v] : port_writes)
		if (port == base && latch_base != base)
			s += (char)v;
	return s;
}

}  // namespace

extern "C" void register_console(console *con)
{
	char buf[64];
	std::snprintf(buf, sizeof(buf), "reg %s %#x;", con->name, (unsigned)(u16)con->flags);
	host_log_append(buf);
	registered.push_back(con);
	// As the console layer does when no console= was given.
	if (con->index < 0)
		con->index = 0;
}

namespace {

// Runs fn in a fresh child process and returns what it produced.
std::string in_child(const std::function<std::string()> &fn)
{
	int fd[2];
	EXPECT_EQ(pipe(fd), 0);
	std::fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		close(fd[0]);
		host_inb = fake_inb;
		host_outb = fake_outb;
		host_page_offset = (unsigned long)host_vga_text - 0xb8000;
		(void)host_log_take();
		std::string s = fn();
		for (size_t off = 0; off < s.size();) {
			ssize_t n = write(fd[1], s.data() + off, s.size() - off);
			if (n <= 0)
				_exit(3);
			off += (size_t)n;
		}
		_exit(0);
	}
	close(fd[1]);
	std::string out;
	char buf[4096];
	for (ssize_t n; (n = read(fd[0], buf, sizeof(buf))) > 0;)
		out.append(buf, (size_t)n);
	close(fd[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
	return out;
}

void screen(int isvga, int cols, int lines, int row)
{
	boot_params.screen_info.orig_video_isVGA = (u8)isvga;
	boot_params.screen_info.orig_video_cols = (u8)cols;
	boot_params.screen_info.orig_video_lines = (u8)lines;
	boot_params.screen_info.orig_y = (u8)row;
}

// The option handler, given the value in a buffer of exactly its size.
void earlyprintk(const char *value)
{
	for (const setup_option *p = __start___setup; p < __stop___setup; p++) {
		if (p->early && !std::strcmp(p->str, "earlyprintk")) {
			size_t n = std::strlen(value) + 1;
			std::unique_ptr<char[]> buf(new char[n]);
			std::memcpy(buf.get(), value, n);
			EXPECT_EQ(p->setup_func(buf.get()), 0);
			return;
		}
	}
	ADD_FAILURE() << "no earlyprintk option";
}

TEST(EarlyPrintk, OptionValues)
{
	struct Case {
		const char *value;
		int isvga;
		const char *want;
	} cases[] = {
		{"serial,ttyS1,115200", 1, "init 0x2f8/1;reg earlyser 0x49;"},
		{"ttyS0,38400", 1, "init 0x3f8/3;reg earlyser 0x49;"},
		{"serial,0x3e8,57600", 1, "init 0x3e8/2;reg earlyser 0x49;"},
		{"serial,0x2f8", 1, "init 0x2f8/12;reg earlyser 0x49;"},
		{"serial,keep", 1, "init 0x3f8/12;reg earlyser 0x41;"},
		{"vga", 1, "reg earlyvga 0x49;"},
		{"vga,keep", 1, "reg earlyvga 0x41;"},
		{"vga", 0, ""},
		{"ttyS5", 1, "init 0x3f8/12;reg earlyser 0x49;"},
		{"ttyS1,0", 1, "init 0x2f8/12;reg earlyser 0x49;"},
		{"ttyS1,fast", 1, "init 0x2f8/12;reg earlyser 0x49;"},
		{"ttyS0,0x2580", 1, "init 0x3f8/12;reg earlyser 0x49;"},
		{"ttyS0,230400", 1, "init 0x3f8/1;reg earlyser 0x49;"},
		{"serial,vga", 1,
		 "init 0x3f8/12;reg earlyser 0x49;<2>ERROR: earlyprintk= earlyvga already used\n"},
		// Skips that end at the end of the value.
		{"serial", 1, "init 0x3f8/12;reg earlyser 0x49;"},
		{"serial,ttyS", 1, "init 0x3f8/12;reg earlyser 0x49;"},
		{"ttyS", 1, "init 0x3f8/12;reg earlyser 0x49;"},
		{"nothing", 1, ""},
	};
	for (auto &c : cases) {
		std::string got = in_child([&] {
			screen(c.isvga, 80, 25, 0);
			earlyprintk(c.value);
			return host_log_take();
		});
		EXPECT_EQ(got, c.want) << c.value;
	}
}

TEST(EarlyPrintk, SerialPortProgramming)
{
	std::string got = in_child([] {
		earlyprintk("ttyS1,115200");
		std::string s;
		for (auto &[port, v] : port_writes)
			s += std::to_string(port - 0x2f8) + "=" + std::to_string(v) + " ";
		return s;
	});
	// 8n1, no interrupts, no FIFO, DTR+RTS, then the divisor under the latch.
	EXPECT_EQ(got, "3=3 1=0 2=0 4=3 3=131 0=1 1=0 3=3 ");
}

TEST(EarlyPrintk, SecondOptionIsIgnored)
{
	std::string got = in_child([] {
		earlyprintk("ttyS0");
		earlyprintk("ttyS1,115200");
		earlyprintk("vga");
		return host_log_take();
	});
	EXPECT_EQ(got, "init 0x3f8/12;reg earlyser 0x49;");
}

TEST(EarlyPrintk, SerialOutput)
{
	std::string got = in_child([] {
		earlyprintk("ttyS0");
		port_writes.clear();
		early_printk("a\nb%d", 7);
		std::string s = sent(0x3f8) + "|";

		// No answer from the port: give up polling, send anyway.
		port_writes.clear();
		tx_ready = false;
		lsr_reads = 0;
		early_printk("x");
		s += sent(0x3f8) + "|" + std::to_string(lsr_reads) + "|";

		// Cut to the buffer.
		tx_ready = true;
		port_writes.clear();
		early_printk("%s", std::string(600, 'y').c_str());
		return s + std::to_string(sent(0x3f8).size());
	});
	EXPECT_EQ(got, "a\r\nb7|x|65535|511");
}

std::string cells(int from, int n)
{
	std::string s;
	char buf[8];
	for (int i = from; i < from + n; i++) {
		std::snprintf(buf, sizeof(buf), "%04x ", host_vga_text[i]);
		s += buf;
	}
	return s;
}
std::string row_text(int cols, int row)
{
	std::string s;
	for (int i = 0; i < cols; i++) {
		u16 c = host_vga_text[row * cols + i];
		s += (c >> 8) == 0x07 ? (char)(c & 0xff) : '?';
	}
	return s;
}

TEST(EarlyPrintk, UnregisteredConsoleScrollsTheVgaScreen)
{
	std::string got = in_child([] {
		for (int i = 0; i < CELLS; i++)
			host_vga_text[i] = (u16)i;
		// The first character scrolls; carriage returns are ignored.
		early_printk("hi\r\nyo");
		std::string s = cells(0, 1) + cells(22 * 80, 1) + "|";
		s += row_text(80, 23).substr(0, 4) + "|" + row_text(80, 24).substr(0, 4) + "|";
		return s + cells(25 * 80, 1);
	});
	// Row 0 held old row 2, row 22 old row 24; nothing below the screen moves.
	EXPECT_EQ(got, "00a0 0780 |hi  |yo  |07d0 ");
}

TEST(EarlyPrintk, VgaGeometryFromTheBootLoader)
{
	std::string got = in_child([] {
		for (int i = 0; i < CELLS; i++)
			host_vga_text[i] = 0xdead;
		screen(1, 40, 10, 3);
		earlyprintk("vga");
		// Wraps at 40 columns, then fills and scrolls a 40x10 screen.
		early_printk("%s\n", std::string(45, 'A').c_str());
		std::string s = row_text(40, 3) + "|" + row_text(40, 4).substr(0, 6) + "|";
		for (int i = 0; i < 12; i++)
			early_printk("line %d\n", i);
		s += row_text(40, 8).substr(0, 7) + "|" + row_text(40, 9) + "|";
		return s + cells(400, 1);
	});
	EXPECT_EQ(got, std::string(40, 'A') + "|AAAAA?|line 10|line 11" + std::string(33, ' ') +
			       "|dead ");
}

TEST(EarlyPrintk, BadVgaGeometryKeepsTheDefault)
{
	for (auto [cols, lines] : {std::pair{80, 0}, std::pair{0, 25}, std::pair{255, 255}}) {
		std::string got = in_child([cols = cols, lines = lines] {
			for (int i = 0; i < CELLS; i++)
				host_vga_text[i] = 0xdead;
			screen(1, cols, lines, 0);
			earlyprintk("vga");
			for (int i = 0; i < 30; i++)
				early_printk("%d\n", i % 10);
			return row_text(80, 24).substr(0, 1) + cells(80 * 25, 1);
		});
		EXPECT_EQ(got, "9dead ") << cols << "x" << lines;
	}
}

TEST(EarlyPrintk, WriteStopsAtLengthOrNul)
{
	std::string got = in_child([] {
		screen(1, 80, 25, 0);
		earlyprintk("vga");
		console *con = registered.at(0);
		// Exactly three characters, no terminator after them.
		std::unique_ptr<char[]> three(new char[3]{'a', 'b', 'c'});
		con->write(con, three.get(), 3);
		con->write(con, "de\0fg", 5);
		con->write(con, "\xe9", 1);
		return row_text(80, 0).substr(0, 6) + cells(5, 1);
	});
	EXPECT_EQ(got, "abcde\xe9" "07e9 ");
}

}  // namespace
