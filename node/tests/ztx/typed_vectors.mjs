// Typed transactions (EIP-2930 and EIP-1559) signed by ethers, each also
// serialised by viem from the same fields, for the reader test. One JSON line
// per transaction: the raw bytes, ethers' hash and signer, and the fields.
//   node typed_vectors.mjs
import { Transaction, Wallet } from 'ethers';
import { serializeTransaction } from 'viem';

const wallet = new Wallet('0x' + '4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318');
const key = (n) => '0x' + n.toString(16).padStart(64, '0');
const to = '0x' + '35'.repeat(20);
const list = [
  { address: '0x' + '11'.repeat(20), storageKeys: [key(1), key(2)] },
  { address: '0x' + '22'.repeat(20), storageKeys: [] },
];
const cases = [
  { type: 1, chainId: 1383295058n, nonce: 0, gasPrice: 10n ** 9n, gasLimit: 21000n, to, value: 10n ** 18n },
  { type: 1, chainId: 1383295058n, nonce: 7, gasPrice: 2n * 10n ** 9n, gasLimit: 60000n, to, value: 5n, data: '0x1234', accessList: list },
  { type: 2, chainId: 1383295058n, nonce: 1, maxFeePerGas: 3n * 10n ** 9n, maxPriorityFeePerGas: 10n ** 9n, gasLimit: 21000n, to, value: 1n },
  { type: 2, chainId: 1383295057n, nonce: 300, maxFeePerGas: 10n ** 9n, maxPriorityFeePerGas: 0n, gasLimit: 100000n, to: null, value: 0n, data: '0x6001600055', accessList: list },
  { type: 2, chainId: 1383295058n, nonce: 2 ** 40, maxFeePerGas: 2n ** 100n, maxPriorityFeePerGas: 2n ** 99n, gasLimit: 30000000n, to, value: 2n ** 120n, data: '0x' + '00ff'.repeat(40) },
];
for (const c of cases) {
  const tx = Transaction.from(c);
  tx.signature = wallet.signingKey.sign(tx.unsignedHash);
  const viem = serializeTransaction({
    type: c.type === 1 ? 'eip2930' : 'eip1559', chainId: Number(c.chainId), nonce: Number(c.nonce), gas: c.gasLimit,
    gasPrice: c.gasPrice, maxFeePerGas: c.maxFeePerGas, maxPriorityFeePerGas: c.maxPriorityFeePerGas,
    to: c.to ?? undefined, value: c.value, data: c.data, accessList: c.accessList ?? [],
  }, { r: tx.signature.r, s: tx.signature.s, yParity: tx.signature.yParity });
  const show = (v) => (v === undefined || v === null ? null : String(v));
  console.log(JSON.stringify({
    raw: tx.serialized, viem, hash: tx.hash, from: tx.from, type: c.type, chainId: String(c.chainId),
    nonce: String(c.nonce), gasLimit: String(c.gasLimit), gasPrice: show(c.gasPrice), maxFee: show(c.maxFeePerGas),
    maxPriority: show(c.maxPriorityFeePerGas), to: c.to, value: String(c.value), data: c.data ?? '0x',
    accessList: c.accessList ?? [], yParity: tx.signature.yParity,
  }));
}
