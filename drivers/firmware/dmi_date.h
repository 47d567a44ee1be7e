#pragma once
// The firmware's date text, [mm[/dd]]/yy[yy], as numbers (0 where absent).
void dmi_parse_date(const char *s, int *yearp, int *monthp, int *dayp);
