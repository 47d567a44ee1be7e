#!/bin/sh
# Release agent of the cgroup machine case: records the released group.
echo "$1" >> /tmp/released
