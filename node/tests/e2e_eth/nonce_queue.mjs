// Transactions sent ahead of their nonce, as client libraries send them:
//   burst     viem's nonce manager sends 10 payments at once: all 10 seal
//   reversed  five payments signed with nonces n+4 … n with ethers, sent in
//             that order: the first four wait (found, block null), then all
//             five seal, in nonce order
//   queue     one payment signed with nonce n+1 waits; prints QUEUED <hash>
//   fill      the payment that waited (its hash given) is still found, the
//             payment with nonce n fills the gap, and both seal
// Prints one PASS or FAIL line per check, then DONE.
//   node nonce_queue.mjs <url> <wallet secret hex> <mode> [hash]
import { JsonRpcProvider, Wallet } from 'ethers';
import { createPublicClient, createWalletClient, defineChain, http, nonceManager } from 'viem';
import { privateKeyToAccount } from 'viem/accounts';
import { check, attempt, finish } from './checks.mjs';

const [url, secret, mode, queuedHash] = process.argv.slice(2);
// No answer cache: the count read after the receipts must not be the one read before them.
const provider = new JsonRpcProvider(url, undefined, { batchMaxCount: 1, cacheTimeout: -1 });
const wallet = new Wallet('0x' + secret, provider);
const chainId = (await provider.getNetwork()).chainId;
const receiver = '0x' + '5e'.repeat(20);

const sign = (nonce, value) =>
  wallet.signTransaction({ type: 2, chainId, nonce, to: receiver, value, gasLimit: 21000n,
    maxFeePerGas: 2000000000n, maxPriorityFeePerGas: 1000000000n });
const send = async (raw) => (await provider.broadcastTransaction(raw)).hash;
// The receipt once there is one (blocks come only with writes, so no new block may follow).
const receiptOf = async (hash) => {
  for (let i = 0; i < 300; ++i) {
    const receipt = await provider.getTransactionReceipt(hash);
    if (receipt) return receipt;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`no receipt for ${hash}`);
};

if (mode === 'burst') {
  await attempt('viem nonce-managed burst', async () => {
    const chain = defineChain({ id: Number(chainId), name: 'Zanvo', nativeCurrency: { name: 'ZANVO', symbol: 'ZVN', decimals: 18 },
      rpcUrls: { default: { http: [url] } } });
    const account = privateKeyToAccount('0x' + secret, { nonceManager });
    const writer = createWalletClient({ account, chain, transport: http(url) });
    const reader = createPublicClient({ chain, transport: http(url) });
    const hashes = await Promise.all(Array.from({ length: 10 }, (_, i) => writer.sendTransaction({ to: receiver, value: BigInt(i + 1) })));
    const receipts = await Promise.all(hashes.map((hash) => reader.waitForTransactionReceipt({ hash })));
    check('all 10 sealed', receipts.every((r) => r.status === 'success'), JSON.stringify(receipts.map((r) => r.status)));
    const nonces = (await Promise.all(hashes.map((hash) => reader.getTransaction({ hash })))).map((t) => t.nonce).sort((a, b) => a - b);
    check('with consecutive nonces', nonces.every((n, i) => n === nonces[0] + i), JSON.stringify(nonces));
  });
} else if (mode === 'reversed') {
  await attempt('nonces sent in reverse', async () => {
    const n = await provider.getTransactionCount(wallet.address);
    const raws = await Promise.all([0, 1, 2, 3, 4].map((i) => sign(n + i, BigInt(100 + i))));
    const hashes = [];
    for (let i = 4; i >= 1; --i) {
      hashes[i] = await send(raws[i]);
      const waiting = await provider.getTransaction(hashes[i]);
      check(`nonce n+${i} waits, found with no block`, waiting !== null && waiting.blockNumber === null && waiting.nonce === n + i,
        JSON.stringify(waiting));
    }
    check('pending count stops at the gap', (await provider.getTransactionCount(wallet.address, 'pending')) === n);
    hashes[0] = await send(raws[0]);
    const receipts = await Promise.all(hashes.map(receiptOf));
    check('all five sealed', receipts.every((r) => r && r.status === 1));
    const blocks = receipts.map((r) => r.blockNumber);
    check('in nonce order, each in its own block', blocks.every((b, i) => i === 0 || b === blocks[i - 1] + 1), JSON.stringify(blocks));
    check('count after', (await provider.getTransactionCount(wallet.address)) === n + 5);
  });
} else if (mode === 'queue') {
  await attempt('queue one', async () => {
    const n = await provider.getTransactionCount(wallet.address);
    const hash = await send(await sign(n + 1, 7n));
    const waiting = await provider.getTransaction(hash);
    check('it waits', waiting !== null && waiting.blockNumber === null);
    console.log(`QUEUED ${hash}`);
  });
} else if (mode === 'fill') {
  await attempt('fill the gap', async () => {
    const waiting = await provider.getTransaction(queuedHash);
    check('still waiting after the restart', waiting !== null && waiting.blockNumber === null, JSON.stringify(waiting));
    const n = await provider.getTransactionCount(wallet.address);
    const filler = await send(await sign(n, 6n));
    const [first, second] = await Promise.all([filler, queuedHash].map(receiptOf));
    check('both sealed, in nonce order', first.status === 1 && second.status === 1 && second.blockNumber === first.blockNumber + 1,
      `${first.blockNumber} ${second.blockNumber}`);
  });
}
provider.destroy();
finish();
