# Terminals without a machine: speeds and settings, and the line discipline.
vorix_host_test(tty_termios_test TESTS tty_termios_test.cc
  KERNEL drivers/char/tty_baud.cc drivers/char/serial_calc.cc)
vorix_host_test(n_tty_core_test TESTS n_tty_core_test.cc KERNEL drivers/char/n_tty_core.cc drivers/char/tty_baud.cc)
vorix_host_test(tty_buffer_test TESTS tty_buffer_test.cc KERNEL drivers/char/tty_buffer.cc)
vorix_host_test(random_calc_test TESTS random_calc_test.cc KERNEL drivers/char/random_calc.cc)
