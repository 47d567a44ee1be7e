#pragma once
// What the class core shares with its attribute files.
#include "vorix/power_supply.h"

struct class_;
struct device;
struct kobj_uevent_env;

extern class_ *power_supply_class;

[[nodiscard]] int power_supply_create_attrs(power_supply *psy);
void power_supply_remove_attrs(power_supply *psy);
int power_supply_uevent(device *dev, kobj_uevent_env *env);
