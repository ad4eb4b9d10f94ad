// Batches of eth_call that each burn the whole gas cap (BLAKE2F rounds) do
// not delay a wallet's payment by more than 100 ms: the median time of five
// payments sent while the batches run, less the median of five sent before.
// Prints one PASS or FAIL line per check, then DONE.
//   node calls_beside_transfers.mjs <url> <wallet secret hex>
import { JsonRpcProvider, Wallet } from 'ethers';
import { check, finish } from './checks.mjs';

const [url, secret] = process.argv.slice(2);
const provider = new JsonRpcProvider(url, undefined, { batchMaxCount: 1 });
const wallet = new Wallet('0x' + secret, provider);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const post = (body, signal) =>
  fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), signal })
    .then((r) => r.json());

// 29,000,000 rounds of BLAKE2F (one gas each) in one STATICCALL, then stop.
const RUNTIME = '6301ba814060e01b600052604061010060d5600060095afa5000';
const INIT = '601a600c600039601a6000f3' + RUNTIME;

const chainId = (await provider.getNetwork()).chainId;
const deployed = await (await wallet.sendTransaction({ type: 0, data: '0x' + INIT, gasLimit: 200000n })).wait();
const burner = deployed.contractAddress;
const call = (id) => ({ jsonrpc: '2.0', id, method: 'eth_call', params: [{ to: burner, gas: '0x1c9c380' }, 'latest'] });

let started = performance.now();
const alone = await post(call(1));
const callMs = performance.now() - started;
check('a burning call answers', alone.result === '0x', JSON.stringify(alone));
console.log(`one call alone: ${callMs.toFixed(0)} ms`);

let nonce = await provider.getTransactionCount(wallet.address);
const payment = async () => {
  const raw = await wallet.signTransaction({
    type: 0, chainId, nonce: nonce++, to: '0x' + '77'.repeat(20), value: 1n, gasPrice: 1000000000n, gasLimit: 21000n,
  });
  const t0 = performance.now();
  const answer = await post({ jsonrpc: '2.0', id: 7, method: 'eth_sendRawTransaction', params: [raw] });
  const ms = performance.now() - t0;
  check('payment accepted', typeof answer.result === 'string', JSON.stringify(answer));
  return ms;
};
const times = async () => {
  const out = [];
  for (let i = 0; i < 5; ++i) out.push(await payment());
  return out;
};

const before = await times();
// Batches from one client, more calls than may run at once; each call takes callMs.
const abort = new AbortController();
let running = 0;
const batches = [];
for (let b = 0; b < 4; ++b) {
  ++running;
  const batch = Array.from({ length: 20 }, (_, i) => call(100 * b + i));
  batches.push(post(batch, abort.signal).catch(() => null).finally(() => --running));
}
await sleep(Math.min(300, callMs / 2));
const during = await times();
check('the calls were still running while the payments went through', running > 0, `${running} batches left`);
const delay = median(during) - median(before);
check('payments are delayed by no more than 100 ms', delay <= 100,
  `before ${before.map((t) => t.toFixed(1))} during ${during.map((t) => t.toFixed(1))}`);
console.log(`payment median before ${median(before).toFixed(1)} ms, during ${median(during).toFixed(1)} ms`);
abort.abort();
await Promise.all(batches);
provider.destroy();
finish();
