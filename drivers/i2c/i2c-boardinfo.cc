// Board information for I2C buses: declarations kept, in the order made,
// until a bus core with that number asks for them. Bus numbers above the
// highest declared one are left to buses numbered dynamically.
#include "vorix/i2c.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/slab.h"
#include "vorix/string.h"

extern "C" {
DECLARE_RWSEM(__i2c_board_lock);
EXPORT_SYMBOL_GPL(__i2c_board_lock);
LIST_HEAD(__i2c_board_list);
EXPORT_SYMBOL_GPL(__i2c_board_list);
int __i2c_first_dynamic_bus_num;
EXPORT_SYMBOL_GPL(__i2c_first_dynamic_bus_num);

// Start-up only. -ENOMEM stops at the declaration that could not be kept;
// the ones before it stay.
int __init i2c_register_board_info(int busnum, const i2c_board_info *info, unsigned n)
{
	int status = 0;
	down_write(&__i2c_board_lock);
	if (busnum >= __i2c_first_dynamic_bus_num)
		__i2c_first_dynamic_bus_num = busnum + 1;
	for (unsigned i = 0; i < n; i++, info++) {
		auto *devinfo = (i2c_devinfo *)kzalloc(sizeof(i2c_devinfo), GFP_KERNEL);
		if (!devinfo) {
			status = -ENOMEM;
			break;
		}
		devinfo->busnum = busnum;
		devinfo->board_info = *info;
		list_add_tail(&devinfo->list, &__i2c_board_list);
	}
	up_write(&__i2c_board_lock);
	return status;
}
}
