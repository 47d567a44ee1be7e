#!/bin/sh
# /proc/crypto after start-up: each built-in algorithm's block, byte for
# byte, with its self-test passed and no placeholder left behind.
mount -t proc proc /proc 2>/dev/null
block() {
	sed -n "/^name         : $1\$/,/^\$/p" /proc/crypto | sed -n "/^driver       : $2\$/,/^\$/p"
}
check() {
	want="$1"
	shift
	got="$(block "$@")"
	if [ "$got" = "$(printf "$want")" ]; then
		echo "crypto: block $2"
	else
		echo "crypto: MISMATCH $2"
		echo "$got"
	fi
}
check 'driver       : md5-generic\nmodule       : kernel\npriority     : 0\nrefcnt       : 1\nselftest     : passed\ntype         : shash\nblocksize    : 64\ndigestsize   : 16' md5 md5-generic
check 'driver       : sha1-generic\nmodule       : kernel\npriority     : 0\nrefcnt       : 1\nselftest     : passed\ntype         : shash\nblocksize    : 64\ndigestsize   : 20' sha1 sha1-generic
# The library CRC32C holds a transform of it.
check 'driver       : crc32c-generic\nmodule       : kernel\npriority     : 100\nrefcnt       : 2\nselftest     : passed\ntype         : shash\nblocksize    : 1\ndigestsize   : 4' crc32c crc32c-generic
check 'driver       : krng\nmodule       : kernel\npriority     : 200\nrefcnt       : 1\nselftest     : passed\ntype         : rng\nseedsize     : 0' stdrng krng
grep -q "^type         : larval" /proc/crypto || echo "crypto: no larval"
[ "$(grep -c '^selftest     : passed' /proc/crypto)" = "$(grep -c '^name' /proc/crypto)" ] && echo "crypto: all passed"
ls -l /proc/crypto | grep -q '^-r--r--r--' && echo "crypto: mode 0444"
dmesg | grep -q "alg: No test for stdrng (krng)" && echo "crypto: no test for stdrng"
dmesg | grep "alg: .*[Ff]ail" && echo "crypto: FAILED self-test"
echo "crypto: done"
reboot -f
