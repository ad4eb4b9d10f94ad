// Calls as applications send them: 64 balanceOf reads at once from one
// client, one per request and in ethers' batches, are all answered; a call
// that loops ends at the gas cap; calls whose client went away stop, so the
// client's next call is answered. Given the node's time limit (it was
// started with a short one), only this: a slow call, looked at while it
// runs, ends at the time limit. While the hold file exists the test build
// holds a running call at its looks whether to stop until it is to stop:
// held calls stand for calls that would not end before the checks.
// Prints one PASS or FAIL line per check, then DONE.
//   node calls_client.mjs <url> <wallet secret hex> <hold file> [<time limit ms>]
import fs from 'node:fs';
import { Contract, JsonRpcProvider, Wallet } from 'ethers';
import { check, attempt, finish } from './checks.mjs';

const [url, secret, holdFile, limitMs] = process.argv.slice(2);
const single = new JsonRpcProvider(url, undefined, { batchMaxCount: 1 });
const batched = new JsonRpcProvider(url);
const wallet = new Wallet('0x' + secret, single);
const WZANVO = '0x0000000000000000000000000000000000001001';
const ABI = ['function balanceOf(address) view returns (uint256)'];
const post = (body, signal) =>
  fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), signal })
    .then((r) => r.json());
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Only a failure guard: what is awaited comes long before it.
const GUARD_MS = 60000;
const within = (promise, what) =>
  Promise.race([promise, sleep(GUARD_MS).then(() => { throw new Error(`${what}: nothing within ${GUARD_MS} ms`); })]);
// Calls the node holds now: it adds a line to the file for each.
const held = () => (fs.existsSync(holdFile) ? fs.readFileSync(holdFile, 'utf8').split('\n').filter(Boolean).length : 0);
const untilHeld = async () => {
  for (const end = Date.now() + GUARD_MS; held() === 0 && Date.now() < end;) await sleep(20);
  return held() > 0;
};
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

// BLAKE2F rounds, 10,000 per call, until the gas runs out: seconds of work.
const SLOW = '5b6200271060e01b600052604061010060d5600060095afa50600056';

const timeLimit = async () => {
  const slow = await deploy(SLOW);
  // Held at its first look whether to stop, it ends there at its time
  // limit, whatever gas it has left.
  fs.writeFileSync(holdFile, '');
  try {
    const message = await within(errorOf(() => single.call({ to: slow })), 'the slow call');
    check('a slow call ends at the time limit', message.includes(`execution aborted (timeout = ${limitMs}ms)`), message);
    check('looked at while it ran', held() > 0, 'it never looked whether to stop before its end');
  } finally {
    fs.rmSync(holdFile, { force: true });
  }
};

if (limitMs !== undefined) {
  await attempt('a slow call', timeLimit);
} else {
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

  await attempt('a call that does not end', async () => {
    const loop = await deploy('5b600056');
    const message = await errorOf(() => single.call({ to: loop }));
    check('a loop ends at the gas cap', message.includes('out of gas'), message);
  });

  await attempt('calls whose client left', async () => {
    const slow = await deploy(SLOW);
    // More slow calls than this client may run at once, held where they run
    // for as long as the test likes, each abandoned by its client.
    fs.writeFileSync(holdFile, '');
    try {
      const aborts = [];
      for (let i = 0; i < 4; ++i) {
        const abort = new AbortController();
        aborts.push(abort);
        post({ jsonrpc: '2.0', id: i, method: 'eth_call', params: [{ to: slow }, 'latest'] }, abort.signal).catch(() => null);
      }
      check('the abandoned calls run', await untilHeld(), `none looked whether to stop within ${GUARD_MS} ms`);
        for (const abort of aborts) abort.abort();
      // Held but for their clients' going (the node's time limit is far
      // off): only that frees this client's places. The read makes no look
      // whether to stop (a built-in contract), so it is not held.
      const answer = await within(
        post({ jsonrpc: '2.0', id: 9, method: 'eth_call', params: [{ to: WZANVO, data: '0x18160ddd' }, 'latest'] }),
        'the next call');
      check('the next call is answered', typeof answer.result === 'string', JSON.stringify(answer));
    } finally {
      fs.rmSync(holdFile, { force: true });
    }
  });
}

single.destroy();
batched.destroy();
finish();
