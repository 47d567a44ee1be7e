# Formatted output and input, number parsers and character classes
# (lib/vsprintf.cc and lib/ctype.cc come with the base every test links).
vorix_host_test(vsprintf_test TESTS vsprintf_test.cc)
