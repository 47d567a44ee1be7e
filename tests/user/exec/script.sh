#!/bin/exec-args -a -b
This file is never read by its interpreter.
