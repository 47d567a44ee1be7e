// Boot options for host tests: find a registered handler and run it.
#include <cstring>
#include <memory>
#include <vector>

#include "host_support.h"
#include "vorix/init.h"

const setup_option *host_setup_option(const char *str)
{
	for (const setup_option *p = __start___setup; p < __stop___setup; p++)
		if (std::strcmp(p->str, str) == 0)
			return p;
	return nullptr;
}

int host_run_setup(const char *str, const char *value)
{
	// Handlers keep pointers into their text, as into the command line:
	// the copies live as long as the test process.
	static std::vector<std::unique_ptr<char[]>> texts;
	const setup_option *p = host_setup_option(str);
	if (!p)
		return -1;
	texts.emplace_back(new char[std::strlen(value) + 1]);
	std::strcpy(texts.back().get(), value);
	return p->setup_func(texts.back().get());
}
