// viem's public and wallet clients over its http transport, default settings.
// Prints one PASS or FAIL line per check, then DONE.
//   node viem_client.mjs <url> <wallet secret hex>
import { createPublicClient, createWalletClient, defineChain, http, parseEther } from 'viem';
import { privateKeyToAccount } from 'viem/accounts';
import { check, finish } from './checks.mjs';

const [url, secret] = process.argv.slice(2);
const chain = defineChain({
  id: 1383295058, name: 'Zanvo testnet', nativeCurrency: { name: 'ZANVO', symbol: 'ZVN', decimals: 18 },
  rpcUrls: { default: { http: [url] } },
});
const account = privateKeyToAccount('0x' + secret);
const client = createPublicClient({ chain, transport: http(url) });
const wallet = createWalletClient({ account, chain, transport: http(url) });
const receiver = '0x' + '6b'.repeat(20);

try {
  check('getChainId', (await client.getChainId()) === 1383295058);
  const tip = await client.getBlockNumber();
  check('getBlockNumber', tip >= 1n, String(tip));
  const block = await client.getBlock({ blockNumber: tip, includeTransactions: true });
  check('getBlock', block.number === tip && block.transactions.length > 0);
  const genesis = await client.getBlock({ blockNumber: 0n });
  check('getBlock 0', genesis.hash === '0x652990b4e20e77e7c8945e8b936776a98a90de2990f956942f38e3eb52bc5293');
  const balance = await client.getBalance({ address: account.address });
  check('getBalance', balance > parseEther('10'), String(balance));
  const count = await client.getTransactionCount({ address: account.address });
  check('estimateGas', (await client.estimateGas({ account: account.address, to: receiver, value: 1n })) === 21000n);
  const code = await client.getCode({ address: '0x0000000000000000000000000000000000001001' });
  check('getCode of a built-in', code === '0xfe', String(code));

  const value = parseEther('1');
  const hash = await wallet.sendTransaction({ type: 'legacy', to: receiver, value });
  const receipt = await client.waitForTransactionReceipt({ hash });
  check('transfer receipt', receipt.status === 'success' && receipt.transactionHash === hash, JSON.stringify(receipt, (k, v) => typeof v === 'bigint' ? String(v) : v));
  check('receiver balance', (await client.getBalance({ address: receiver })) === value - value / 10000n);
  check('transaction count', (await client.getTransactionCount({ address: account.address })) === count + 1);
  const tx = await client.getTransaction({ hash });
  check('getTransaction', tx.hash === hash && tx.nonce === count && tx.value === value);
} catch (e) {
  check('viem run', false, String(e && e.shortMessage ? e.shortMessage + ' ' + (e.details || '') : e));
}
finish();
