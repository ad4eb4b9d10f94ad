// "Wait for the receipt, then read at its block", with ethers v6 and viem on
// their defaults: after 20 more blocks a read at the receipt's block still
// answers the state after that block (balance, nonce, contract nonce, code,
// storage, a call), by number and by hash; once the block has left the
// node's window (the node runs with a window of 25 blocks) the read is refused.
// Prints one PASS or FAIL line per check, then DONE.
//   node state_at_blocks.mjs <url> <wallet secret hex>
import { JsonRpcProvider, Wallet, ContractFactory, Contract } from 'ethers';
import { createPublicClient, defineChain, http } from 'viem';
import { compileContract } from './solidity.mjs';
import { check, attempt, finish, refusal } from './checks.mjs';

const [url, secret] = process.argv.slice(2);
// No answer cache: a count read twice within its 250 ms would come back stale.
const provider = new JsonRpcProvider(url, undefined, { cacheTimeout: -1 });
const wallet = new Wallet('0x' + secret, provider);
const chain = defineChain({
  id: 1383295058, name: 'Zanvo testnet', nativeCurrency: { name: 'ZANVO', symbol: 'ZVN', decimals: 18 },
  rpcUrls: { default: { http: [url] } },
});
const client = createPublicClient({ chain, transport: http(url) });

const SOURCE = `
pragma solidity ^0.8.0;
contract Child {}
contract Box {
  uint256 public value;
  function set(uint256 v) external { value = v; }
  function make() external { new Child(); }
}`;

// Everything read of the state at one block (ethers' blockTag: a number or "latest").
async function readAll(box, address, blockTag) {
  const [balance, nonce, boxNonce, code, slot, value] = await Promise.all([
    provider.getBalance(wallet.address, blockTag),
    provider.getTransactionCount(wallet.address, blockTag),
    provider.getTransactionCount(address, blockTag),
    provider.getCode(address, blockTag),
    provider.getStorage(address, 0, blockTag),
    box.value({ blockTag }),
  ]);
  return { balance: balance.toString(), nonce, boxNonce, code, slot, value: value.toString() };
}

await attempt('reads at a receipt block', async () => {
  const { abi, bytecode } = compileContract('Box', SOURCE);
  const box = await new ContractFactory(abi, bytecode, wallet).deploy({ type: 0 });
  await box.waitForDeployment();
  const address = await box.getAddress();
  // Nonces are counted here: ethers would answer a repeated count from its cache.
  let nonce = await provider.getTransactionCount(wallet.address);
  await (await box.make({ type: 0, nonce: nonce++ })).wait();
  const receipt = await (await box.set(7, { type: 0, nonce: nonce++ })).wait();
  check('receipt sealed', receipt.status === 1);
  const at = receipt.blockNumber;
  const want = await readAll(box, address, 'latest');
  check('state at the receipt as read then', want.value === '7' && want.boxNonce === 2 && want.code.length > 2,
        JSON.stringify(want));

  // Twenty more blocks that change every value read.
  const payee = Wallet.createRandom().address;
  for (let i = 0; i < 20; ++i) {
    const send = i % 4 === 0 ? box.set(100 + i, { type: 0, nonce })
               : i === 10 ? box.make({ type: 0, nonce })
               : wallet.sendTransaction({ type: 0, nonce, to: payee, value: 1000n + BigInt(i) });
    nonce++;
    await (await send).wait();
  }
  const tip = Number(await provider.send('eth_blockNumber', []));
  check('twenty more blocks', tip >= at + 20, `${at} ${tip}`);
  const now = await readAll(box, address, 'latest');
  check('the state moved on', now.balance !== want.balance && now.nonce === want.nonce + 20 &&
        now.boxNonce === 3 && now.value !== '7', JSON.stringify(now));

  const then = await readAll(box, address, at);
  for (const key of Object.keys(want)) check(`ethers ${key} at the receipt's block`, then[key] === want[key], `${then[key]} ${want[key]}`);
  const byHash = await provider.send('eth_getStorageAt', [address, '0x0', { blockHash: receipt.blockHash }]);
  check('storage by block hash', byHash === want.slot, byHash);
  const balanceByHash = await provider.send('eth_getBalance', [wallet.address, { blockHash: receipt.blockHash }]);
  check('balance by block hash', BigInt(balanceByHash).toString() === want.balance, balanceByHash);
  const viemBalance = await client.getBalance({ address: wallet.address, blockNumber: BigInt(at) });
  check('viem balance at the receipt block', viemBalance.toString() === want.balance, String(viemBalance));
  const viemNonce = await client.getTransactionCount({ address: wallet.address, blockNumber: BigInt(at) });
  check('viem nonce at the receipt block', viemNonce === want.nonce, String(viemNonce));
  const viemStorage = await client.getStorageAt({ address, slot: '0x0', blockNumber: BigInt(at) });
  check('viem storage at the receipt block', viemStorage === want.slot, viemStorage);
  const viemValue = await client.readContract({ address, abi, functionName: 'value', blockNumber: BigInt(at) });
  check('viem call at the receipt block', viemValue.toString() === want.value, String(viemValue));

  // Thirty more blocks: the receipt's block leaves the window of 25.
  for (let i = 0; i < 30; ++i) await (await wallet.sendTransaction({ type: 0, nonce: nonce++, to: payee, value: 1n })).wait();
  const gone = await refusal(() => provider.getBalance(wallet.address, at));
  check('ethers balance at a block older than the window refused', gone.includes('historical state is not available'), gone);
  const goneCall = await refusal(() => new Contract(address, abi, provider).value({ blockTag: at }));
  check('ethers call at a block older than the window refused', goneCall.includes('historical state is not available'), goneCall);
  const goneViem = await refusal(() => client.getStorageAt({ address, slot: '0x0', blockNumber: BigInt(at) }));
  check('viem storage at a block older than the window refused', goneViem.includes('historical state is not available'), goneViem);
  const held = Number(await provider.send('eth_blockNumber', [])) - 10;
  const still = await provider.getTransactionCount(wallet.address, held);
  check('a block still held answers', still === nonce - 10, `${still} ${nonce}`);
});

provider.destroy();
finish();
