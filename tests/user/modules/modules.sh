#!/bin/sh
# Busybox's insmod, rmmod and lsmod over the module loader: parameters,
# /proc/modules and /sys/module, a second module using the first one's
# exports, refusals while in use, and damaged objects refused while the
# kernel runs on.
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys 2>/dev/null
M=/lib/modules
S=/sys/module/modtest_a

insmod $M/modtest_a.ko count=7 'name="two words"' flags=1,2,3 verbose && echo "mod: a loaded"
dmesg | grep -q "modtest_a: init count=7 name=two words flags=3:1,2,3 verbose=1" && echo "mod: a got its parameters"
grep -q "^modtest_a [0-9]* 0 - Live 0x[0-9a-f]*$" /proc/modules && echo "mod: a listed"
lsmod | grep -q "^modtest_a" && echo "mod: lsmod lists a"
[ "$(cat $S/initstate)" = live ] && [ "$(cat $S/refcnt)" = 0 ] && [ "$(cat $S/version)" = 1.0 ] && echo "mod: a information files"
[ "$(cat $S/parameters/count)" = 7 ] && [ "$(cat $S/parameters/flags)" = 1,2,3 ] && [ "$(cat $S/parameters/letter)" = A ] && echo "mod: a parameter files"
echo 9 > $S/parameters/count && [ "$(cat $S/parameters/count)" = 9 ] && echo "mod: a parameter written"
echo 1 > $S/parameters/name 2>/dev/null || echo "mod: read-only parameter refused"
grep -q "^0xffffffff[a-f][0-9a-f]*$" $S/sections/.text && echo "mod: a sections"
[ -d /sys/module/kernel/parameters ] && echo "mod: built-in parameters under kernel"

insmod $M/modtest_a.ko 2>&1 | grep -q "File exists" && echo "mod: second a refused"
insmod $M/modtest_b.ko && echo "mod: b loaded"
dmesg | grep -q "modtest_b: modtest_a_add(5) = 14" && dmesg | grep -q "modtest_b: modtest_a_twice(5) = 10" && echo "mod: b called a"
dmesg | grep -q "modtest_b: symbol_get gives 42" && echo "mod: b took a symbol at run time"
grep -q "^modtest_a [0-9]* 1 modtest_b, Live" /proc/modules && echo "mod: a used by b"
[ -L $S/holders/modtest_b ] && echo "mod: a holders"
rmmod modtest_a 2>&1 | grep -q "Resource temporarily unavailable" && grep -q "^modtest_a " /proc/modules && echo "mod: a in use refused"
rmmod modtest_b && rmmod modtest_a && echo "mod: both unloaded"
grep -q modtest /proc/modules || echo "mod: none listed"
[ -d $S ] || echo "mod: sysfs directory gone"
dmesg | grep -q "modtest_a: exit" && echo "mod: a stopped"

insmod $M/modtest_perm.ko && grep -q "^modtest_perm .*\[permanent\]," /proc/modules && echo "mod: permanent listed"
rmmod modtest_perm 2>&1 | grep -q "Device or resource busy" && echo "mod: permanent refused"

insmod $M/modtest_fail.ko 2>&1 | grep -q "No such device" && [ ! -d /sys/module/modtest_fail ] && echo "mod: failed start leaves no trace"
insmod $M/modtest_unres.ko 2>&1 | grep -q "unknown symbol" && dmesg | grep -q "modtest_unres: Unknown symbol modtest_no_such_symbol" && echo "mod: unresolved refused"
insmod $M/modtest_overflow.ko 2>&1 | grep -q "invalid module format" && dmesg | grep -q "overflow in relocation type 10" && echo "mod: overflowing relocation refused"
insmod $M/modtest_badtype.ko 2>&1 | grep -q "invalid module format" && dmesg | grep -q "modtest_badtype: Unknown rela relocation: 3" && echo "mod: unknown relocation refused"
insmod $M/modtest_vermagic.ko 2>&1 | grep -q "invalid module format" && dmesg | grep -q "version magic '2.6.32.59 SMP mod_unload' should be '2.6.32.59 SMP mod_unload '" && echo "mod: version magic refused"
insmod $M/bad_magic.ko 2>&1 | grep -q "invalid module format" && echo "mod: wrong magic refused"
insmod $M/bad_truncated_section.ko 2>&1 | grep -q "invalid module format" && dmesg | grep -q "Module len [0-9]* truncated" && echo "mod: truncated section refused"
insmod $M/bad_cut.ko 2>&1 | grep -q "invalid module format" && echo "mod: cut image refused"
insmod $M/bad_symbol_index.ko 2>&1 | grep -q "invalid module format" && echo "mod: bad symbol index refused"
insmod $M/bad_reloc_offset.ko 2>&1 | grep -q "invalid module format" && echo "mod: bad relocation offset refused"
insmod $M/bad_reloc_symtab.ko 2>&1 | grep -q "invalid module format" && dmesg | grep -q "module: relocation section [0-9]* is malformed" && echo "mod: relocation of the symbol table refused"
insmod $M/bad_nobits_modinfo.ko 2>&1 | grep -q "invalid module format" && dmesg | grep -q "modtest_a: no version magic" && echo "mod: no-bits information section refused"
insmod $M/modtest_pcpualign.ko && dmesg | grep -q "modtest_pcpualign: per-cpu alignment 8192 > 4096" && rmmod modtest_pcpualign && echo "mod: page-aligned per-processor data loads"
insmod $M/modtest_pcpunobits.ko && rmmod modtest_pcpualign && echo "mod: no-bits per-processor data loads"
insmod $M/modtest_a.ko no_such_param=1 2>&1 | grep -q "unknown symbol" && dmesg | grep -q "modtest_a: Unknown parameter .no_such_param'" && [ ! -d $S ] && echo "mod: unknown parameter refused"
[ "$(cut -d" " -f1 /proc/modules)" = modtest_perm ] && echo "mod: refused modules not listed"
insmod $M/bad_record_garbage.ko && grep -q "^modtest_a [0-9]* 0 - Live 0x[0-9a-f]*$" /proc/modules && rmmod modtest_a && echo "mod: record fields start empty"

insmod $M/modtest_a.ko && echo "mod: a loads again"
/bin/modperm $M/modtest_a.ko
rmmod modtest_a
insmod $M/modtest_exports.ko && dmesg | grep -q "modtest_exports: 11 linked" && rmmod modtest_exports && echo "mod: exported samples link"
# A task of the module's personality, made by fork from one that set it
# (twice, the second time with a flag: the same domain), keeps the module
# until it exits.
modrefs() { sed -n "s/^modtest_persona [0-9]* \([0-9]*\) .*/\1/p" /proc/modules; }
insmod $M/modtest_persona.ko && grep -q "^8-8	modtest  *	\[modtest_persona\]$" /proc/execdomains && echo "mod: domain listed"
P=$(linux32 linux32 -R sh -c 'sleep 60 >/dev/null 2>&1 & echo $!')
for i in 1 2 3 4 5 6 7 8 9 10; do [ "$(modrefs)" = 1 ] && break; sleep 1; done
[ "$(modrefs)" = 1 ] && rmmod modtest_persona 2>&1 | grep -q "Resource temporarily unavailable" && echo "mod: domain pinned by its task"
kill $P
for i in 1 2 3 4 5 6 7 8 9 10; do [ "$(modrefs)" = 0 ] && break; sleep 1; done
rmmod modtest_persona && ! grep -q modtest /proc/execdomains && echo "mod: domain released"
# A format in a module is pinned while its loader runs and let go after.
insmod $M/modtest_binfmt.ko
printf '\001VXB' > /tmp/vxb && chmod 755 /tmp/vxb
/tmp/vxb 2>/dev/null
dmesg | grep -q "modtest_binfmt: loader holds 1$" && echo "mod: format pinned while it loads"
# A program whose address space it owns keeps the format's module.
fmtrefs() { sed -n "s/^modtest_binfmt [0-9]* \([0-9]*\) .*/\1/p" /proc/modules; }
printf '\001VXS' > /tmp/vxs && chmod 755 /tmp/vxs
/tmp/vxs 60 &
S=$!
for i in 1 2 3 4 5 6 7 8 9 10; do [ "$(fmtrefs)" = 1 ] && break; sleep 1; done
[ "$(fmtrefs)" = 1 ] && rmmod modtest_binfmt 2>&1 | grep -q "Resource temporarily unavailable" && echo "mod: format pinned by its program"
kill $S; wait $S
# A forked copy of such a space keeps the module too.
printf '\001VXF' > /tmp/vxf && chmod 755 /tmp/vxf
/tmp/vxf -c '(sleep 60; true) & echo $! > /tmp/vxf.pid; wait' &
F=$!
for i in 1 2 3 4 5 6 7 8 9 10; do [ "$(fmtrefs)" = 2 ] && break; sleep 1; done
[ "$(fmtrefs)" = 2 ] && echo "mod: format pinned by a forked copy"
kill -9 $(cat /tmp/vxf.pid) $F; wait $F
for i in 1 2 3 4 5 6 7 8 9 10; do [ "$(fmtrefs)" = 0 ] && break; sleep 1; done
rmmod modtest_binfmt && echo "mod: format released"
# Typed debugging files of a module, and their removal with it.
mount -t debugfs none /sys/kernel/debug
D=/sys/kernel/debug/modtest
insmod $M/modtest_debugfs.ko && [ -e $D/sub/f ] && echo "mod: debugfs files made"
echo 0x1ff > $D/u8 && [ "$(cat $D/u8)" = 255 ] && echo 010 > $D/u8 && [ "$(cat $D/u8)" = 8 ] && echo "mod: debugfs integers parsed"
[ "$(cat $D/x16)" = 0x002a ] && [ "$(cat $D/u8ro)" = 7 ] && echo "mod: debugfs values shown"
! (echo 1 > $D/u8ro) 2>/dev/null && ! cat $D/u8wo 2>/dev/null && echo 3 > $D/u8wo && echo "mod: debugfs one-way files"
printf N > $D/bool && [ "$(cat $D/bool)" = N ] && printf yes > $D/bool && [ "$(cat $D/bool)" = Y ] &&
  printf hello > $D/bool && [ "$(cat $D/bool)" = Y ] && printf 0 > $D/bool && [ "$(cat $D/bool)" = N ] &&
  echo "mod: debugfs boolean"
[ "$(dd if=$D/blob bs=100 2>/dev/null)" = 0123456789 ] && echo "mod: debugfs blob"
rmmod modtest_debugfs && [ ! -e $D ] && echo "mod: debugfs tree removed"
# A module of unknown quality taints the kernel (C, 1024) and itself.
T=$(cat /proc/sys/kernel/tainted)
insmod $M/modtest_staging.ko && [ $((T & 1024)) = 0 ] && [ $(($(cat /proc/sys/kernel/tainted) & 1024)) = 1024 ] &&
  dmesg | grep -q "^modtest_staging: module is from the staging directory, the quality is unknown, you have been warned.$" &&
  echo "mod: staging module taints"
grep -q "^modtest_staging .* Live 0x[0-9a-f]* (C)$" /proc/modules && rmmod modtest_staging && echo "mod: staging module listed tainted"
echo 1 > /proc/sys/kernel/modules_disabled
insmod $M/modtest_a.ko 2>&1 | grep -q "Operation not permitted" && echo "mod: modules_disabled refuses loading"
echo 0 > /proc/sys/kernel/modules_disabled 2>/dev/null || echo "mod: modules_disabled stays set"
echo "mod: done"
reboot -f
