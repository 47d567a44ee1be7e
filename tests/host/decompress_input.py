# Writes the decompressor tests' inputs into the given directory:
# plain.bin (300 KB over three 100 KB blocks: runs of every length up to
# 300 for the run-length step, text, pseudo-random bytes) and runs.bin
# (one byte repeated, whose LZMA stream only refers one byte back).
import sys

out = sys.argv[1]
data = bytearray()
for n in range(1, 301):
    data += bytes([n % 251]) * n
text = b"The quick brown fox jumps over the lazy dog. 0123456789\n"
while len(data) < 150000:
    data += text
x = 12345
while len(data) < 300000:
    x = (x * 1103515245 + 12345) & 0x7FFFFFFF
    data.append((x >> 16) & 0xFF)
open(out + "/plain.bin", "wb").write(bytes(data))
open(out + "/runs.bin", "wb").write(b"a" * 5000)
