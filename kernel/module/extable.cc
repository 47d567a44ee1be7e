// The kernel's own exception table, and which addresses are kernel text.
#include "asm/sections.h"
#include "vorix/extable.h"
#include "vorix/init.h"

extern "C" void sort_main_extable(void) { sort_extable(__start___ex_table, __stop___ex_table); }

extern "C" const ex_table_record *search_exception_tables(unsigned long addr)
{
	const ex_table_record *e = nullptr;
	const ex_table_record *first = __start___ex_table;
	size_t n = ((unsigned long)__stop___ex_table - (unsigned long)first) / sizeof(*first);
	if (n)
		e = search_extable(first, first + n - 1, addr);
	if (!e)
		e = search_module_extables(addr);
	return e;
}

static bool init_kernel_text(unsigned long addr)
{
	return addr >= (unsigned long)_sinittext && addr < (unsigned long)_einittext;
}

// The end is inclusive: a call as the last instruction of the text leaves
// its return address at _etext.
extern "C" int core_kernel_text(unsigned long addr)
{
	if (addr >= (unsigned long)_text && addr <= (unsigned long)_etext)
		return 1;
	// Start-up code is freed when start-up ends.
	return system_state == SYSTEM_BOOTING && init_kernel_text(addr);
}

// Saved stack traces may hold start-up addresses long after start-up, and
// naming them is still right: the start-up text counts at any time.
extern "C" int __kernel_text_address(unsigned long addr)
{
	return core_kernel_text(addr) || is_module_text_address(addr) || init_kernel_text(addr);
}

extern "C" int kernel_text_address(unsigned long addr)
{
	return core_kernel_text(addr) || is_module_text_address(addr);
}

// A function pointer here is the code address itself: no descriptor to
// look through.
extern "C" int func_ptr_is_kernel_text(void *ptr) { return kernel_text_address((unsigned long)ptr); }
