// ethers v6 against a running node, with its default settings (batching on).
// Prints one PASS or FAIL line per check, then DONE.
//   node ethers_client.mjs <url> <wallet secret hex> <mode>
// mode "wallet": reads, a legacy transfer, a contract deployed, called and reverted.
// mode "builtins": the built-in contracts through eth_call, and WZANVO deposit/withdraw.
import { JsonRpcProvider, Wallet, ContractFactory, Contract, ZeroHash, id, zeroPadValue, parseEther } from 'ethers';
import { compileContract } from './solidity.mjs';
import { check, attempt, finish } from './checks.mjs';

const [url, secret, mode] = process.argv.slice(2);
const provider = new JsonRpcProvider(url);
const wallet = new Wallet('0x' + secret, provider);
const receiver = '0x' + '5a'.repeat(20);
// ethers answers a repeated identical request from its own cache for 250 ms.
const settle = () => new Promise((resolve) => setTimeout(resolve, 300));

const SOURCE = `
pragma solidity ^0.8.0;
contract Counter {
  event Bumped(address indexed who, uint256 value);
  uint256 public value;
  function bump(uint256 by) external { value += by; emit Bumped(msg.sender, value); }
  function fail() external { value += 1; revert("no"); }
}`;

async function walletChecks() {
  await attempt('network', async () => {
    const network = await provider.getNetwork();
    check('getNetwork chain id', network.chainId === 1383295058n, String(network.chainId));
  });
  let tip = 0;
  await attempt('blocks', async () => {
    tip = await provider.getBlockNumber();
    check('getBlockNumber', tip >= 1, String(tip));
    const latest = await provider.getBlock('latest');
    check('getBlock latest', latest.number === tip, JSON.stringify(latest));
    const byHash = await provider.getBlock(latest.hash);
    check('getBlock by hash', byHash.hash === latest.hash && byHash.number === tip);
    const full = await provider.getBlock(tip, true);
    check('getBlock with transactions', full.prefetchedTransactions.length === full.transactions.length &&
      full.transactions.length > 0);
    const genesis = await provider.getBlock(0);
    check('getBlock 0', genesis.number === 0 && genesis.parentHash === ZeroHash &&
      genesis.hash === '0x652990b4e20e77e7c8945e8b936776a98a90de2990f956942f38e3eb52bc5293', genesis.hash);
    check('getBlock past the tip', (await provider.getBlock(tip + 1000)) === null);
  });
  await attempt('fees', async () => {
    const fees = await provider.getFeeData();
    check('getFeeData gas price', fees.gasPrice === 1000000000n, String(fees.gasPrice));
    const estimate = await provider.estimateGas({ from: wallet.address, to: receiver, value: 1n });
    check('estimateGas transfer', estimate === 21000n, String(estimate));
  });

  await attempt('transfer', async () => {
    const balance = await provider.getBalance(wallet.address);
    const count = await provider.getTransactionCount(wallet.address);
    const before = await provider.getBalance(receiver);
    check('funded wallet', balance > parseEther('10'), String(balance));
    const value = parseEther('1');
    const tx = await wallet.sendTransaction({ type: 0, to: receiver, value });
    const receipt = await tx.wait();
    check('transfer receipt status 1', receipt.status === 1 && receipt.hash === tx.hash, JSON.stringify(receipt));
    const fee = tx.gasPrice * tx.gasLimit;
    await settle();
    check('sender balance', (await provider.getBalance(wallet.address)) === balance - value - fee);
    check('receiver balance', (await provider.getBalance(receiver)) === before + value - value / 10000n);
    const after = await provider.getTransactionCount(wallet.address);
    check('transaction count', after === count + 1, `${count} -> ${after}`);
    const found = await provider.getTransaction(tx.hash);
    check('getTransaction by ethers hash', found && found.hash === tx.hash && found.nonce === count &&
      found.from === wallet.address && found.value === value);
  });

  await attempt('contract', async () => {
    const { abi, bytecode, runtime } = compileContract('Counter', SOURCE);
    const factory = new ContractFactory(abi, bytecode, wallet);
    const contract = await factory.deploy({ type: 0 });
    await contract.waitForDeployment();
    const address = await contract.getAddress();
    check('getCode equals the runtime code', (await provider.getCode(address)) === runtime);
    await settle();
    const bump = await contract.bump(5, { type: 0 });
    const receipt = await bump.wait();
    const event = contract.interface.parseLog(receipt.logs[0]);
    check('event in the receipt', receipt.status === 1 && event.name === 'Bumped' && event.args.value === 5n);
    check('call reads the new state', (await contract.value()) === 5n);
    const byAddress = await provider.getLogs({ address, fromBlock: 0 });
    check('getLogs by address', byAddress.length === 1 && byAddress[0].transactionHash === bump.hash);
    const byTopic = await provider.getLogs({ fromBlock: 0, topics: [id('Bumped(address,uint256)'), zeroPadValue(wallet.address, 32)] });
    check('getLogs by indexed topic', byTopic.length === 1 && byTopic[0].address === address);

    await settle();
    const balance = await provider.getBalance(wallet.address);
    const failing = await contract.fail({ type: 0, gasLimit: 100000n });
    let status = null, used = null;
    try {
      await failing.wait();
    } catch (e) {
      status = e.receipt ? e.receipt.status : 'no receipt';
      used = e.receipt ? e.receipt.gasUsed : null;
    }
    check('reverted call sealed with status 0', status === 0, String(status));
    check('reverted call used less than its limit', used !== null && used < 100000n, String(used));
    await settle();
    check('reverted call charged the gas it used', (await provider.getBalance(wallet.address)) === balance - used * failing.gasPrice);
    check('state unchanged by the revert', (await contract.value()) === 5n);
    console.log('CONTRACT ' + address);
  });
}

async function builtinChecks() {
  const erc20 = ['function name() view returns (string)', 'function symbol() view returns (string)',
    'function decimals() view returns (uint8)', 'function totalSupply() view returns (uint256)',
    'function balanceOf(address) view returns (uint256)', 'function deposit() payable',
    'function withdraw(uint256)'];
  const wzanvo = new Contract('0x0000000000000000000000000000000000001001', erc20, wallet);
  const zwbtc = new Contract('0x0000000000000000000000000000000000001003', erc20, provider);
  await attempt('builtins', async () => {
    check('WZANVO name', (await wzanvo.name()) === 'Wrapped ZANVO');
    check('WZANVO symbol', (await wzanvo.symbol()) === 'WZANVO');
    check('WZANVO decimals', (await wzanvo.decimals()) === 18n);
    check('zWBTC name', (await zwbtc.name()) === 'Zanvo Wrapped BTC');
    check('zWBTC decimals', (await zwbtc.decimals()) === 8n);
    check('getCode of a built-in', (await provider.getCode('0x0000000000000000000000000000000000001001')) === '0xfe');
    const supply = await wzanvo.totalSupply();
    const value = parseEther('2');
    const deposit = await wzanvo.deposit({ type: 0, value });
    const receipt = await deposit.wait();
    check('deposit receipt with its log', receipt.status === 1 && receipt.logs.length >= 1);
    await settle();
    check('deposit balance', (await wzanvo.balanceOf(wallet.address)) === value);
    check('deposit supply', (await wzanvo.totalSupply()) === supply + value);
    await settle();
    const withdraw = await wzanvo.withdraw(value, { type: 0 });
    const out = await withdraw.wait();
    check('withdraw receipt with its log', out.status === 1 && out.logs.length >= 1);
    await settle();
    check('withdraw balance', (await wzanvo.balanceOf(wallet.address)) === 0n);
  });
}

if (mode === 'builtins') await builtinChecks();
else await walletChecks();
provider.destroy();
finish();
