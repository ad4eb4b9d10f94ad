// A chain of events read with ethers v6 and viem on their defaults: two
// contracts, four events in four blocks; eth_getLogs with address lists, topic
// OR-lists and blockHash; the logs bloom of receipts and blocks checked with
// ox (viem's Ethereum primitives); the finality tags; reads at an older block and past the tip.
// Prints one PASS or FAIL line per check, then DONE.
//   node logs_client.mjs <url> <wallet secret hex>
import { JsonRpcProvider, Wallet, ContractFactory, id, zeroPadValue } from 'ethers';
import { createPublicClient, defineChain, http, parseAbiItem } from 'viem';
import { Bloom } from 'ox';
import { compileContract } from './solidity.mjs';
import { check, attempt, finish, refusal } from './checks.mjs';

const [url, secret] = process.argv.slice(2);
const provider = new JsonRpcProvider(url);
const wallet = new Wallet('0x' + secret, provider);
const chain = defineChain({
  id: 1383295058, name: 'Zanvo testnet', nativeCurrency: { name: 'ZANVO', symbol: 'ZVN', decimals: 18 },
  rpcUrls: { default: { http: [url] } },
});
const client = createPublicClient({ chain, transport: http(url) });

const SOURCE = `
pragma solidity ^0.8.0;
contract Emitter {
  event Bumped(address indexed who, uint256 value);
  event Noted(uint256 indexed tag);
  function bump(uint256 value) external { emit Bumped(msg.sender, value); }
  function note(uint256 tag) external { emit Noted(tag); }
}`;

const BUMPED = id('Bumped(address,uint256)');
const NOTED = id('Noted(uint256)');
const word = (n) => zeroPadValue('0x' + n.toString(16).padStart(2, '0'), 32);
const popcount = (hex) => [...hex.slice(2)].reduce((n, d) => n + ((parseInt(d, 16) >>> 0).toString(2).split('1').length - 1), 0);

await attempt('chain of events', async () => {
  const { abi, bytecode } = compileContract('Emitter', SOURCE);
  const factory = new ContractFactory(abi, bytecode, wallet);
  const a = await factory.deploy({ type: 0 });
  await a.waitForDeployment();
  const b = await factory.deploy({ type: 0, nonce: (await a.deploymentTransaction().nonce) + 1 });
  await b.waitForDeployment();
  const A = await a.getAddress();
  const B = await b.getAddress();
  // Nonces are counted here: ethers would answer a repeated count from its cache.
  let nonce = await provider.getTransactionCount(wallet.address);
  const receipts = [];
  for (const send of [(o) => a.bump(1, o), (o) => b.bump(2, o), (o) => a.note(7, o), (o) => b.note(8, o)]) {
    receipts.push(await (await send({ type: 0, nonce: nonce++ })).wait());
  }
  check('four events sealed', receipts.every((r) => r.status === 1 && r.logs.length === 1));
  const [bumpA, bumpB, noteA] = receipts;

  // ethers: address lists, topic OR-lists, one block by its hash.
  const hashes = (logs) => logs.map((l) => l.transactionHash).join(',');
  const all = receipts.map((r) => r.hash);
  const queries = [
    ['address list', { address: [A, B], fromBlock: 0 }, all],
    ['one address in a list', { address: [A], fromBlock: 0 }, [all[0], all[2]]],
    ['topic alternatives', { address: [A, B], fromBlock: 0, topics: [[BUMPED, NOTED]] }, all],
    ['indexed value alternatives', { fromBlock: 0, topics: [NOTED, [word(7), word(9)]] }, [all[2]]],
    ['wildcard then sender', { fromBlock: 0, topics: [null, zeroPadValue(wallet.address, 32)] }, [all[0], all[1]]],
    ['no alternative matches', { fromBlock: 0, topics: [[BUMPED], [word(5)]] }, []],
    ['block hash', { blockHash: bumpB.blockHash }, [all[1]]],
    ['block hash and another address', { blockHash: bumpB.blockHash, address: A }, []],
  ];
  for (const [name, filter, want] of queries) {
    const logs = await provider.getLogs(filter);
    check(`ethers getLogs ${name}`, hashes(logs) === want.join(','), hashes(logs));
  }
  const inBlock = await provider.getLogs({ blockHash: noteA.blockHash });
  check('ethers getLogs by block hash: the log itself', inBlock.length === 1 && inBlock[0].address === A &&
    inBlock[0].topics[0] === NOTED && inBlock[0].topics[1] === word(7) && inBlock[0].blockNumber === noteA.blockNumber);

  // viem builds the OR-lists from event lists and argument lists.
  const bumped = parseAbiItem('event Bumped(address indexed who, uint256 value)');
  const noted = parseAbiItem('event Noted(uint256 indexed tag)');
  const bySender = await client.getLogs({ address: [A, B], event: bumped, args: { who: [wallet.address, '0x' + '42'.repeat(20)] }, fromBlock: 0n });
  check('viem getLogs by argument alternatives', bySender.length === 2 && bySender[1].args.value === 2n);
  const byEvents = await client.getLogs({ address: [A, B], events: [bumped, noted], fromBlock: 0n });
  check('viem getLogs by event alternatives', byEvents.length === 4 && byEvents[3].eventName === 'Noted');
  const byTag = await client.getLogs({ event: noted, args: { tag: [8n, 9n] }, fromBlock: 0n });
  check('viem getLogs by value alternatives', byTag.length === 1 && byTag[0].address.toLowerCase() === B.toLowerCase());
  const byHash = await client.getLogs({ blockHash: bumpA.blockHash });
  check('viem getLogs by block hash', byHash.length === 1 && byHash[0].transactionHash === bumpA.hash);

  // Refusals a client can read.
  const both = await refusal(() => provider.send('eth_getLogs', [{ blockHash: bumpA.blockHash, fromBlock: '0x0' }]));
  check('blockHash with fromBlock refused', both.includes('cannot specify both blockHash and fromBlock/toBlock'), both);
  const unknown = await refusal(() => provider.send('eth_getLogs', [{ blockHash: '0x' + '77'.repeat(32) }]));
  check('unknown blockHash refused', unknown.includes('unknown block'), unknown);

  // Blooms: every address and topic of the block's log is in it, and nothing more than their bits.
  for (const r of receipts) {
    const log = r.logs[0];
    const block = await client.getBlock({ blockHash: r.blockHash });
    const items = [log.address, ...log.topics];
    const ok = items.every((item) => Bloom.contains(r.logsBloom, item)) && block.logsBloom === r.logsBloom &&
      popcount(r.logsBloom) <= 3 * items.length && popcount(r.logsBloom) >= 3;
    check(`logs bloom of block ${r.blockNumber}`, ok, `${r.logsBloom} ${block.logsBloom}`);
  }
  check('logs bloom leaves the other contract out', !Bloom.contains(bumpA.logsBloom, B) && !Bloom.contains(bumpB.logsBloom, A));
  const viemReceipt = await client.getTransactionReceipt({ hash: bumpA.hash });
  check('viem reads the same bloom', viemReceipt.logsBloom === bumpA.logsBloom);
});

await attempt('finality and history', async () => {
  // ethers keeps the block number it last saw for a while: ask the node.
  const tip = Number(await provider.send('eth_blockNumber', []));
  for (const tag of ['finalized', 'safe']) {
    const block = await provider.getBlock(tag);
    check(`ethers getBlock ${tag} is the latest`, block.number === tip, String(block.number));
    const viemBlock = await client.getBlock({ blockTag: tag });
    check(`viem getBlock ${tag} is the latest`, viemBlock.number === BigInt(tip), String(viemBlock.number));
  }
  const spelled = await refusal(() => provider.send('eth_getBlockByNumber', ['Latest', false]));
  check('another spelling of a tag refused', spelled.includes('invalid block number or tag'), spelled);
  const balance = await provider.getBalance(wallet.address);
  check('balance at the tip number', (await provider.getBalance(wallet.address, tip)) === balance);
  // The wallet was paid after the genesis block: an older block answers its own state.
  const old = await provider.getBalance(wallet.address, 0);
  check('ethers balance at block 0 is the state after it', old === 0n, String(old));
  const viemOld = await client.getBalance({ address: wallet.address, blockNumber: 0n });
  check('viem balance at block 0 is the state after it', viemOld === 0n, String(viemOld));
  const code = await client.getCode({ address: wallet.address, blockTag: 'earliest' });
  check('viem code at earliest', code === undefined || code === '0x', String(code));
  const ahead = await refusal(() => provider.getBalance(wallet.address, tip + 5));
  check('ethers balance past the tip refused', ahead.includes('header not found'), ahead);
});

provider.destroy();
finish();
