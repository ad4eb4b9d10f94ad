// viem on its defaults beside the node's own transfers: a deployless read (a
// call without "to"), reads under state overrides, and native transfers
// (submit_transaction, signed as wallets sign them) to a vault whose receive
// runs and to a token without receive, which refuses and keeps nothing.
// Prints one PASS or FAIL line per check, then DONE.
//   node viem_contract_payments.mjs <url> <wallet secret hex>
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { createPublicClient, createWalletClient, defineChain, encodeAbiParameters, http, keccak256, pad, toHex } from 'viem';
import { privateKeyToAccount } from 'viem/accounts';
import { attempt, check, finish } from './checks.mjs';
import { compileContract } from './solidity.mjs';

const [url, secret] = process.argv.slice(2);
const chain = defineChain({
  id: 1383295058, name: 'Zanvo testnet', nativeCurrency: { name: 'ZANVO', symbol: 'ZVN', decimals: 18 },
  rpcUrls: { default: { http: [url] } },
});
const account = privateKeyToAccount('0x' + secret);
const client = createPublicClient({ chain, transport: http(url) });
const wallet = createWalletClient({ account, chain, transport: http(url) });

const vault = compileContract('Vault', `
pragma solidity ^0.8.0;
contract Vault {
  mapping(address => uint256) public deposits;
  event Deposit(address indexed from, uint256 amount);
  receive() external payable { deposits[msg.sender] += msg.value; emit Deposit(msg.sender, msg.value); }
}`);
const token = compileContract('Token', `
pragma solidity ^0.8.0;
contract Token { uint256 public totalSupply = 1; }`);
const probe = compileContract('Probe', `
pragma solidity ^0.8.0;
contract Probe { function answer() external pure returns (uint256) { return 42; } }`);

const signer = fileURLToPath(new URL('../e2e_rpc/signer.mjs', import.meta.url));
let nonce = Date.now();
// A native transfer signed as the node's wallets sign it, sent with submit_transaction.
async function nativeTransfer(to, amount) {
  const tx = execFileSync('node', [signer, 'transfer', secret, 'zPub' + to.slice(2).toLowerCase(), String(amount), '1000', String(nonce++)]);
  return fetch(url, {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'submit_transaction', params: JSON.parse(tx) }),
  }).then((r) => r.json());
}
const deploy = async ({ abi, bytecode }) => {
  const hash = await wallet.deployContract({ abi, bytecode });
  return (await client.waitForTransactionReceipt({ hash })).contractAddress;
};

await attempt('deployless read', async () => {
  const answer = await client.readContract({ abi: probe.abi, code: probe.bytecode, functionName: 'answer' });
  check('deployless read', answer === 42n, String(answer));
});

await attempt('override reads', async () => {
  const nowhere = '0x' + '5e'.repeat(20);
  const answer = await client.readContract({
    address: nowhere, abi: probe.abi, functionName: 'answer', stateOverride: [{ address: nowhere, code: probe.runtime }],
  });
  check('code override', answer === 42n, String(answer));
  check('no override', (await client.getCode({ address: nowhere })) === undefined);
});

await attempt('payments to contracts', async () => {
  const [vaultAddress, tokenAddress] = [await deploy(vault), await deploy(token)];
  const amount = 10n ** 16n;
  const paid = await nativeTransfer(vaultAddress, amount);
  check('vault payment confirmed', paid.result && paid.result.status === 'confirmed', JSON.stringify(paid));
  const deposits = await client.readContract({ address: vaultAddress, abi: vault.abi, functionName: 'deposits', args: [account.address] });
  check('receive recorded the deposit', deposits === amount, String(deposits));
  check('vault holds the whole amount', (await client.getBalance({ address: vaultAddress })) === amount);
  const events = await client.getContractEvents({ address: vaultAddress, abi: vault.abi, eventName: 'Deposit', fromBlock: 0n });
  check('Deposit event', events.length === 1 && events[0].args.from === account.address && events[0].args.amount === amount,
    JSON.stringify(events, (k, v) => (typeof v === 'bigint' ? String(v) : v)));
  // The deposit as a stateDiff makes it twice as large, for this call alone.
  const slot = keccak256(encodeAbiParameters([{ type: 'address' }, { type: 'uint256' }], [account.address, 0n]));
  const doubled = await client.readContract({
    address: vaultAddress, abi: vault.abi, functionName: 'deposits', args: [account.address],
    stateOverride: [{ address: vaultAddress, stateDiff: [{ slot, value: pad(toHex(2n * amount)) }] }],
  });
  check('stateDiff override read', doubled === 2n * amount, String(doubled));
  const again = await client.readContract({ address: vaultAddress, abi: vault.abi, functionName: 'deposits', args: [account.address] });
  check('override left the chain as it was', again === amount, String(again));

  const before = { payer: await client.getBalance({ address: account.address }), height: await client.getBlockNumber() };
  const refused = await nativeTransfer(tokenAddress, amount);
  check('token without receive refuses', refused.error && refused.error.message === 'Transfer refused by the receiving contract: EVM revert: 0x',
    JSON.stringify(refused));
  check('token holds nothing', (await client.getBalance({ address: tokenAddress })) === 0n);
  check('payer keeps everything', (await client.getBalance({ address: account.address })) === before.payer);
  check('no block', (await client.getBlockNumber()) === before.height);
});

finish();
