#!/bin/sh
# Regenerates tests/fixtures/crypto: small plaintexts and their AES-128-CBC
# ciphertexts made by the openssl command-line tool, which pins the tool's
# padding convention (PKCS#7, a whole extra block for aligned input).
# AES-CBC with a fixed key and IV is deterministic, so the output is stable.
set -eu
cd "$(dirname "$0")/../tests/fixtures/crypto"
key=000102030405060708090a0b0c0d0e0f
iv=f0e1d2c3b4a5968778695a4b3c2d1e0f

printf 'Segments of a playlist are decrypted with AES-128 in CBC mode.\n' > text.txt
# Exactly two blocks: the ciphertext ends with a block of sixteen 0x10 bytes.
printf '0123456789abcdefFEDCBA9876543210' > block.bin
: > empty.bin

for f in text.txt block.bin empty.bin; do
  openssl enc -aes-128-cbc -K "$key" -iv "$iv" -in "$f" -out "${f%.*}.enc"
done
