#pragma once
// Declarations of I2C devices made by board set-up code before any I2C
// bus driver exists; a bus core takes them from __i2c_board_list.
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/rwsem.h"
#include "vorix/types.h"

#define I2C_NAME_SIZE 20

struct i2c_board_info {
	char type[I2C_NAME_SIZE];
	unsigned short flags;
	unsigned short addr;
	void *platform_data;
	void *archdata;
	int irq;
};

struct i2c_devinfo {
	list_head list;
	int busnum;
	i2c_board_info board_info;
};

__BEGIN_C
extern rw_semaphore __i2c_board_lock;
extern list_head __i2c_board_list;
extern int __i2c_first_dynamic_bus_num;

[[nodiscard]] int i2c_register_board_info(int busnum, const i2c_board_info *info, unsigned n);
__END_C
