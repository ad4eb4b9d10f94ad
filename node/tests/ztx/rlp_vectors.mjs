// Random values and ethers' encodeRlp of each, for the encoder test.
// One line per value: "<kind> <argument> <expected hex>"; kinds u64, u128
// (decimal argument), bytes (hex argument), list (comma-separated encoded items).
import { encodeRlp, toBeArray, hexlify } from 'ethers';

let seed = 0x2545f491;
const next = () => {
  seed ^= seed << 13; seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5; seed >>>= 0;
  return seed;
};
const bigOf = (bits) => {
  let v = 0n;
  for (let i = 0; i < bits; i += 32) v = (v << 32n) | BigInt(next());
  return v >> BigInt(next() % bits);  // every magnitude, zero included
};
const bytesOf = (n) => hexlify(Uint8Array.from({ length: n }, () => next() & 0xff));
const intItem = (v) => (v === 0n ? '0x' : hexlify(toBeArray(v)));
const strip = (h) => h.slice(2);

for (let i = 0; i < 200; ++i) {
  const v = bigOf(64);
  console.log(`u64 ${v} ${strip(encodeRlp(intItem(v)))}`);
}
for (let i = 0; i < 200; ++i) {
  const v = bigOf(128);
  console.log(`u128 ${v} ${strip(encodeRlp(intItem(v)))}`);
}
const lengths = [0, 1, 1, 1, 2, 54, 55, 56, 57, 255, 256, 1024, 70000];
for (let i = 0; i < 120; ++i) {
  const n = i < lengths.length ? lengths[i] : next() % 90;
  const b = bytesOf(n);
  console.log(`bytes ${strip(b) || '-'} ${strip(encodeRlp(b))}`);
}
for (let i = 0; i < 60; ++i) {
  const items = Array.from({ length: next() % 12 }, () => bytesOf(next() % (i % 2 ? 70 : 8)));
  const encoded = items.map((b) => strip(encodeRlp(b)));
  console.log(`list ${encoded.join(',') || '-'} ${strip(encodeRlp(items))}`);
}
