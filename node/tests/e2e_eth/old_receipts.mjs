// A contract call's receipt, logs, block (by number and by hash) and storage,
// read when new and again once thirty more calls have moved its block out of
// the node's window (the node runs with a window of 25 blocks and few slots
// held in memory): every answer is the same, byte for byte. A block filter
// installed before the thirty calls answers each of their blocks once, in
// order. The first run saves the answers to the file; a run that finds the
// file (after a restart) compares against it.
// Prints one PASS or FAIL line per check, then DONE.
//   node old_receipts.mjs <url> <wallet secret hex> <answers file>
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { JsonRpcProvider, Wallet, ContractFactory, Contract, AbiCoder, keccak256 } from 'ethers';
import { compileContract } from './solidity.mjs';
import { check, attempt, finish } from './checks.mjs';

const [url, secret, file] = process.argv.slice(2);
const provider = new JsonRpcProvider(url, undefined, { cacheTimeout: -1 });
const wallet = new Wallet('0x' + secret, provider);

const SOURCE = `
pragma solidity ^0.8.0;
contract Tally {
  uint256 public count;
  mapping(uint256 => address) public who;
  event Called(address indexed from, uint256 n);
  function call() external { count += 1; who[count] = msg.sender; emit Called(msg.sender, count); }
}`;

// Every answer about the first call, as the node's bytes give them.
async function answers(saved) {
  const { hash, address, block, blockHash } = saved;
  const whoSlot = keccak256(AbiCoder.defaultAbiCoder().encode(['uint256', 'uint256'], [1, 1]));
  const raw = (method, params) => provider.send(method, params).then((r) => JSON.stringify(r));
  const { abi } = compileContract('Tally', SOURCE);
  return {
    receipt: await raw('eth_getTransactionReceipt', [hash]),
    logs: await raw('eth_getLogs', [{ address, fromBlock: block, toBlock: block }]),
    block: await raw('eth_getBlockByNumber', [block, false]),
    blockByHash: await raw('eth_getBlockByHash', [blockHash, false]),
    logsByHash: await raw('eth_getLogs', [{ blockHash }]),
    whoSlot: await raw('eth_getStorageAt', [address, whoSlot, 'latest']),
    who: String(await new Contract(address, abi, provider).who(1)),
  };
}

await attempt('old receipts, logs and slots', async () => {
  if (existsSync(file)) {
    const saved = JSON.parse(readFileSync(file, 'utf8'));
    const now = await answers(saved);
    for (const key of Object.keys(saved.answers))
      check(`${key} after a restart`, now[key] === saved.answers[key], `${now[key]} ${saved.answers[key]}`);
    const all = await provider.send('eth_getLogs', [{ address: saved.address, fromBlock: saved.block, toBlock: 'latest' }]);
    check('every call logged after a restart', all.length === 31, String(all.length));
    return;
  }
  const { abi, bytecode } = compileContract('Tally', SOURCE);
  const tally = await new ContractFactory(abi, bytecode, wallet).deploy({ type: 0 });
  await tally.waitForDeployment();
  const address = await tally.getAddress();
  let nonce = await provider.getTransactionCount(wallet.address);
  const first = await (await tally.call({ type: 0, nonce: nonce++ })).wait();
  check('first call sealed with its log', first.status === 1 && first.logs.length === 1);
  const saved = { hash: first.hash, address, block: '0x' + first.blockNumber.toString(16), blockHash: first.blockHash };
  const fresh = await answers(saved);
  check('the slot holds the caller', BigInt(fresh.whoSlot.replaceAll('"', '')) === BigInt(wallet.address), fresh.whoSlot);
  check('the block by hash is the block by number', fresh.blockByHash === fresh.block, fresh.blockByHash);
  check('the logs by block hash are those by number', fresh.logsByHash === fresh.logs, fresh.logsByHash);

  // Thirty more calls, each in its block and each writing a new slot.
  const filter = await provider.send('eth_newBlockFilter', []);
  for (let i = 0; i < 30; ++i) await (await tally.call({ type: 0, nonce: nonce++ })).wait();
  const tip = Number(await provider.send('eth_blockNumber', []));
  check('the first call left the window', tip >= first.blockNumber + 30, `${first.blockNumber} ${tip}`);
  const polled = await provider.send('eth_getFilterChanges', [filter]);
  const sealed = [];
  for (let n = first.blockNumber + 1; n <= tip; ++n)
    sealed.push((await provider.send('eth_getBlockByNumber', ['0x' + n.toString(16), false])).hash);
  check('the block filter answered every block once, in order', JSON.stringify(polled) === JSON.stringify(sealed),
        `${polled.length} polled, ${sealed.length} sealed`);

  const later = await answers(saved);
  for (const key of Object.keys(fresh)) check(`${key} once old`, later[key] === fresh[key], `${later[key]} ${fresh[key]}`);
  const all = await provider.send('eth_getLogs', [{ address, fromBlock: saved.block, toBlock: 'latest' }]);
  check('every call logged, old and new, in order', all.length === 31 &&
        all.every((log, i) => BigInt(log.data) === BigInt(i + 1)), JSON.stringify(all.map((l) => l.data)));
  check('the oldest log as first answered', JSON.stringify(all[0]) === JSON.stringify(JSON.parse(fresh.logs)[0]));
  writeFileSync(file, JSON.stringify({ ...saved, answers: fresh }));
});

provider.destroy();
finish();
