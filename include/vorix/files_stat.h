#pragma once
// The open-file counters shown as fs.file-nr and fs.file-max.
#include "vorix/compiler.h"

struct files_stat_struct {
	int nr_files;
	int nr_free_files;	/* always 0 */
	int max_files;
};

__BEGIN_C
extern files_stat_struct files_stat;
long get_nr_files(void);
__END_C
