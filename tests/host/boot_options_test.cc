// The boot command line's leftovers: arguments and environment of the
// first program, early options, and the deferred too-many panics.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "init/boot_options.h"
#include "vorix/init.h"
#include "vorix/moduleparam.h"

extern "C" {
extern int console_printk[4];
bool initcall_debug;
unsigned int reset_devices;
unsigned int setup_max_cpus = 8;
char boot_command_line[2048];
void arch_disable_smp_support(void) {}
}

namespace {

// Copies entries up to the first null pointer, so a gap in the array would hide whatever follows
// it. Copying into strings makes the comparisons go by content and not by address.
std::vector<std::string> list_of(const char *const *l)
{
	std::vector<std::string> v;
	for (int i = 0; l[i]; i++)
		v.push_back(l[i]);
	return v;
}

class BootOptions : public ::testing::Test {
protected:
	void SetUp() override
	{
		// These arrays and the pointers below are globals that outlive a test, so each slot is
		// cleared before the defaults go in.
		for (auto &a : argv_init)
			a = nullptr;
		for (auto &e : envp_init)
			e = nullptr;
		argv_init[0] = "init";
		envp_init[0] = "HOME=/";
		envp_init[1] = "TERM=vorix";
		execute_command = ramdisk_execute_command = nullptr;
		panic_later = panic_param = nullptr;
		console_printk[0] = 7;
	}

	// The full parse of start-up: the core parameters, then the leftovers.
	void boot(const char *cmdline)
	{
		// The lists keep pointers into the command line, so it stays alive.
		bufs_.emplace_back(cmdline);
		(void)parse_args("Booting kernel", bufs_.back().data(), __start___param,
				 (unsigned)(__stop___param - __start___param), unknown_bootoption);
	}

	// A deque, because adding an element leaves the existing ones where they are. In a growing
	// vector the strings could move, and a short string keeps its characters inside the object, so
	// pointers from an earlier boot() would dangle.
	std::deque<std::string> bufs_;
};

TEST_F(BootOptions, InitDropsEarlierWordsAndKeepsLaterOnes)
{
	boot("a init=/bin/foo b");
	EXPECT_STREQ(execute_command, "/bin/foo");
	EXPECT_EQ(list_of(argv_init), (std::vector<std::string>{"init", "b"}));
}

TEST_F(BootOptions, RdinitSetsTheRamdiskProgram)
{
	boot("x rdinit=/sbin/start y");
	EXPECT_STREQ(ramdisk_execute_command, "/sbin/start");
	EXPECT_EQ(list_of(argv_init), (std::vector<std::string>{"init", "y"}));
}

TEST_F(BootOptions, EnvironmentReplacesSameNameAndAppendsOthers)
{
	boot("HOME=/x LANG=C TERM=dumb");
	// HOME and TERM keep slots 0 and 1 whatever their order on the command line; LANG, though
	// given before TERM, takes the next free slot, 2.
	EXPECT_EQ(list_of(envp_init), (std::vector<std::string>{"HOME=/x", "TERM=dumb", "LANG=C"}));
}

TEST_F(BootOptions, QuotedValueLosesItsQuotes)
{
	boot("MSG=\"two words\" last");
	EXPECT_EQ(list_of(envp_init),
		  (std::vector<std::string>{"HOME=/", "TERM=vorix", "MSG=two words"}));
	EXPECT_EQ(list_of(argv_init), (std::vector<std::string>{"init", "last"}));
}

TEST_F(BootOptions, ModuleParametersOfAbsentModulesAreDropped)
{
	boot("foo.bar=1 foo.flag plain");
	EXPECT_EQ(list_of(argv_init), (std::vector<std::string>{"init", "plain"}));
	EXPECT_EQ(list_of(envp_init), (std::vector<std::string>{"HOME=/", "TERM=vorix"}));
}

TEST_F(BootOptions, EarlyOptionsAreNotPassedOn)
{
	// Without special handling loglevel=3 would look like an environment variable, and quiet and
	// debug like arguments, so both lists are checked.
	boot("loglevel=3 quiet debug keep");
	EXPECT_EQ(list_of(argv_init), (std::vector<std::string>{"init", "keep"}));
	EXPECT_EQ(list_of(envp_init), (std::vector<std::string>{"HOME=/", "TERM=vorix"}));
}

TEST_F(BootOptions, ThirtyThirdWordDefersAPanicNamingIt)
{
	std::string cmd;
	for (int i = 1; i <= 33; i++)
		cmd += "w" + std::to_string(i) + " ";
	boot(cmd.c_str());
	ASSERT_NE(panic_later, nullptr);
	EXPECT_STREQ(panic_later, "Too many boot init vars at `%s'");
	EXPECT_STREQ(panic_param, "w33");
	// "init" plus w1 to w32 make 33 entries; w33 finds no room, and slot 33 stays null to end the
	// list.
	EXPECT_EQ(list_of(argv_init).size(), 33u);
	EXPECT_EQ(argv_init[33], nullptr);
}

TEST_F(BootOptions, TooManyEnvironmentVariablesDefersAPanic)
{
	std::string cmd;
	// The two defaults plus V1 to V31 fill exactly 33 entries, which is still accepted.
	for (int i = 1; i <= 31; i++)
		cmd += "V" + std::to_string(i) + "=1 ";
	boot(cmd.c_str());
	EXPECT_EQ(panic_later, nullptr);
	EXPECT_EQ(list_of(envp_init).size(), 33u);
	// The lists carry over from the first call, so EXTRA is the first variable without room. MORE
	// fails too but must not replace the name already recorded.
	boot("EXTRA=1 MORE=2");
	EXPECT_STREQ(panic_later, "Too many boot env vars at `%s'");
	EXPECT_STREQ(panic_param, "EXTRA=1");
	EXPECT_EQ(envp_init[33], nullptr);
}

TEST_F(BootOptions, LaterEarlyOptionWins)
{
	strcpy(boot_command_line, "quiet debug");
	parse_early_options(boot_command_line);
	// In these checks debug gives level 10 and quiet gives 4, so swapping the two words shows that
	// the last one decides.
	EXPECT_EQ(console_printk[0], 10);
	char other[] = "debug quiet";
	parse_early_options(other);
	EXPECT_EQ(console_printk[0], 4);
	char lvl[] = "loglevel=2";
	parse_early_options(lvl);
	EXPECT_EQ(console_printk[0], 2);
}

} // namespace
