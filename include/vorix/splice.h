#pragma once
// Flags of splice, tee and vmsplice (user visible; C and C++).
#define SPLICE_F_MOVE 0x01	/* move pages if possible: a hint only */
#define SPLICE_F_NONBLOCK 0x02	/* do not block on pipe I/O */
#define SPLICE_F_MORE 0x04	/* more data follows (socket sends) */
#define SPLICE_F_GIFT 0x08	/* vmsplice: the pages are given away */
