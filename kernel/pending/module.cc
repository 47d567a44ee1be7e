// Stand-ins until the module loader is built: no module is loaded, so no
// module text, exception table or assertion table exists.
#include "vorix/extable.h"
#include "vorix/printk.h"

extern "C" {
const ex_table_record *search_module_extables(unsigned long addr) { return nullptr; }
int is_module_text_address(unsigned long addr) { return 0; }
void print_modules(void) { printk("<d>Modules linked in:\n"); }
}
