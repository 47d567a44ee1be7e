// Parsing the "#!" line: the interpreter and one optional argument, which
// keeps its inner spaces.
#include "fs/exec/binfmt_script.h"

#include "vorix/errno.h"
#include "vorix/string.h"

// Cuts the line up with NULs in place, so interp and arg point into buf and are valid only as long
// as it is.
int script_parse_line(char *buf, unsigned int size, char **interp, char **arg)
{
	if (size < 3 || buf[0] != '#' || buf[1] != '!')
		return -ENOEXEC;
	buf[size - 1] = '\0';
	char *cp = strchr(buf, '\n');
	if (!cp)
		cp = buf + size - 1;
	*cp = '\0';
	// Without this trim an argument would keep its trailing blanks: "#!/bin/sh -e  " must give
	// "-e".
	while (cp > buf) {
		cp--;
		if (*cp == ' ' || *cp == '\t')
			*cp = '\0';
		else
			break;
	}
	for (cp = buf + 2; *cp == ' ' || *cp == '\t'; cp++)
		;
	if (*cp == '\0')
		return -ENOEXEC;
	*interp = cp;
	*arg = nullptr;
	for (; *cp && *cp != ' ' && *cp != '\t'; cp++)
		;
	while (*cp == ' ' || *cp == '\t')
		*cp++ = '\0';
	if (*cp)
		*arg = cp;
	return 0;
}
