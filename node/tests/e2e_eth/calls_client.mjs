// Calls as applications send them: 64 balanceOf reads at once from one
// client, one per request and in ethers' batches, are all answered; a call
// that loops ends at the gas cap, a slow one at the node's time limit (the
// node is started with a short one); calls whose client went away stop, so
// the client's next call is answered at once.
// Prints one PASS or FAIL line per check, then DONE.
//   node calls_client.mjs <url> <wallet secret hex> <time limit ms>
import { Contract, JsonRpcProvider, Wallet } from 'ethers';
import { check, attempt, finish } from './checks.mjs';

const [url, secret, limitMs] = process.argv.slice(2);
const single = new JsonRpcProvider(url, undefined, { batchMaxCount: 1 });
const batched = new JsonRpcProvider(url);
const wallet = new Wallet('0x' + secret, single);
const WZANVO = '0x0000000000000000000000000000000000001001';
const ABI = ['function balanceOf(address) view returns (uint256)'];
const post = (body, signal) =>
  fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), signal })
    .then((r) => r.json());
const errorOf = async (fn) => {
  try {
    await fn();
    return 'no error';
  } catch (e) {
    return JSON.stringify(e.error || e.info || e.message);
  }
};

// Init code returning `runtime` (at most 255 bytes).
const deployer = (runtime) => {
  const size = (runtime.length / 2).toString(16).padStart(2, '0');
  return '0x60' + size + '600c60003960' + size + '6000f3' + runtime;
};
// Nonces counted here: ethers answers a repeated count from its cache for a moment.
let nonce = null;
const nextNonce = async () => (nonce === null ? (nonce = await single.getTransactionCount(wallet.address)) : ++nonce);
const deploy = async (runtime) =>
  (await (await wallet.sendTransaction({ type: 0, data: deployer(runtime), gasLimit: 200000n, nonce: await nextNonce() }))
    .wait()).contractAddress;

await attempt('64 calls at once', async () => {
  // Wrap a little so balanceOf has something to answer.
  await (await wallet.sendTransaction({ to: WZANVO, value: 12345n, nonce: await nextNonce() })).wait();
  for (const [name, provider] of [['one per request', single], ['batched', batched]]) {
    const token = new Contract(WZANVO, ABI, provider);
    const answers = await Promise.allSettled(Array.from({ length: 64 }, () => token.balanceOf(wallet.address)));
    const failures = answers.filter((a) => a.status !== 'fulfilled' || a.value !== 12345n);
    check(`64 calls ${name}, all answered`, failures.length === 0,
      `${failures.length} failed: ${failures.slice(0, 2).map((f) => String(f.reason && f.reason.shortMessage || f.reason)).join('; ')}`);
  }
});

await attempt('calls that do not end', async () => {
  const loop = await deploy('5b600056');
  const message = await errorOf(() => single.call({ to: loop }));
  check('a loop ends at the gas cap', message.includes('out of gas'), message);
  // BLAKE2F rounds, 10,000 per call, until the gas runs out: seconds of work.
  const slow = await deploy('5b6200271060e01b600052604061010060d5600060095afa50600056');
  const started = performance.now();
  const late = await errorOf(() => single.call({ to: slow }));
  const ms = performance.now() - started;
  check('a slow call ends at the time limit', late.includes(`execution aborted (timeout = ${limitMs}ms)`), late);
  check('and is answered soon after it', ms < Number(limitMs) + 2000, `${ms.toFixed(0)} ms`);
});

await attempt('calls whose client left', async () => {
  const slow = await deploy('5b6200271060e01b600052604061010060d5600060095afa50600056');
  // More slow calls than this client may run at once, each abandoned by its client.
  const aborts = [];
  for (let i = 0; i < 4; ++i) {
    const abort = new AbortController();
    aborts.push(abort);
    post({ jsonrpc: '2.0', id: i, method: 'eth_call', params: [{ to: slow }, 'latest'] }, abort.signal).catch(() => null);
  }
  await new Promise((resolve) => setTimeout(resolve, 200));
  for (const abort of aborts) abort.abort();
  await new Promise((resolve) => setTimeout(resolve, 100));
  const started = performance.now();
  const answer = await post({ jsonrpc: '2.0', id: 9, method: 'eth_call', params: [{ to: WZANVO, data: '0x18160ddd' }, 'latest'] });
  const ms = performance.now() - started;
  check('the next call is answered at once', typeof answer.result === 'string' && ms < Number(limitMs) / 2,
    `${ms.toFixed(0)} ms ${JSON.stringify(answer)}`);
});

single.destroy();
batched.destroy();
finish();
