// Stand-in for the calendar conversion until the time conversions are
// built: seconds since 1970 of a date (Gauss's algorithm).
extern "C" unsigned long mktime(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
				unsigned int min, unsigned int sec)
{
	if (0 >= (int)(mon -= 2)) {
		mon += 12;
		year -= 1;
	}
	unsigned long days = (unsigned long)(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) +
			     (unsigned long)(year * 365) - 719499;
	return ((days * 24 + hour) * 60 + min) * 60 + sec;
}
