#!/bin/sh
# busybox's date, sleep and time over the time calls, then a restart.
date -u +"date: %Y-%m-%d %H:%M:%S" 
date -u -s "2030-06-15 12:34:56" > /dev/null && date -u +"date: set to %Y-%m-%d %H:%M"
sleep 1 && echo "sleep: slept 1 s"
busybox time sleep 0.2 2>&1
echo "time: done"
reboot -f
