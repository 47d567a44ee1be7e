#!/usr/bin/env python3
"""Known-answer vectors for self-test entries whose algorithms are not built
in, computed with implementations independent of this tree: the host's
libgcrypt (Tiger, Whirlpool, Salsa20, Serpent), Nettle (Twofish, Serpent),
LibTomCrypt (Anubis and Khazad in their final, tweaked forms, agreeing
with the first vectors their authors published), the reference LZO
library, zlib, and small references written here from
the algorithms' descriptions (TEA and its extended forms, Salsa20, LRW over
AES, the X9.31 generator over AES). Writes the C table to stdout:

    tools/crypto-vectors.py > crypto/testmgr_gen.h

It needs Debian's python3-cryptography (AES) beside the libraries above;
the host test crypto_peer_test registers the same libraries as the
algorithms and runs the table's entries against them.
"""
import ctypes
import random
import struct
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

M32 = 0xffffffff
gcry = ctypes.CDLL('libgcrypt.so.20')
gcry.gcry_check_version(None)
nettle = ctypes.CDLL('libnettle.so.8')
lzo = ctypes.CDLL('liblzo2.so.2')
ltc = ctypes.CDLL('libtomcrypt.so.1')

# --- digests (libgcrypt) ---
GCRY_MD_TIGER, GCRY_MD_WHIRLPOOL = 6, 305


def md(algo, size, data):
    out = ctypes.create_string_buffer(64)
    gcry.gcry_md_hash_buffer(algo, out, data, len(data))
    return out.raw[:size]


# --- block ciphers ---
def aes_ecb(key, data, enc=True):
    c = Cipher(algorithms.AES(key), modes.ECB())
    o = c.encryptor() if enc else c.decryptor()
    return o.update(data) + o.finalize()


def nettle_block(name, ctx_size, key, block, enc=True):
    ctx = ctypes.create_string_buffer(ctx_size)
    getattr(nettle, 'nettle_%s_set_key' % name)(ctx, ctypes.c_size_t(len(key)), key)
    out = ctypes.create_string_buffer(len(block))
    getattr(nettle, 'nettle_%s_%s' % (name, 'encrypt' if enc else 'decrypt'))(ctx, ctypes.c_size_t(len(block)),
                                                                                 out, block)
    return out.raw


def twofish(key, b, enc=True):
    return nettle_block('twofish', 4 * 40 + 4 * 4 * 256, key, b, enc)


def serpent(key, b, enc=True):
    r = nettle_block('serpent', 33 * 16, key, b, enc)
    # Cross-check with libgcrypt, whose key lengths are 16, 24 and 32.
    if len(key) in (16, 24, 32):
        GCRY_CIPHER_SERPENT = {16: 304, 24: 305, 32: 306}[len(key)]
        h = ctypes.c_void_p()
        assert gcry.gcry_cipher_open(ctypes.byref(h), GCRY_CIPHER_SERPENT, 1, 0) == 0
        assert gcry.gcry_cipher_setkey(h, key, len(key)) == 0
        out = ctypes.create_string_buffer(len(b))
        fn = gcry.gcry_cipher_encrypt if enc else gcry.gcry_cipher_decrypt
        assert fn(h, out, len(b), b, len(b)) == 0
        gcry.gcry_cipher_close(h)
        assert out.raw == r, 'serpent: libgcrypt and Nettle disagree'
    return r


def ltc_block(name, bs, key, b, enc=True):
    skey = ctypes.create_string_buffer(1 << 14)
    assert getattr(ltc, name + '_setup')(key, len(key), 0, skey) == 0, name
    out = b''
    for i in range(0, len(b), bs):
        o = ctypes.create_string_buffer(bs)
        assert getattr(ltc, '%s_ecb_%s' % (name, 'encrypt' if enc else 'decrypt'))(b[i:i + bs], o, skey) == 0
        out += o.raw
    return out


def anubis(key, b, enc=True):
    return ltc_block('anubis', 16, key, b, enc)


def khazad(key, b, enc=True):
    return ltc_block('khazad', 8, key, b, enc)


# Their authors' first vectors: a key of one set bit, a zero block.
assert khazad(b'\x80' + bytes(15), bytes(8)).hex() == '49a4ce32ac190e3f'
assert anubis(b'\x80' + bytes(15), bytes(16)).hex() == 'b835bdc334829d8371bfa371e4b3c4fd'


def tnepres(key, b, enc=True):
    # Serpent in its submission's byte order: key and blocks are big-endian
    # numbers, i.e. every byte string reversed.
    out = b''
    for i in range(0, len(b), 16):
        out += serpent(key[::-1], b[i:i + 16][::-1], enc)[::-1]
    return out


def tea_words(v, k, kind):
    y, z = v
    s, d = 0, 0x9e3779b9
    for _ in range(32):
        if kind == 'tea':
            s = (s + d) & M32
            y = (y + ((((z << 4) + k[0]) ^ (z + s) ^ ((z >> 5) + k[1])))) & M32
            z = (z + ((((y << 4) + k[2]) ^ (y + s) ^ ((y >> 5) + k[3])))) & M32
        elif kind == 'xtea':
            y = (y + (((((z << 4) ^ (z >> 5)) + z) & M32) ^ ((s + k[s & 3]) & M32))) & M32
            s = (s + d) & M32
            z = (z + (((((y << 4) ^ (y >> 5)) + y) & M32) ^ ((s + k[(s >> 11) & 3]) & M32))) & M32
        else:  # xeta: the extended form with the round's sum and key added, not exclusive-ored
            y = (y + ((((z << 4) ^ (z >> 5)) + (z ^ s) + k[s & 3]) & M32)) & M32
            s = (s + d) & M32
            z = (z + ((((y << 4) ^ (y >> 5)) + (y ^ s) + k[(s >> 11) & 3]) & M32)) & M32
    return y, z


def tea_family(kind, key, b, order='<'):
    k = struct.unpack(order + '4I', key)
    out = b''
    for i in range(0, len(b), 8):
        out += struct.pack(order + '2I', *tea_words(struct.unpack(order + '2I', b[i:i + 8]), k, kind))
    return out


# Against Crypto++'s TEA and XTEA (big-endian words), run once on this host.
assert tea_family('tea', bytes(range(16)), bytes(range(8)), '>').hex() == '54d51b2bf3e47e12'
assert tea_family('xtea', bytes(range(16)), bytes(range(8)), '>').hex() == 'ffc52d10a010010b'


def ecb(cipher, bs, key, data):
    return b''.join(cipher(key, data[i:i + bs]) for i in range(0, len(data), bs))


def cbc(cipher, bs, key, iv, data):
    out, prev = b'', iv
    for i in range(0, len(data), bs):
        prev = cipher(key, bytes(a ^ b for a, b in zip(data[i:i + bs], prev)))
        out += prev
    return out


# --- Salsa20/20 from its published description, checked against libgcrypt ---
def salsa20_block(key, iv, ctr):
    c = b'expand 32-byte k' if len(key) == 32 else b'expand 16-byte k'
    k0, k1 = key[:16], key[16:] if len(key) == 32 else key[:16]
    w = struct.unpack('<4I', c)
    x = [w[0], *struct.unpack('<4I', k0), w[1], *struct.unpack('<2I', iv), ctr & M32, ctr >> 32, w[2],
         *struct.unpack('<4I', k1), w[3]]
    s = list(x)

    def r(a, n):
        return ((a << n) | (a >> (32 - n))) & M32

    def qr(a, b, c, d):
        s[b] ^= r((s[a] + s[d]) & M32, 7)
        s[c] ^= r((s[b] + s[a]) & M32, 9)
        s[d] ^= r((s[c] + s[b]) & M32, 13)
        s[a] ^= r((s[d] + s[c]) & M32, 18)

    for _ in range(10):
        qr(0, 4, 8, 12); qr(5, 9, 13, 1); qr(10, 14, 2, 6); qr(15, 3, 7, 11)
        qr(0, 1, 2, 3); qr(5, 6, 7, 4); qr(10, 11, 8, 9); qr(15, 12, 13, 14)
    return struct.pack('<16I', *[(a + b) & M32 for a, b in zip(s, x)])


def salsa20(key, iv, data):
    ks = b''.join(salsa20_block(key, iv, i) for i in range((len(data) + 63) // 64))
    out = bytes(a ^ b for a, b in zip(data, ks))
    h = ctypes.c_void_p()
    assert gcry.gcry_cipher_open(ctypes.byref(h), 313, 4, 0) == 0  # SALSA20, STREAM
    assert gcry.gcry_cipher_setkey(h, key, len(key)) == 0
    assert gcry.gcry_cipher_setiv(h, iv, 8) == 0
    o = ctypes.create_string_buffer(len(data))
    assert gcry.gcry_cipher_encrypt(h, o, len(data), data, len(data)) == 0
    gcry.gcry_cipher_close(h)
    assert o.raw == out, 'salsa20: reference and libgcrypt disagree'
    return out


# --- LRW over AES: key = AES key || 16-byte tweak key; the IV is the
# 128-bit big-endian index of the first block; T_i = K2 x index in GF(2^128)
# (x^128 + x^7 + x^2 + x + 1, big-endian bit order); C = E(P ^ T) ^ T. ---
def gf128_mul(a, b):
    r = 0
    for i in range(128):
        if (b >> i) & 1:
            r ^= a << i
    for i in range(254, 127, -1):
        if (r >> i) & 1:
            r ^= 0x87 << (i - 128) | 1 << i
    return r


def lrw(key, iv, data, enc=True):
    k1, k2 = key[:-16], int.from_bytes(key[-16:], 'big')
    idx = int.from_bytes(iv, 'big')
    out = b''
    for i in range(0, len(data), 16):
        t = gf128_mul(k2, idx).to_bytes(16, 'big')
        x = bytes(a ^ b for a, b in zip(data[i:i + 16], t))
        out += bytes(a ^ b for a, b in zip(aes_ecb(k1, x, enc), t))
        idx = (idx + 1) % (1 << 128)
    return out


# --- the X9.31 generator over AES-128: I = E(DT); R = E(I ^ V);
# V = E(R ^ I); DT counts up by one (big-endian) per block. ---
def x931(key, dt, v, loops):
    dt = int.from_bytes(dt, 'big')
    for _ in range(loops):
        i = aes_ecb(key, dt.to_bytes(16, 'big'))
        r = aes_ecb(key, bytes(a ^ b for a, b in zip(i, v)))
        v = aes_ecb(key, bytes(a ^ b for a, b in zip(r, i)))
        dt = (dt + 1) % (1 << 128)
    return r


# --- compressors ---
def deflate(data):
    # Raw stream, 2 KiB window, the largest memory level.
    c = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, -11, 9)
    return c.compress(data) + c.flush()


def lzo1x_1(data):
    out = ctypes.create_string_buffer(len(data) + len(data) // 16 + 64 + 3)
    n = ctypes.c_size_t(len(out))
    wrk = ctypes.create_string_buffer(1 << 20)
    assert lzo.lzo1x_1_compress(data, ctypes.c_size_t(len(data)), out, ctypes.byref(n), wrk) == 0
    return out.raw[:n.value]


# --- output ---
def c_str(b):
    return '"' + ''.join('\\x%02x' % c for c in b) + '"'


# Field order of the records (designated initialisers must follow it).
ORDER = {
    'hash_testvec': ['key', 'plaintext', 'digest', 'tap', 'psize', 'np', 'ksize'],
    'cipher_testvec': ['key', 'iv', 'input', 'result', 'tap', 'np', 'fail', 'wk', 'klen', 'ilen', 'rlen'],
    'comp_testvec': ['inlen', 'outlen', 'input', 'output'],
    'cprng_testvec': ['key', 'dt', 'v', 'result', 'klen', 'dtlen', 'vlen', 'rlen', 'loops'],
}


def emit(name, kind, vecs):
    print('static const %s %s[] = {' % (kind, name))
    for v in vecs:
        print('\t{')
        assert set(v) <= set(ORDER[kind]), kind
        for k in [f for f in ORDER[kind] if f in v]:
            val = v[k]
            if isinstance(val, bytes):
                print('\t\t.%s = %s,' % (k, c_str(val)))
            elif isinstance(val, list):
                print('\t\t.%s = {%s},' % (k, ', '.join(map(str, val))))
            else:
                print('\t\t.%s = %s,' % (k, val))
        print('\t},')
    print('};')


def hashes(name, fn, msgs, chunked):
    vecs = []
    for i, m in enumerate(msgs):
        v = {'plaintext': m, 'digest': fn(m), 'psize': len(m)}
        if i in chunked:
            h = len(m) // 2
            v['tap'] = [h, len(m) - h]
            v['np'] = 2
        vecs.append(v)
    emit(name, 'hash_testvec', vecs)


def ciphers(base, enc_vecs, fn, dec_fn, iv_of=lambda v: None, chunked=()):
    enc, dec = [], []
    for i, (key, iv, pt) in enumerate(enc_vecs):
        ct = fn(key, iv, pt)
        assert dec_fn is None or dec_fn(key, iv, ct) == pt, base
        for lst, a, b in ((enc, pt, ct), (dec, ct, pt)):
            v = {'key': key}
            if iv is not None:
                v['iv'] = iv
            v.update({'input': a, 'result': b, 'klen': len(key), 'ilen': len(a), 'rlen': len(b)})
            if i in chunked:
                h = (len(a) // 2) & ~15 or len(a) // 2
                v['tap'] = [h, len(a) - h]
                v['np'] = 2
            lst.append(v)
    return enc, dec


def seq(n, start=0, step=1):
    return bytes((start + step * i) & 0xff for i in range(n))


def main():
    rnd = random.Random(95)
    rb = rnd.randbytes
    print('// Generated by tools/crypto-vectors.py: see there where each value comes from.')
    print('#pragma once')

    tiger_msgs = [b'', b'abc', b'Tiger', b'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-',
                  b'ABCDEFGHIJKLMNOPQRSTUVWXYZ=abcdefghijklmnopqrstuvwxyz+0123456789',
                  b'The quick brown fox jumps over the lazy dog, then over the lazy cat.']
    for bits in (192, 160, 128):
        hashes('tgr%d_tv_template' % bits, lambda m: md(GCRY_MD_TIGER, bits // 8, m), tiger_msgs, (5,))
    wp_msgs = [b'', b'a', b'abc', b'message digest', b'abcdefghijklmnopqrstuvwxyz',
               b'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789', b'1234567890' * 8,
               b'abcdbcdecdefdefgefghfghighijhijk']
    for bits in (512, 384, 256):
        hashes('wp%d_tv_template' % bits, lambda m: md(GCRY_MD_WHIRLPOOL, bits // 8, m), wp_msgs, (6, 7))

    # CAST-256: the three vectors of its RFC (2612), confirmed here with
    # Crypto++'s implementation.
    cast6 = [('2342bb9efa38542c0af75647f29f615d', 'c842a08972b43d20836c91d1b7530f6b'),
             ('2342bb9efa38542cbed0ac83940ac298bac77a7717942863', '1b386c0210dcadcbdd0e41aa08a7a7e8'),
             ('2342bb9efa38542cbed0ac83940ac2988d7c47ce264908461cc1b5137ae6b604', '4f6a2038286897b9c9870136553317fa')]
    enc = [{'key': bytes.fromhex(k), 'input': bytes(16), 'result': bytes.fromhex(c), 'klen': len(k) // 2,
            'ilen': 16, 'rlen': 16} for k, c in cast6]
    dec = [{'key': v['key'], 'input': v['result'], 'result': v['input'], 'klen': v['klen'], 'ilen': 16, 'rlen': 16}
           for v in enc]
    emit('cast6_enc_tv_template', 'cipher_testvec', enc)
    emit('cast6_dec_tv_template', 'cipher_testvec', dec)

    # Twofish: its paper's first known answers for each key size, then a
    # two-block case; CBC over derived keys, IVs and lengths (one chunked).
    tf = [(bytes(16), bytes(16)),
          (bytes.fromhex('0123456789abcdeffedcba98765432100011223344556677'), bytes(16)),
          (bytes.fromhex('0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff'), bytes(16))]
    e, d = ciphers('twofish', [(k, None, p) for k, p in tf], lambda k, iv, p: ecb(twofish, 16, k, p),
                   lambda k, iv, c: b''.join(twofish(k, c[i:i + 16], False) for i in range(0, len(c), 16)))
    emit('tf_enc_tv_template', 'cipher_testvec', e)
    emit('tf_dec_tv_template', 'cipher_testvec', d)

    def cbc_dec(cipher, bs):
        def f(k, iv, c):
            out, prev = b'', iv
            for i in range(0, len(c), bs):
                out += bytes(a ^ b for a, b in zip(cipher(k, c[i:i + bs], False), prev))
                prev = c[i:i + bs]
            return out
        return f

    tfc = [(bytes(16), bytes(16), bytes(16)), (rb(16), rb(16), rb(48)), (rb(24), rb(16), rb(64)),
           (rb(32), rb(16), rb(80))]
    e, d = ciphers('cbc(twofish)', tfc, lambda k, iv, p: cbc(twofish, 16, k, iv, p), cbc_dec(twofish, 16),
                   chunked=(3,))
    emit('tf_cbc_enc_tv_template', 'cipher_testvec', e)
    emit('tf_cbc_dec_tv_template', 'cipher_testvec', d)

    sp = [(bytes(16), seq(16)), (seq(24), seq(16, 0x10)), (seq(32), seq(32, 0x20, 3)), (rb(32), rb(144))]
    e, d = ciphers('serpent', [(k, None, p) for k, p in sp], lambda k, iv, p: ecb(serpent, 16, k, p),
                   lambda k, iv, c: b''.join(serpent(k, c[i:i + 16], False) for i in range(0, len(c), 16)),
                   chunked=(3,))
    emit('serpent_enc_tv_template', 'cipher_testvec', e)
    emit('serpent_dec_tv_template', 'cipher_testvec', d)
    # Full-length keys only: the submission's order leaves the padding of
    # a short key without one obvious place.
    tn = [(seq(32), seq(16)), (bytes(32), bytes(16)), (seq(32, 0x80, 5), seq(32, 7, 11)), (rb(32), rb(144))]
    e, d = ciphers('tnepres', [(k, None, p) for k, p in tn], lambda k, iv, p: tnepres(k, p),
                   lambda k, iv, c: tnepres(k, c, False), chunked=(3,))
    emit('tnepres_enc_tv_template', 'cipher_testvec', e)
    emit('tnepres_dec_tv_template', 'cipher_testvec', d)

    # (Their own generator: the sets after them stay as they were.)
    rb2 = random.Random(9501).randbytes
    # Anubis: every key length from 128 to 320 bits in steps its key
    # schedule treats differently, then CBC (one chunked).
    av = [(b'\x80' + bytes(15), bytes(16)), (seq(20), seq(16)), (seq(24, 3, 5), seq(16, 9)), (rb2(32), rb2(32)),
          (rb2(40), rb2(64))]
    e, d = ciphers('anubis', [(k, None, p) for k, p in av], lambda k, iv, p: anubis(k, p),
                   lambda k, iv, c: anubis(k, c, False), chunked=(4,))
    emit('anubis_enc_tv_template', 'cipher_testvec', e)
    emit('anubis_dec_tv_template', 'cipher_testvec', d)
    acv = [(rb2(16), rb2(16), rb2(32)), (rb2(40), rb2(16), rb2(80))]
    e, d = ciphers('cbc(anubis)', acv, lambda k, iv, p: cbc(anubis, 16, k, iv, p), cbc_dec(anubis, 16),
                   chunked=(1,))
    emit('anubis_cbc_enc_tv_template', 'cipher_testvec', e)
    emit('anubis_cbc_dec_tv_template', 'cipher_testvec', d)
    kv = [(b'\x80' + bytes(15), bytes(8)), (bytes(16), b'\x80' + bytes(7)), (seq(16), seq(8)),
          (b'\x2b' * 16, b'\x2b' * 8), (rb2(16), rb2(64))]
    e, d = ciphers('khazad', [(k, None, p) for k, p in kv], lambda k, iv, p: khazad(k, p),
                   lambda k, iv, c: khazad(k, c, False), chunked=(4,))
    emit('khazad_enc_tv_template', 'cipher_testvec', e)
    emit('khazad_dec_tv_template', 'cipher_testvec', d)

    # TEA, XTEA and XETA on little-endian words.
    for kind in ('tea', 'xtea', 'xeta'):
        v = [(bytes(16), bytes(8)), (seq(16), seq(8)), (seq(16, 0x33, 9), seq(16, 0x41, 5)), (rb(16), rb(72))]
        e, d = ciphers(kind, [(k, None, p) for k, p in v], lambda k, iv, p, kind=kind: tea_family(kind, k, p), None,
                       chunked=(3,))
        emit('%s_enc_tv_template' % kind, 'cipher_testvec', e)
        emit('%s_dec_tv_template' % kind, 'cipher_testvec', d)

    # LRW over AES: 128-, 192- and 256-bit AES keys, first indexes 1, high
    # and wrapping, single blocks and a 512-byte sector (chunked once).
    lv = [(rb(32), (1).to_bytes(16, 'big'), rb(16)), (rb(32), (2).to_bytes(16, 'big'), rb(16)),
          (rb(32), (1 << 64 | 5).to_bytes(16, 'big'), rb(16)), (rb(40), (1).to_bytes(16, 'big'), rb(16)),
          (rb(48), (1).to_bytes(16, 'big'), rb(16)), (rb(48), (1 << 128) .__sub__(1).to_bytes(16, 'big'), rb(32)),
          (rb(32), (1).to_bytes(16, 'big'), rb(512)), (rb(48), (7).to_bytes(16, 'big'), rb(512))]
    e, d = ciphers('lrw(aes)', lv, lambda k, iv, p: lrw(k, iv, p), lambda k, iv, c: lrw(k, iv, c, False),
                   chunked=(7,))
    emit('aes_lrw_enc_tv_template', 'cipher_testvec', e)
    emit('aes_lrw_dec_tv_template', 'cipher_testvec', d)

    # Salsa20/20: 128- and 256-bit keys, lengths within and across blocks.
    sv = [(b'\x80' + bytes(15), bytes(8), bytes(39)), (b'\x80' + bytes(31), bytes(8), bytes(47)),
          (seq(16), seq(8, 0x40), rb(64)), (seq(32, 0x11, 3), rb(8), rb(129)), (rb(32), rb(8), rb(1000))]
    e, _ = ciphers('salsa20', sv, lambda k, iv, p: salsa20(k, iv, p), None)
    emit('salsa20_stream_enc_tv_template', 'cipher_testvec', e)

    # The X9.31 generator: seed = V || key || DT; five single requests and
    # one after 10000.
    cv = []
    for loops in (1, 1, 1, 1, 1, 10000):
        key, dt, v = rb(16), rb(16), rb(16)
        cv.append({'key': key, 'dt': dt, 'v': v, 'result': x931(key, dt, v, loops), 'klen': 16, 'dtlen': 16,
                   'vlen': 16, 'rlen': 16, 'loops': loops})
    emit('ansi_cprng_aes_tv_template', 'cprng_testvec', cv)

    texts = [b'A compressor given the same short sentence twice finds the second copy behind it. ' * 2,
             b'This document describes a compression method based on the DEFLATE compression algorithm. '
             b'This document defines the application of the DEFLATE algorithm to the IP Payload Compression '
             b'Protocol.']
    for name, fn, check in (('deflate', deflate, lambda c: zlib.decompress(c, -11)), ('lzo', lzo1x_1, None)):
        comp = [{'inlen': len(t), 'outlen': len(fn(t)), 'input': t, 'output': fn(t)} for t in texts]
        for c in comp:
            assert c['outlen'] <= 512 and (check is None or check(c['output']) == c['input'])
        decomp = [{'inlen': c['outlen'], 'outlen': c['inlen'], 'input': c['output'], 'output': c['input']}
                  for c in comp]
        emit('%s_comp_tv_template' % name, 'comp_testvec', comp)
        emit('%s_decomp_tv_template' % name, 'comp_testvec', decomp)


main()
