# The loader's hand-over, checked by its test kernel (platform/loader/test),
# which prints what it found and ends QEMU with status 1 when every check
# passed.

set(tk_same
  [[^loader: cmdline: (.*)$]] [[^testkernel: cmdline: (.*)$]]
  [[^loader: load offset: (.*)$]] [[^testkernel: load offset: (.*)$]]
  [[^loader: ramdisk: (.*)$]] [[^testkernel: ramdisk: (.*)$]]
  [[^loader: boot parameters: 0*([0-9a-f]+)$]] [[^testkernel: rsi=0*([0-9a-f]+) ]]
  [[^loader: kernel: [0-9a-f]+-[0-9a-f]+ entry 0*([0-9a-f]+)$]] [[^testkernel: rsi=[0-9a-f]+ rip=0*([0-9a-f]+) ]])

function(tk_case)
  # The case's own arguments come last, so its TIMEOUT wins; its EXPECT
  # lines are added to the PASS line.
  cmake_parse_arguments(PARSE_ARGV 0 C "" "" "EXPECT")
  vorix_machine_test(TIMEOUT 60 ${C_UNPARSED_ARGUMENTS} EXPECT [[^testkernel: PASS$]] ${C_EXPECT}
                     SAME ${tk_same} E820 testkernel EXIT_STATUS 1)
endfunction()

tk_case(NAME loader.handover IMAGE testkernel MEMORY 128M 4G INITRD_PATTERN 1M
        CMDLINE [[console=ttyS0 root=/dev/sda1 ro]])
tk_case(NAME loader.offset2M IMAGE testkernel MEMORY 128M CMDLINE "loader.offset=2M quiet"
        EXPECT [[^loader: load offset: 0x200000$]])
tk_case(NAME loader.offset4M IMAGE testkernel MEMORY 128M CMDLINE "quiet loader.offset=4M"
        EXPECT [[^loader: load offset: 0x400000$]])

# The padded test kernel's segment contents lie past 16 MB once QEMU has put
# the file above the loader: they must be moved before the image is placed. With
# the image 6 MB higher, the ramdisk (which QEMU puts after the kernel file)
# is in the way instead.
tk_case(NAME loader.move-kernel IMAGE testkernel-big MACHINES q35 MEMORY 128M INITRD_PATTERN 2M
        EXPECT [[^loader: moving kernel module ]] TIMEOUT 120)
tk_case(NAME loader.move-ramdisk IMAGE testkernel-big MACHINES q35 MEMORY 128M INITRD_PATTERN 2M
        CMDLINE "loader.offset=6M" EXPECT [[^loader: moving ramdisk module ]])

# A ramdisk that fills half of memory: the only place clear of the image
# overlaps the module's own copy, which the move copies from back to front.
tk_case(NAME loader.move-ramdisk-over-itself IMAGE testkernel MACHINES q35 ACCELS tcg MEMORY 200M
        INITRD_PATTERN 100M EXPECT [[^loader: moving ramdisk module ]] TIMEOUT 120)

# The loader's options leave the command line; the last offset wins; words
# inside quotes are not options; unknown options are reported and dropped.
tk_case(NAME loader.cmdline-strip IMAGE testkernel MACHINES q35 MEMORY 128M
        CMDLINE [[loader.offset=2M first  second loader.offset=4M last loader.bogus=1]]
        EXPECT [[^loader: cmdline: first  second last$]] [[^loader: load offset: 0x400000$]]
               [[^loader: warning: unknown loader option loader.bogus=1 ignored$]])
tk_case(NAME loader.cmdline-quoted IMAGE testkernel MACHINES q35 MEMORY 128M
        CMDLINE [[a="x loader.offset=2M y" b]]
        EXPECT [[^loader: cmdline: a="x loader.offset=2M y" b$]] [[^loader: load offset: 0x0$]])

# What the loader refuses: status 255 is its exit through the test port.
vorix_machine_test(NAME loader.not-elf64 IMAGE loader MACHINES q35 MEMORY 128M
  EXPECT [[^loader: error: kernel module is not an x86-64 ELF executable$]]
  EXIT_STATUS 255)
vorix_machine_test(NAME loader.offset-beyond-ram IMAGE testkernel MACHINES q35 MEMORY 128M
  CMDLINE "loader.offset=1G"
  EXPECT [[^loader: error: kernel range 41000000-[0-9a-f]+ is not usable RAM$]]
  EXIT_STATUS 255)
