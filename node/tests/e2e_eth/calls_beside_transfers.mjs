// Calls anyone may send run beside the chain, neither under its lock nor on
// a request worker: a wallet's payments are answered while batches of
// eth_call wait where they run (the test build holds a call at its first
// look whether to stop while the hold file exists). Then, as figures only,
// the median time of five payments sent while the batches burn the whole
// gas cap (BLAKE2F rounds), and of five sent before.
// Prints one PASS or FAIL line per check, the figures, then DONE.
//   node calls_beside_transfers.mjs <url> <wallet secret hex> <hold file>
import fs from 'node:fs';
import { JsonRpcProvider, Wallet } from 'ethers';
import { check, attempt, finish } from './checks.mjs';

const [url, secret, holdFile] = process.argv.slice(2);
const provider = new JsonRpcProvider(url, undefined, { batchMaxCount: 1 });
const wallet = new Wallet('0x' + secret, provider);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const post = (body, signal) =>
  fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), signal })
    .then((r) => r.json());
// Only a failure guard: what is awaited comes long before it.
const GUARD_MS = 60000;
const within = (promise, what) =>
  Promise.race([promise, sleep(GUARD_MS).then(() => { throw new Error(`${what}: nothing within ${GUARD_MS} ms`); })]);
// Calls the node holds now: it adds a line to the file for each.
const held = () => (fs.existsSync(holdFile) ? fs.readFileSync(holdFile, 'utf8').split('\n').filter(Boolean).length : 0);

// 29,000,000 rounds of BLAKE2F (one gas each) in one STATICCALL, then stop.
// A run looks whether to stop before the STATICCALL.
const RUNTIME = '6301ba814060e01b600052604061010060d5600060095afa5000';
const INIT = '601a600c600039601a6000f3' + RUNTIME;

const chainId = (await provider.getNetwork()).chainId;
const deployed = await (await wallet.sendTransaction({ type: 0, data: '0x' + INIT, gasLimit: 200000n })).wait();
const burner = deployed.contractAddress;
const call = (id) => ({ jsonrpc: '2.0', id, method: 'eth_call', params: [{ to: burner, gas: '0x1c9c380' }, 'latest'] });

let nonce = await provider.getTransactionCount(wallet.address);
const payment = async () => {
  const raw = await wallet.signTransaction({
    type: 0, chainId, nonce: nonce++, to: '0x' + '77'.repeat(20), value: 1n, gasPrice: 1000000000n, gasLimit: 21000n,
  });
  const t0 = performance.now();
  const answer = await within(post({ jsonrpc: '2.0', id: 7, method: 'eth_sendRawTransaction', params: [raw] }), 'payment');
  const ms = performance.now() - t0;
  check('payment accepted', typeof answer.result === 'string', JSON.stringify(answer));
  return ms;
};
const times = async () => {
  const out = [];
  for (let i = 0; i < 5; ++i) out.push(await payment());
  return out;
};
// Batches from one client, more calls than may run at once; `calls` counts
// the calls that ran to their end.
const batches = (abort, calls) => Array.from({ length: 4 }, (_, b) =>
  post(Array.from({ length: 20 }, (_, i) => call(100 * b + i)), abort.signal)
    .then((answers) => { calls.ended += answers.filter((a) => a.result !== undefined).length; })
    .catch(() => null));

await attempt('payments while calls are held where they run', async () => {
  fs.writeFileSync(holdFile, '');
  const abort = new AbortController();
  const calls = { ended: 0 };
  const running = batches(abort, calls);
  try {
    for (const end = Date.now() + GUARD_MS; held() === 0 && Date.now() < end;) await sleep(20);
    check('a call is held where it runs', held() > 0, `no call looked whether to stop within ${GUARD_MS} ms`);
    await times();
    check('the held calls are still held once the payments are answered', calls.ended === 0 && held() > 0,
      `${calls.ended} calls ended, ${held()} held`);
  } finally {
    // Their clients gone, the held calls stop where they are held.
    abort.abort();
    await Promise.all(running);
    fs.rmSync(holdFile, { force: true });
  }
});

// Figures: how much burning calls delay a payment. The calls are let go
// unanswered: a loaded machine may take long over each.
const before = await times();
const abort = new AbortController();
const running = batches(abort, { ended: 0 });
await sleep(300);  // the first calls are burning
const during = await times();
abort.abort();
await Promise.all(running);
console.log(`payment median before ${median(before).toFixed(1)} ms, during ${median(during).toFixed(1)} ms, ` +
            `delay ${(median(during) - median(before)).toFixed(1)} ms`);
provider.destroy();
finish();
