#pragma once
// The AT keyboard driver's machine table and the fix-ups it installs.
#include "vorix/compiler.h"
#include "vorix/dmi.h"

struct atkbd;

__BEGIN_C
// Both return 0 so that every matching row is applied, later rows over
// earlier ones.
int atkbd_setup_forced_release(const dmi_system_id *id);
int atkbd_setup_scancode_fixup(const dmi_system_id *id);
unsigned atkbd_oqo_01plus_scancode_fixup(atkbd *atkbd, unsigned code);

extern const dmi_system_id atkbd_dmi_quirk_table[];
// Lists of set 2 internal codes ended by -1U.
extern const unsigned int atkbd_dell_laptop_forced_release_keys[];
extern const unsigned int atkbd_hp_forced_release_keys[];
extern const unsigned int atkbd_volume_forced_release_keys[];
extern const unsigned int atkbd_samsung_forced_release_keys[];
extern const unsigned int atkbd_amilo_pi3525_forced_release_keys[];
extern const unsigned int atkbd_amilo_xi3650_forced_release_keys[];
extern const unsigned int atkbd_soltech_ta12_forced_release_keys[];
__END_C
