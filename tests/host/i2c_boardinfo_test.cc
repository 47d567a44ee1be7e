// The I2C board-information registry: list order across calls and the
// dynamic bus-number floor.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "vorix/i2c.h"

namespace {

// Feeds several board tables into the global registration list and reads the whole list back as
// text. The list and the floor carry over from row to row, so the steps only hold in the order
// given.
std::vector<std::string> listing()
{
	std::vector<std::string> out;
	i2c_devinfo *d;
	list_for_each_entry(d, &__i2c_board_list, list)
		out.push_back(std::to_string(d->busnum) + ":" + d->board_info.type + "@" +
			      std::to_string(d->board_info.addr));
	return out;
}

TEST(I2cBoardInfo, DeclarationsKeepCallOrderAndRaiseTheFloor)
{
	static const i2c_board_info bus3[] = {{"rtc", 0, 0x68}, {"eeprom", 0, 0x50}};
	static const i2c_board_info bus1[] = {{"temp", 0, 0x48}};
	static const i2c_board_info bus3_more[] = {{"mux", 0, 0x70}};
	EXPECT_EQ(__i2c_first_dynamic_bus_num, 0);
	struct step {
		int bus;
		const i2c_board_info *info;
		unsigned n;
		int floor;
	} steps[] = {
		{5, nullptr, 0, 6},	// nothing declared, floor still raised
		{3, bus3, 2, 6},
		{1, bus1, 1, 6},	// lower bus: floor stays
		{3, bus3_more, 1, 6},
		{7, nullptr, 0, 8},
	};
	// The expected floor is one past the highest bus so far: bus 5 gives 6, buses 3 and 1 leave
	// it, bus 7 gives 8.
	for (const step &s : steps) {
		EXPECT_EQ(i2c_register_board_info(s.bus, s.info, s.n), 0);
		EXPECT_EQ(__i2c_first_dynamic_bus_num, s.floor) << "bus " << s.bus;
	}
	// Addresses print in decimal, so 0x68 reads as 104.
	EXPECT_EQ(listing(), (std::vector<std::string>{"3:rtc@104", "3:eeprom@80", "1:temp@72", "3:mux@112"}));
}

}  // namespace
