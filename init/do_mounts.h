#pragma once
// Root device naming and mounting (init/do_mounts*.cc).
#include "vorix/compiler.h"
#include "vorix/types.h"

// Kernel device numbers: 12-bit major, 20-bit minor.
constexpr dev_t root_mkdev(unsigned major, unsigned minor) { return ((dev_t)major << 20) | minor; }
constexpr dev_t Root_NFS = root_mkdev(0, 255);
constexpr dev_t Root_RAM0 = root_mkdev(1, 0);

__BEGIN_C
// "major:minor", a hexadecimal number in the 32-bit user encoding, or a
// /dev/ name the block-device registry knows; 0 when it names nothing.
dev_t name_to_dev_t(const char *name);
// The block-device registry's look-up of a disk name ('!' for '/') and
// partition number (0: the whole disk); 0 when unknown.
dev_t blk_lookup_devt(const char *name, int partno);

void prepare_namespace(void);
// Assembles the RAID arrays found on auto-detect partitions.
void md_run_setup(void);
void mount_block_root(const char *name, int flags);
void mount_root(void);
int initrd_load(void);
int rd_load_image(const char *from);
int rd_load_disk(int n);
// A block special node for dev, made afresh.
long create_dev(const char *name, dev_t dev);
__END_C
