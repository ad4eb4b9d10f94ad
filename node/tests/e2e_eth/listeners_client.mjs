// Event listeners and fee estimation on the client libraries' defaults: an
// ethers contract.on listener (eth_newFilter, eth_getFilterChanges) receives
// an event and is removed cleanly, viem's event watcher does the same, a viem
// block filter answers new block hashes, the fee methods answer, and web3.js
// prices and sends a payment from them on its defaults. The
// process must end by itself: a listener left polling, or an unhandled
// rejection, fails the test.
// Prints one PASS or FAIL line per check, then DONE.
//   node listeners_client.mjs <url> <wallet secret hex>
import { Contract, ContractFactory, JsonRpcProvider, Wallet } from 'ethers';
import { createPublicClient, defineChain, http, parseAbiItem } from 'viem';
import { Web3 } from 'web3';
import { compileContract } from './solidity.mjs';

const [url, secret] = process.argv.slice(2);
let failed = false;
const check = (name, ok, detail = '') => {
  if (!ok) failed = true;
  console.log(`${ok ? 'PASS' : 'FAIL'} ${name}${ok ? '' : ' ' + detail}`);
};
process.on('unhandledRejection', (e) => check('no unhandled rejection', false, String(e && e.stack)));
const within = (ms, promise, what) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms))]);

const SOURCE = `
pragma solidity ^0.8.0;
contract Bell {
  event Rang(address indexed by, uint256 times);
  function ring(uint256 times) external { emit Rang(msg.sender, times); }
}`;

// The methods each library sent: a listener polls its filter (eth_getFilterChanges)
// only once the node has installed it.
const asked = { ethers: [], viem: [] };
const provider = new JsonRpcProvider(url);
const wallet = new Wallet('0x' + secret, provider);
const chain = defineChain({
  id: Number((await provider.getNetwork()).chainId), name: 'Zanvo', nativeCurrency: { name: 'ZANVO', symbol: 'ZVN', decimals: 18 },
  rpcUrls: { default: { http: [url] } },
});
provider.on('debug', (e) => {
  if (e.action === 'sendRpcPayload') for (const p of [].concat(e.payload)) asked.ethers.push(p.method);
});
const onFetchRequest = (_, init) => {
  for (const p of [].concat(JSON.parse(init.body))) asked.viem.push(p.method);
};
const client = createPublicClient({ chain, transport: http(url, { onFetchRequest }), pollingInterval: 500 });

try {
  const { abi, bytecode } = compileContract('Bell', SOURCE);
  const deployed = await new ContractFactory(abi, bytecode, wallet).deploy();
  await deployed.waitForDeployment();
  const address = await deployed.getAddress();
  const bell = new Contract(address, abi, wallet);

  // ethers: contract.on subscribes with eth_newFilter and polls it.
  const heard = new Promise((resolve) => bell.on('Rang', (by, times) => resolve({ by, times })));
  // viem: a contract event watcher and a block watcher over filters.
  const viemHeard = new Promise((resolve) => {
    const stop = client.watchEvent({
      address, event: parseAbiItem('event Rang(address indexed by, uint256 times)'),
      onLogs: (logs) => { stop(); resolve(logs); },
      onError: (e) => { stop(); resolve(e); },
    });
  });
  const blockFilter = await client.createBlockFilter();
  // The event comes once both listeners poll their filters, however long installing them took.
  const polling = () => asked.ethers.includes('eth_getFilterChanges') && asked.viem.includes('eth_getFilterChanges');
  for (const end = Date.now() + 30000; !polling() && Date.now() < end;) await new Promise((resolve) => setTimeout(resolve, 50));
  check('both listeners poll their filters before the event', polling(), JSON.stringify(asked));
  const rung = await (await bell.ring(3n)).wait();
  const event = await within(20000, heard, 'ethers event');
  check('ethers listener hears the event', event.by === wallet.address && event.times === 3n, JSON.stringify(event, (k, v) => typeof v === 'bigint' ? String(v) : v));
  const logs = await within(20000, viemHeard, 'viem event');
  check('viem watchEvent hears it', Array.isArray(logs) && logs.length === 1 && logs[0].args.times === 3n &&
    logs[0].transactionHash === rung.hash, String(logs && logs.stack || JSON.stringify(logs, (k, v) => typeof v === 'bigint' ? String(v) : v)));
  const hashes = await client.getFilterChanges({ filter: blockFilter });
  check('viem block filter answers the new block hashes', hashes.includes(rung.blockHash), JSON.stringify(hashes));
  check('viem block filter uninstalled', (await client.uninstallFilter({ filter: blockFilter })) === true);
  await bell.removeAllListeners();
  check('ethers listeners removed', (await bell.listenerCount()) === 0);

  // Fee estimation: what web3.js and wallets ask before a send.
  const history = await client.getFeeHistory({ blockCount: 4, rewardPercentiles: [25, 75] });
  check('viem fee history', history.baseFeePerGas.length === 5 && history.gasUsedRatio.length === 4 &&
    history.reward.length === 4 && history.baseFeePerGas.every((f) => f === 1000000000n), JSON.stringify(history, (k, v) => typeof v === 'bigint' ? String(v) : v));
  const fees = await client.estimateFeesPerGas();
  check('viem fee estimate', fees.maxFeePerGas >= 1000000000n && fees.maxPriorityFeePerGas >= 0n);
  const feeData = await provider.getFeeData();
  check('ethers fee data', feeData.maxFeePerGas >= 1000000000n && feeData.maxPriorityFeePerGas !== null);
  const web3 = new Web3(url);
  const tip = await web3.eth.getMaxPriorityFeePerGas();
  const web3Fees = await web3.eth.calculateFeeData();
  check('web3 fee data', BigInt(tip) >= 0n && BigInt(web3Fees.maxFeePerGas) >= 1000000000n, JSON.stringify(web3Fees, (k, v) => typeof v === 'bigint' ? String(v) : v));
  const from = web3.eth.accounts.wallet.add('0x' + secret)[0].address;
  const sent = await web3.eth.sendTransaction({ from, to: '0x' + '7d'.repeat(20), value: 10n ** 15n });
  check('web3 default payment', sent.status === 1n && sent.type === 2n, JSON.stringify(sent, (k, v) => typeof v === 'bigint' ? String(v) : v));
} catch (e) {
  check('listeners run', false, String(e && e.shortMessage ? e.shortMessage + ' ' + (e.details || '') : e && e.stack));
}
provider.destroy();
console.log('DONE');
// No process.exit: the process must end by itself once nothing polls.
process.exitCode = failed ? 1 : 0;
