#pragma once
// Rules of the miscellaneous binary formats: a registration line parsed
// into an entry, the match against a program, and the entry's status text.
#include "vorix/list.h"
#include "vorix/types.h"

struct dentry;

enum {
	MISC_ENABLED = 0,	/* flag bits */
	MISC_MAGIC = 1,
	MISC_FMT_CREDENTIALS = 29,
	MISC_FMT_OPEN_BINARY = 30,
	MISC_FMT_PRESERVE_ARGV0 = 31,
};

#define BINFMT_MISC_MAGIC 0x42494e4d
// A registration holds 11 to 256 bytes; the magic lies in the first 128
// bytes of the file.
#define MISC_REG_MIN 11
#define MISC_REG_MAX 256
#define MISC_BUF_SIZE 128

struct misc_entry {
	list_head list;
	unsigned long flags;
	int offset;
	int size;
	char *magic;
	char *mask;
	const char *interpreter;
	char *name;
	struct dentry *dentry;
};

// Parses the registration text in place (buf holds count bytes followed
// by 8 spare bytes the parser fills with the delimiter) into e, whose
// strings then point into buf. 0 or -EINVAL.
[[nodiscard]] int misc_parse_entry(misc_entry *e, char *buf, size_t count);
// True when the rule e matches the program: its first bytes buf (128) and
// its name as executed.
bool misc_entry_matches(const misc_entry *e, const char *buf, const char *name);
// The entry's status text into page (at least 4096 bytes); its length.
size_t misc_entry_status(const misc_entry *e, bool facility_enabled, char *page);
// A command written to "status" or a rule's file: 1 enable, 2 disable,
// 3 remove, 0 nothing; -EINVAL for anything else.
[[nodiscard]] int misc_parse_command(const char *buf, size_t count);
